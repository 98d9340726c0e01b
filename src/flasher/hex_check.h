#pragma once
#include <cstdio>

// Whether a downloaded image is an intact Intel HEX image: every non-empty
// line a record (':' and pairs of hex digits, its byte count matching its
// length, its checksum right), lines ended by LF or CR LF, and the last record
// an end-of-file record.
struct hex_check_result {
    bool intact;
    int line;             // where the damage is, counted from 1
    const char* problem;  // what is wrong there
};

hex_check_result check_hex_image(FILE* image);
