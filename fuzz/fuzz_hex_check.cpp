// The Intel HEX check of a downloaded image: it must name a problem and a
// line for every damaged image, and reach the same verdict however the image
// is cut into blocks as it arrives.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image/hex_check.h"

static hex_check_result check_in_blocks(const char* image, size_t size, size_t block_size)
{
    hex_check check;
    start_hex_check(check);
    for (size_t at = 0; at < size; at += block_size)
        feed_hex_check(check, image + at, size - at < block_size ? size - at : block_size);
    return finish_hex_check(check);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* image = reinterpret_cast<const char*>(data);
    hex_check_result whole = check_in_blocks(image, size, size + 1);
    if (!whole.intact && (!whole.problem || whole.line < 1))
        __builtin_trap();
    size_t block_size = size ? data[0] % 23 + 1 : 1;
    hex_check_result cut = check_in_blocks(image, size, block_size);
    if (cut.intact != whole.intact || cut.line != whole.line ||
        (!whole.intact && strcmp(cut.problem, whole.problem) != 0))
        __builtin_trap();
    return 0;
}
