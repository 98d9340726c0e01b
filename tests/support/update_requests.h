#pragma once
// Update requests as the tests write and read them.
#include <cstring>
#include <string>

#include "server/update_request.h"

// The 18 request bytes for a 9-character serial record (" 06123456").
inline std::string update_request_for(const char* record_text)
{
    serial_record record{};
    memcpy(record.bytes, record_text, serial_record_length);
    char request[update_request_length + 1];
    encode_update_request(record, request);
    return std::string(request, update_request_length);
}
