#pragma once
// An image's serial number (eight digits) as the number the store keys it by.
#include <cstdint>
#include <string>

using serial_key = std::uint32_t;

// False when `serial_number` isn't eight digits.
bool serial_key_of(const std::string& serial_number, serial_key& key);
std::string serial_text(serial_key key);
// The image file's name in the folder: <serial number>.hex.
std::string image_name_of(serial_key key);
