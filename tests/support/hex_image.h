#pragma once
// Intel HEX images of a chosen size, for tests and benchmarks: 16-byte data
// records (with extended linear address records every 64 KiB), CR LF line
// ends, an end-of-file record last.
#include <cstdio>
#include <string>

inline std::string make_hex_image(long long data_records)
{
    std::string image;
    char line[64];
    unsigned extended = 0xFFFFFFFF;
    for (long long i = 0; i < data_records; ++i) {
        unsigned long long address = static_cast<unsigned long long>(i) * 16;
        if ((address >> 16) != extended) {
            extended = static_cast<unsigned>(address >> 16);
            unsigned sum = 2 + 4 + (extended >> 8 & 0xFF) + (extended & 0xFF);
            snprintf(line, sizeof line, ":02000004%04X%02X\r\n", extended & 0xFFFF,
                     (256 - sum % 256) % 256);
            image += line;
        }
        unsigned low = static_cast<unsigned>(address & 0xFFFF);
        unsigned sum = 16 + (low >> 8) + (low & 0xFF);
        int length = snprintf(line, sizeof line, ":10%04X00", low);
        for (int b = 0; b < 16; ++b) {
            unsigned value = static_cast<unsigned>((i * 131 + b * 17) & 0xFF);
            sum += value;
            length += snprintf(line + length, sizeof line - length, "%02X", value);
        }
        snprintf(line + length, sizeof line - length, "%02X\r\n", (256 - sum % 256) % 256);
        image += line;
    }
    return image + ":00000001FF\r\n";
}

// The same image in lower-case hex digits: the same size and records, other
// bytes (a replacement that a size and time alone can't tell apart).
inline std::string in_lower_case(std::string image)
{
    for (char& c : image)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return image;
}
