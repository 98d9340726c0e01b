/*
 * Switches a found adapter into its bootloader. A vendor control request reads the 8-character
 * serial number into bytes 1 to 8 of the record, and the number is printed with the firmware
 * version taken from bcdDevice. Byte 0 is then set to a space, the bootloader command is sent, and
 * the run waits ten seconds. If either request fails, the not-found messages are printed and false
 * is returned.
 */
#include <cstdio>
#include <cstring>

#include "platform/system.h"
#include "usb/vellor_adapter.h"

namespace {

constexpr int request_read_serial = 0xFD;
constexpr int request_enter_bootloader = 0xF0;
constexpr int vendor_in = 0xC0;   // device to host, vendor, device
constexpr int vendor_out = 0x40;  // host to device, vendor, device
constexpr int request_timeout_ms = 100;
constexpr int serial_number_length = 8;

bool read_serial_number(usb_dev_handle* handle, serial_record& record)
{
    // The serial number fills bytes 1 to 8 of the record; byte 0 is left to the caller below.
    char* serial_number = record.bytes + 1;
    memset(serial_number, 0, serial_number_length);
    int received = usb_control_msg(handle, vendor_in, request_read_serial, 0, 0, serial_number,
                                   serial_number_length, request_timeout_ms);
    // A short answer and a negative error both give false.
    return received == serial_number_length;
}

void show_serial_and_version(const vellor_adapter& adapter, const serial_record& record)
{
    const char* s = record.bytes + 1;
    // A bcdDevice of 0x0123 prints as 01.23.
    unsigned version = adapter.device->descriptor.bcdDevice;
    printf("Serial Number :  %c%c%c%c%c%c%c%c   Current Version : %2.2x.%2.2x\n\n", s[0], s[1],
           s[2], s[3], s[4], s[5], s[6], s[7], version >> 8, version & 0xFF);
}

bool enter_bootloader(usb_dev_handle* handle)
{
    // The request carries no data, so success is 0 bytes transferred.
    return usb_control_msg(handle, vendor_out, request_enter_bootloader, 0, 0, nullptr, 0,
                           request_timeout_ms) == 0;
}

// The adapter restarts into its bootloader; give it ten seconds.
void wait_for_bootloader()
{
    // 20 pauses of 500 ms make the ten seconds, with one dot after each pause.
    for (int dot = 0; dot < 20; ++dot) {
        Sleep(500);
        printf(".");
        fflush(stdout);
    }
    printf("\n");
}

bool report_not_found()
{
    printf("Not found the Vellor or not bootloader mode\n");
    printf("Please set the bootloader mode and retry!\n");
    return false;
}

}  // namespace

bool switch_vellor_to_bootloader(const vellor_adapter& adapter, serial_record& record)
{
    // Never ask for an update under a serial number that wasn't read whole.
    if (!read_serial_number(adapter.handle, record))
        return report_not_found();
    show_serial_and_version(adapter, record);
    // Byte 0 gets its space only after a whole serial number was read; on the failure paths it
    // keeps what it had.
    record.bytes[0] = ' ';
    if (!enter_bootloader(adapter.handle))
        return report_not_found();
    wait_for_bootloader();
    return true;
}
