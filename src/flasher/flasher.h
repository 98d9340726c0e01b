#pragma once
#include "image/hex_check.h"

// The flasher's files in the current directory.
constexpr const char* probe_file = "fw_version";

// Asks the flasher whether a device in bootloader mode answers. Returns false,
// after the not-found messages, when none does.
bool probe_bootloader();

// Hands the downloaded image to the flasher when one came and the check found
// it intact, then removes the image file. Returns whether the flasher ran.
bool flash_downloaded_image(bool image_came, const hex_check_result& check);
