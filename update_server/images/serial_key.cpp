/*
 * Converts between eight-digit serial numbers and their 32-bit keys, and builds an image's file
 * name from its key.
 */
#include "images/serial_key.hpp"

#include <cstdio>

bool serial_key_of(const std::string& serial_number, serial_key& key)
{
    if (serial_number.size() != 8)
        return false;
    key = 0;
    for (char c : serial_number) {
        if (c < '0' || c > '9')
            return false;
        key = key * 10 + static_cast<serial_key>(c - '0');
    }
    return true;
}

std::string serial_text(serial_key key)
{
    char text[16];
    // %08u puts back the leading zeros: key 1234 becomes "00001234".
    snprintf(text, sizeof text, "%08u", key);
    return text;
}

std::string image_name_of(serial_key key)
{
    return serial_text(key) + ".hex";
}
