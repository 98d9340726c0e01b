#pragma once
#include "platform/system.h"

// The image the server sends is stored here, in the current directory.
constexpr const char* image_file = "vellor_n.hex";

// The image as the download stored it: which file, its size and stamps, and
// a digest (xxHash's XXH3) of the bytes written into it.
struct stored_image {
    file_identity file;
    unsigned long long digest;
};
