#pragma once
#include <cstddef>
#include <map>

// Whether an image is an intact Intel HEX image, read as the usual tools read
// it: every non-empty line a record (':' and pairs of hex digits in either
// letter case, its byte count matching its length, its checksum right) of a
// known type (data, end of file, or one of the four address records, each of
// those with its fixed length and a zero address), lines ended by LF or CR LF,
// at least one data record with data, and last the end-of-file record (no
// data, any address). After it only blank lines and Ctrl-Z (as DOS tools end
// a text) may follow.
//
// Every address gets data at most once, and all of it lies in the 32-bit
// address space. Where the usual readers (objcopy, srec_cat, intelhex) would
// put a data record's bytes at different addresses, the image is refused:
// - a data record under a segment address (record type 02), or after a start
//   segment address (type 03), stays within its 64 KiB segment, as srec_cat
//   wraps bytes past its end to its start and the others don't; a linear
//   address record (type 04 or 05) ends that;
// - a data record is never under both a segment base (type 02) and a linear
//   base (type 04) that isn't zero, as objcopy adds the two while srec_cat
//   and intelhex take the later one alone.
//
// The check reads the image as it comes, block by block, through a buffer of
// one record: it never holds more of the image than that and the address
// ranges given data so far (adjacent ones joined, so one or a few for a
// usual image; at most one per data record).
struct hex_check_result {
    bool intact;
    unsigned long long line;  // where the damage is, counted from 1
    const char* problem;      // what is wrong there
};

// ':' and the digits of a record with 255 data bytes, and a carriage return.
constexpr size_t hex_line_capacity = 1 + 2 * (1 + 2 + 1 + 255 + 1) + 1;

struct hex_check {
    char line[hex_line_capacity];  // the part of the current line seen so far
    size_t length;
    bool line_too_long;
    unsigned long long line_number;
    unsigned long long data_records;  // those with data
    bool ended;  // the end-of-file record has been seen
    unsigned long long segment_base;  // from the last type 02 record
    unsigned long long linear_base;   // from the last type 04 record
    bool segment_base_last;           // the later of the two is the segment base
    bool segment_wrap;                // srec_cat would wrap data within its segment
    // The address ranges given data: start -> end (exclusive), none touching.
    std::map<unsigned long long, unsigned long long> given;
    hex_check_result result;
};

void start_hex_check(hex_check& check);
// Takes the next block of the image, of any size. Once the image is found
// damaged, the rest is passed over.
void feed_hex_check(hex_check& check, const char* data, size_t length);
// The verdict, once the whole image has been fed.
hex_check_result finish_hex_check(hex_check& check);
