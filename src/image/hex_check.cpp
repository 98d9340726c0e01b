#include "image/hex_check.h"

#include <cstring>

namespace {

enum record_type {
    data_record = 0,
    end_of_file_record = 1,
    extended_segment_address = 2,
    start_segment_address = 3,
    extended_linear_address = 4,
    start_linear_address = 5,
};
constexpr char end_of_file_text[] = ":00000001FF";
constexpr size_t longest_record = hex_line_capacity - 1;

constexpr int hex_digit_value(int c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : -1;
}

// The byte that every pair of characters spells in hex, or -1: images run to
// megabytes, and this is the inner loop. Indexed by the first character plus
// 256 times the second.
struct hex_pair_table {
    short value[256 * 256];
    constexpr hex_pair_table() : value()
    {
        for (int first = 0; first < 256; ++first) {
            for (int second = 0; second < 256; ++second) {
                int high = hex_digit_value(first);
                int low = hex_digit_value(second);
                value[first | second << 8] =
                    static_cast<short>(high < 0 || low < 0 ? -1 : high << 4 | low);
            }
        }
    }
};
constexpr hex_pair_table hex_pairs;

int pair_at(const unsigned char* digits, size_t index)
{
    return hex_pairs.value[digits[2 * index] | digits[2 * index + 1] << 8];
}

struct record_fields {
    unsigned byte_count;
    unsigned address;
    unsigned type;
};

// Checks one record's form and checksum; returns the problem, or null.
const char* check_record_form(const char* line, size_t length, record_fields& fields)
{
    if (line[0] != ':')
        return "not a record";
    if (length > longest_record)
        return "record too long";
    if (length % 2 == 0 || length < 11)
        return "record too short or odd length";
    // No branch per byte: a pair that isn't hex shows in `invalid`.
    const unsigned char* digits = reinterpret_cast<const unsigned char*>(line) + 1;
    size_t count = (length - 1) / 2;
    int invalid = 0;
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i) {
        int byte = pair_at(digits, i);
        invalid |= byte;
        sum += static_cast<unsigned>(byte);
    }
    if (invalid < 0)
        return "not a hex digit";
    fields = {static_cast<unsigned>(pair_at(digits, 0)),
              static_cast<unsigned>(pair_at(digits, 1) << 8 | pair_at(digits, 2)),
              static_cast<unsigned>(pair_at(digits, 3))};
    if (fields.byte_count + 5 != count)
        return "byte count does not match the record's length";
    if (sum % 256 != 0)
        return "wrong checksum";
    return nullptr;
}

// The byte count each record type other than data must have.
const char* check_record_type(const char* line, size_t length, const record_fields& fields)
{
    switch (fields.type) {
    case data_record:
        return nullptr;
    case end_of_file_record:
        if (length != sizeof end_of_file_text - 1 || memcmp(line, end_of_file_text, length) != 0)
            return "end-of-file record other than :00000001FF";
        return nullptr;
    case extended_segment_address:
    case extended_linear_address:
        if (fields.byte_count != 2 || fields.address != 0)
            return "malformed address record";
        return nullptr;
    case start_segment_address:
    case start_linear_address:
        if (fields.byte_count != 4 || fields.address != 0)
            return "malformed address record";
        return nullptr;
    default:
        return "unknown record type";
    }
}

void mark_damaged(hex_check& check, const char* problem)
{
    check.result = {false, check.line_number, problem};
}

// Checks one whole line, without its LF.
void check_line(hex_check& check, const char* line, size_t length)
{
    if (length > 0 && line[length - 1] == '\r')
        --length;
    if (length == 0)
        return;
    record_fields fields{};
    const char* problem = check.ended ? "record after the end-of-file record"
                                      : check_record_form(line, length, fields);
    if (!problem)
        problem = check_record_type(line, length, fields);
    // A carriage return anywhere but at the end fails every other test too;
    // it is named first, as it is what a reader would look for.
    if (problem && memchr(line, '\r', length))
        problem = "stray carriage return";
    if (problem)
        return mark_damaged(check, problem);
    if (fields.type == data_record)
        ++check.data_records;
    check.ended = fields.type == end_of_file_record;
}

// Adds a piece of the current line to what is held of it; a line longer
// than any record keeps only its beginning.
void hold_line_piece(hex_check& check, const char* piece, size_t length)
{
    size_t room = hex_line_capacity - check.length;
    size_t taken = length < room ? length : room;
    memcpy(check.line + check.length, piece, taken);
    check.length += taken;
    // Damaged already, whatever the rest of the line: the check need not
    // wait for a line end that may never come.
    if (length > room) {
        check.line_too_long = true;
        mark_damaged(check, check.line[0] == ':' ? "record too long" : "not a record");
    }
}

void end_line(hex_check& check)
{
    if (check.line_too_long)
        mark_damaged(check, check.line[0] == ':' ? "record too long" : "not a record");
    else
        check_line(check, check.line, check.length);
    check.length = 0;
    check.line_too_long = false;
}

}  // namespace

void start_hex_check(hex_check& check)
{
    check.length = 0;
    check.line_too_long = false;
    check.line_number = 1;
    check.data_records = 0;
    check.ended = false;
    check.result = {true, 0, nullptr};
}

void feed_hex_check(hex_check& check, const char* data, size_t length)
{
    const char* end = data + length;
    while (data < end && check.result.intact) {
        const char* newline = static_cast<const char*>(memchr(data, '\n', end - data));
        if (!newline) {
            hold_line_piece(check, data, end - data);
            return;
        }
        // A line that lies whole in the block is checked where it is.
        if (check.length == 0) {
            size_t line_length = newline - data;
            if (line_length <= hex_line_capacity)
                check_line(check, data, line_length);
            else
                mark_damaged(check, data[0] == ':' ? "record too long" : "not a record");
        } else {
            hold_line_piece(check, data, newline - data);
            end_line(check);
        }
        if (check.result.intact)
            ++check.line_number;
        data = newline + 1;
    }
}

hex_check_result finish_hex_check(hex_check& check)
{
    if (check.result.intact && check.length > 0)
        end_line(check);
    if (check.result.intact && !check.ended)
        mark_damaged(check, "no end-of-file record");
    if (check.result.intact && check.data_records == 0)
        mark_damaged(check, "no data record");
    return check.result;
}
