// The server's reading of a request: decoding and judging 18 bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "session/update_request_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size != 18)
        return 0;
    unsigned char request[18];
    memcpy(request, data, sizeof request);
    request_verdict verdict = judge_update_request(request);
    if (verdict.accepted) {
        // Only '0', the version digit and digits may name a file.
        if (verdict.serial_number.size() != 8 || verdict.serial_number[0] != '0')
            __builtin_trap();
        for (char c : verdict.serial_number)
            if (c < '0' || c > '9')
                __builtin_trap();
    }
    return 0;
}
