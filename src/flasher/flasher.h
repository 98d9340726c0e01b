#pragma once
#include "image/hex_check.h"
#include "platform/system.h"
#include "image/image_file.h"

// The flasher's files in the current directory.
constexpr const char* probe_file = "fw_version";

// Asks the flasher whether a device in bootloader mode answers. Returns false,
// after the not-found messages (and before them, what kept the probe from a
// true answer), when none does.
bool probe_bootloader();

enum class flash_outcome { not_flashed, flashed, flash_failed };

// Hands the downloaded image to the flasher when one came, the check found it
// intact and the file under its name is still the one written (written), then
// says how the flasher's run ended, checking that the file was still that one
// with the same bytes when the flasher ended, and removes the image file.
flash_outcome flash_downloaded_image(bool image_came, const hex_check_result& check,
                                     const stored_image& written);
