/*
 * Derives the version digit from a serial number, and builds and prints the fixed-width serial
 * record.
 */
#include "identity/serial_record.h"

#include <cstdio>

char version_digit_of(long long serial_number)
{
    if (serial_number >= 7000000)
        return '7';
    if (serial_number >= 6000000)
        return '6';
    return 0;
}

void fill_serial_record(serial_record& record, char version_digit, long long serial_number)
{
    record.bytes[0] = ' ';
    record.bytes[1] = '0';
    record.bytes[2] = version_digit;
    long long rest = serial_number;
    // Writes six digits, the lowest at position 8: serial 6012345 with version '6' gives "
    // 06012345".
    for (int position = 8; position >= 3; --position) {
        record.bytes[position] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    }
    record.bytes[9] = '\0';
}

void show_serial_number(const serial_record& record)
{
    // Skipping the leading space prints the eight-character serial.
    printf("Serial Number :  %.8s\n", record.bytes + 1);
}
