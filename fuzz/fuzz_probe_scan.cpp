// The scan of the flasher's version output for its "DONE." line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "flasher/probe_scan.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* text = open_input(data, size);
    if (!text)
        return 0;
    char piece[probe_line_size + 1];
    piece[probe_line_size] = 'G';  // guard: a piece never reaches it
    while (read_text_piece(text, piece)) {
        if (piece[probe_line_size] != 'G' || strlen(piece) > probe_line_size - 1)
            __builtin_trap();
        probe_line_matches(piece);
    }
    rewind(text);
    probe_output_has_done(text);
    fclose(text);
    return 0;
}
