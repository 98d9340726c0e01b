// The Intel HEX check of a downloaded image.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "flasher/hex_check.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* image = open_input(data, size);
    if (!image)
        return 0;
    hex_check_result check = check_hex_image(image);
    fclose(image);
    if (!check.intact && (!check.problem || check.line < 1))
        __builtin_trap();
    return 0;
}
