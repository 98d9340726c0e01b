#pragma once
// What a decoded request may name: the 8-character serial number of an image,
// or why it names none.
#include <string>

struct request_verdict {
    bool accepted;
    std::string serial_number;  // when accepted: '0', '6' or '7', six digits
    std::string refusal;        // when not
};

// Judges the 18 request bytes as received.
request_verdict judge_update_request(const unsigned char (&request)[18]);
