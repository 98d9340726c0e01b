#pragma once

// The image the server sends is stored here, in the current directory.
constexpr const char* image_file = "vellor_n.hex";
