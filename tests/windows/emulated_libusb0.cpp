// A stand-in for libusb-win32's libusb0.dll, for the tests of the Windows
// program under wine: the library's calls over an emulated adapter, its
// records laid out as libusb-win32 lays them out. The test puts it into the
// wine prefix's system folder as libusb0.dll. Without VELLOR_LIBUSB0_SERIAL or
// VELLOR_LIBUSB0_OTHER it lists no bus at all, so a run that doesn't ask for
// it sees what it sees without the library.
//
//   VELLOR_LIBUSB0_SERIAL=06123456  an adapter (04d8:0300) with that serial number
//   VELLOR_LIBUSB0_BCD_DEVICE=0123  its bcdDevice (hex; 0208 when not given)
//   VELLOR_LIBUSB0_OTHER=04d8:0301  another device, listed before the adapter
//   VELLOR_LIBUSB0_OPEN_FAILS=1     usb_open fails, as for a device in use
//   VELLOR_LIBUSB0_LOG=FILE         each request and its result, one line each
//   VELLOR_ADAPTER_STATE=FILE       the bootloader request writes "bootloader"
//                                   there, for the stand-in flasher
// Built with VELLOR_WITHOUT_CONTROL_MSG, the library lacks usb_control_msg.
#include <windows.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define EXPORTED extern "C" __declspec(dllexport)

namespace {

#pragma pack(push, 1)
struct descriptor {
    uint8_t bLength, bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass, bDeviceSubClass, bDeviceProtocol, bMaxPacketSize0;
    uint16_t idVendor, idProduct, bcdDevice;
    uint8_t iManufacturer, iProduct, iSerialNumber, bNumConfigurations;
};
struct bus_record;
struct device_record {
    device_record *next, *prev;
    char filename[512];
    bus_record* bus;
    descriptor device_descriptor;
    void* config;
    void* dev;
    uint8_t devnum, num_children;
    device_record** children;
};
struct bus_record {
    bus_record *next, *prev;
    char dirname[512];
    device_record* devices;
    uint32_t location;
    device_record* root_dev;
};
#pragma pack(pop)

struct handle {
    device_record* device;
};

bus_record the_bus;
device_record the_adapter, the_other;
bool listed = false;
char last_error[600] = "";

const char* setting(const char* name)
{
    const char* value = getenv(name);
    return value && *value ? value : nullptr;
}

void describe(device_record& device, unsigned vendor, unsigned product, unsigned bcd, int number)
{
    device.device_descriptor.bLength = 18;
    device.device_descriptor.bDescriptorType = 1;
    device.device_descriptor.bcdUSB = 0x0200;
    device.device_descriptor.bMaxPacketSize0 = 64;
    device.device_descriptor.idVendor = static_cast<uint16_t>(vendor);
    device.device_descriptor.idProduct = static_cast<uint16_t>(product);
    device.device_descriptor.bcdDevice = static_cast<uint16_t>(bcd);
    device.device_descriptor.bNumConfigurations = 1;
    device.devnum = static_cast<uint8_t>(number);
    device.bus = &the_bus;
    snprintf(device.filename, sizeof device.filename, "\\\\.\\libusb0-%04d--0x%04x-0x%04x", number,
             vendor, product);
}

void append(device_record& device)
{
    device_record** end = &the_bus.devices;
    while (*end) {
        device.prev = *end;
        end = &(*end)->next;
    }
    *end = &device;
}

void log_line(const char* format, ...)
{
    const char* log = setting("VELLOR_LIBUSB0_LOG");
    FILE* file = log ? fopen(log, "ab") : nullptr;
    if (!file)
        return;
    va_list arguments;
    va_start(arguments, format);
    vfprintf(file, format, arguments);
    va_end(arguments);
    fclose(file);
}

}  // namespace

EXPORTED void usb_init() {}

EXPORTED int usb_find_busses()
{
    bool wanted = setting("VELLOR_LIBUSB0_SERIAL") || setting("VELLOR_LIBUSB0_OTHER");
    if (!wanted || listed)
        return 0;
    strcpy(the_bus.dirname, "bus-0");
    listed = true;
    return 1;
}

EXPORTED int usb_find_devices()
{
    if (!listed || the_bus.devices)
        return 0;
    int count = 0;
    unsigned vendor, product;
    const char* other = setting("VELLOR_LIBUSB0_OTHER");
    if (other && sscanf(other, "%x:%x", &vendor, &product) == 2) {
        describe(the_other, vendor, product, 0x0100, 1);
        append(the_other);
        ++count;
    }
    if (setting("VELLOR_LIBUSB0_SERIAL")) {
        const char* bcd = setting("VELLOR_LIBUSB0_BCD_DEVICE");
        describe(the_adapter, 0x04d8, 0x0300, bcd ? strtoul(bcd, nullptr, 16) : 0x0208, 2);
        append(the_adapter);
        ++count;
    }
    return count;
}

EXPORTED bus_record* usb_get_busses()
{
    return listed ? &the_bus : nullptr;
}

EXPORTED handle* usb_open(device_record* device)
{
    if (setting("VELLOR_LIBUSB0_OPEN_FAILS")) {
        snprintf(last_error, sizeof last_error,
                 "libusb0-dll:err [usb_open] could not open %s: win error: Access is denied.",
                 device->filename);
        log_line("open %s -> failed\n", device->filename);
        return nullptr;
    }
    auto* opened = static_cast<handle*>(calloc(1, sizeof(handle)));
    opened->device = device;
    log_line("open %s\n", device->filename);
    return opened;
}

EXPORTED int usb_close(handle* opened)
{
    free(opened);
    return 0;
}

EXPORTED int usb_set_configuration(handle*, int configuration)
{
    log_line("set configuration %d\n", configuration);
    return 0;
}

#ifndef VELLOR_WITHOUT_CONTROL_MSG
EXPORTED int usb_control_msg(handle* opened, int requesttype, int request, int value, int index,
                             char* bytes, int size, int)
{
    int result = -EPIPE;
    const char* serial = setting("VELLOR_LIBUSB0_SERIAL");
    if (opened->device == &the_adapter && requesttype == 0xC0 && request == 0xFD && serial) {
        result = size < 8 ? size : 8;
        memcpy(bytes, serial, static_cast<size_t>(result));
    } else if (opened->device == &the_adapter && requesttype == 0x40 && request == 0xF0 &&
               size == 0) {
        result = 0;
        if (const char* state = setting("VELLOR_ADAPTER_STATE"))
            if (FILE* file = fopen(state, "wb")) {
                fputs("bootloader\n", file);
                fclose(file);
            }
    }
    if (result < 0)
        snprintf(last_error, sizeof last_error, "libusb0-dll:err [control_msg] sending control message failed");
    log_line("control %02x %02x %04x %04x %d -> %d\n", requesttype, request, value, index, size,
             result);
    return result;
}
#endif

EXPORTED const char* usb_strerror()
{
    return last_error;
}
