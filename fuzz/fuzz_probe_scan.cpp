// The scan of the flasher's version output for its "DONE." line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "flasher/probe_scan.h"
#include "memory_file.h"

// The same verdict from the whole text at once: CR LF pairs made newlines,
// then each line, its newline included, tested as a whole.
static bool whole_text_has_done(const uint8_t* data, size_t size)
{
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n')
            continue;
        text.push_back(static_cast<char>(data[i]));
    }
    for (size_t start = 0; start < text.size();) {
        size_t newline = text.find('\n', start);
        size_t end = newline == std::string::npos ? text.size() : newline + 1;
        if (end - start >= 6 && text.compare(end - 6, 5, "DONE.") == 0)
            return true;
        start = end;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* text = open_input(data, size);
    if (!text)
        return 0;
    if (probe_output_has_done(text) != whole_text_has_done(data, size))
        __builtin_trap();
    fclose(text);
    return 0;
}
