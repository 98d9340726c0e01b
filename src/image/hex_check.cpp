#include "image/hex_check.h"

#include <cstdint>
#include <cstring>
#include <iterator>

namespace {

enum record_type {
    data_record = 0,
    end_of_file_record = 1,
    extended_segment_address = 2,
    start_segment_address = 3,
    extended_linear_address = 4,
    start_linear_address = 5,
};
constexpr size_t longest_record = hex_line_capacity - 1;
constexpr size_t shortest_record = 1 + 2 * (1 + 2 + 1 + 1);  // ':', count, address, type, checksum
constexpr unsigned long long address_space_end = 1ULL << 32;
constexpr unsigned long long segment_size = 0x10000;

constexpr int hex_digit_value(int c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : -1;
}

// Each character's value as a hex digit, or not_a_digit.
constexpr unsigned char not_a_digit = 0x10;
struct hex_digit_table {
    unsigned char value[256];
    constexpr hex_digit_table() : value()
    {
        for (int c = 0; c < 256; ++c) {
            int digit = hex_digit_value(c);
            value[c] = static_cast<unsigned char>(digit < 0 ? not_a_digit : digit);
        }
    }
};
constexpr hex_digit_table hex_digits;

// The byte that the index-th pair of digits spells, or -1.
int pair_at(const unsigned char* digits, size_t index)
{
    unsigned high = hex_digits.value[digits[2 * index]];
    unsigned low = hex_digits.value[digits[2 * index + 1]];
    return (high | low) & not_a_digit ? -1 : static_cast<int>(high << 4 | low);
}

struct record_fields {
    unsigned byte_count;
    unsigned address;
    unsigned type;
    const unsigned char* data_digits;  // the pairs of the data bytes
};

// Checks one record's form and checksum; returns the problem, or null.
const char* check_record_form(const char* line, size_t length, record_fields& fields)
{
    if (line[0] != ':')
        return "not a record";
    if (length > longest_record)
        return "record too long";
    if (length % 2 == 0 || length < shortest_record)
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
              static_cast<unsigned>(pair_at(digits, 3)), digits + 8};
    if (fields.byte_count + 5 != count)
        return "byte count does not match the record's length";
    if (sum % 256 != 0)
        return "wrong checksum";
    return nullptr;
}

// The byte count each record type other than data must have.
const char* check_record_type(const record_fields& fields)
{
    switch (fields.type) {
    case data_record:
        return nullptr;
    case end_of_file_record:
        if (fields.byte_count != 0)
            return "malformed end-of-file record";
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

// Records that the addresses [start, end) are given data, joining it to the
// ranges it touches; false when any of them had been given data before.
// Images mostly come in ascending order with few gaps, so there are few
// ranges to look through.
bool give_addresses(hex_check& check, unsigned long long start, unsigned long long end)
{
    auto& given = check.given;
    // The usual case first: the data goes on where the last range ends.
    if (!given.empty()) {
        auto last = std::prev(given.end());
        if (last->second == start) {
            last->second = end;
            return true;
        }
    }
    auto after = given.upper_bound(start);  // the first range starting after start
    if (after != given.end() && after->first < end)
        return false;
    if (after != given.begin()) {
        auto before = std::prev(after);
        if (before->second > start)
            return false;
        if (before->second == start) {
            before->second = end;
            if (after != given.end() && after->first == end) {
                before->second = after->second;
                given.erase(after);
            }
            return true;
        }
    }
    if (after != given.end() && after->first == end) {
        unsigned long long joined_end = after->second;
        given.erase(after);
        given.emplace(start, joined_end);
        return true;
    }
    given.emplace_hint(after, start, end);
    return true;
}

// Where a data record's bytes go; returns the problem, or null.
const char* place_data(hex_check& check, const record_fields& fields)
{
    if (fields.byte_count == 0)
        return nullptr;
    if (check.segment_wrap && fields.address + fields.byte_count > segment_size)
        return "data record runs past the end of its segment";
    // objcopy adds both bases, the other readers take the later one.
    unsigned long long other_base =
        check.segment_base_last ? check.linear_base : check.segment_base;
    if (other_base != 0)
        return "data record under both a segment and a linear address";
    unsigned long long start = check.segment_base + check.linear_base + fields.address;
    unsigned long long end = start + fields.byte_count;
    if (end > address_space_end)
        return "data past the 32-bit address space";
    if (!give_addresses(check, start, end))
        return "data for an address that was given data before";
    ++check.data_records;
    return nullptr;
}

unsigned address_record_value(const record_fields& fields)
{
    return static_cast<unsigned>(pair_at(fields.data_digits, 0) << 8 |
                                 pair_at(fields.data_digits, 1));
}

// What a record means beyond its form: data placed, a new base address, the end.
const char* take_record(hex_check& check, const record_fields& fields)
{
    switch (fields.type) {
    case data_record:
        return place_data(check, fields);
    case extended_segment_address:
        check.segment_base = static_cast<unsigned long long>(address_record_value(fields)) << 4;
        check.segment_base_last = true;
        check.segment_wrap = true;
        return nullptr;
    case extended_linear_address:
        check.linear_base = static_cast<unsigned long long>(address_record_value(fields)) << 16;
        check.segment_base_last = false;
        check.segment_wrap = false;
        return nullptr;
    case start_segment_address:
        check.segment_wrap = true;
        return nullptr;
    case start_linear_address:
        check.segment_wrap = false;
        return nullptr;
    case end_of_file_record:
        check.ended = true;
        return nullptr;
    default:
        return nullptr;
    }
}

// Nearly every line of an image is a record of at least sixteen digits whose
// line ends where its byte count says; such a line is checked without
// looking for its end first, its digits sixteen at a time in the processor's
// vector lanes (the compiler's vector types, on every target it builds for),
// with no branch and no table: images run to megabytes, and this is the
// inner loop. A pair of digits is read as one 16-bit lane, its first
// character in the low byte.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the digit pairs are read as little-endian 16-bit lanes"
#endif
typedef unsigned char character_lanes __attribute__((vector_size(16)));
typedef signed char signed_lanes __attribute__((vector_size(16)));
typedef unsigned short pair_lanes __attribute__((vector_size(16)));
constexpr size_t lane_count = sizeof(character_lanes);

character_lanes every_character(unsigned char value)
{
    return character_lanes{} + value;
}

signed_lanes every_signed(signed char value)
{
    return signed_lanes{} + value;
}

// The lanes from `first` on.
character_lanes lanes_from(size_t first)
{
    character_lanes lane_numbers{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    return reinterpret_cast<character_lanes>(
        lane_numbers >= every_character(static_cast<unsigned char>(first)));
}

struct digit_lanes_sum {
    character_lanes not_hex;  // set in each lane that held no hex digit
    pair_lanes bytes;         // the bytes spelled, summed lane by lane
};

// Adds the eight bytes that the sixteen digits at `digits` spell, counting
// only the lanes set in `taken`.
void add_digit_lanes(const unsigned char* digits, character_lanes taken, digit_lanes_sum& sum)
{
    character_lanes c;
    memcpy(&c, digits, sizeof c);
    // Each range moved to start at the smallest signed value, where one
    // comparison tells whether a character lies in it.
    auto is_digit = reinterpret_cast<signed_lanes>(c + every_character(0x80 - '0')) <
                    every_signed(-128 + 10);
    character_lanes folded = c | every_character(0x20);  // 'A'..'F' to 'a'..'f'
    auto is_letter = reinterpret_cast<signed_lanes>(folded + every_character(0x80 - 'a')) <
                     every_signed(-128 + 6);
    sum.not_hex |= ~reinterpret_cast<character_lanes>(is_digit | is_letter) & taken;
    // A letter's low four bits are 1 to 6; plus 9 makes its value.
    character_lanes values = (c & every_character(0x0F)) +
                             (reinterpret_cast<character_lanes>(is_letter) & every_character(9));
    pair_lanes pairs = reinterpret_cast<pair_lanes>(values & taken);
    sum.bytes += (pairs & 0x00FF) << 4 | pairs >> 8;
}

bool any_lane_set(character_lanes lanes)
{
    std::uint64_t halves[2];
    memcpy(halves, &lanes, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// The sum of the eight lanes, modulo 65536: all that a checksum needs.
unsigned sum_of_lanes(pair_lanes lanes)
{
    std::uint64_t halves[2];
    memcpy(halves, &lanes, sizeof halves);
    // Each multiplication adds a half's four lanes into its top lane; no lane
    // below it overflows, as a record's lanes hold less than 9000 each.
    constexpr std::uint64_t every_pair_lane = 0x0001000100010001ULL;
    return static_cast<unsigned>((halves[0] * every_pair_lane + halves[1] * every_pair_lane) >> 48);
}

// Checks the usual record at data, when the block holds its whole line.
// Returns where the next line starts, or null to leave the line to
// check_line, which also names what is wrong with a bad record.
const char* check_usual_record(hex_check& check, const char* data, const char* end)
{
    size_t available = static_cast<size_t>(end - data);
    if (available < shortest_record || data[0] != ':')
        return nullptr;
    const unsigned char* digits = reinterpret_cast<const unsigned char*>(data) + 1;
    int byte_count = pair_at(digits, 0);
    if (byte_count < 0)
        return nullptr;
    size_t digit_count = 2 * (static_cast<size_t>(byte_count) + 5);
    size_t line_length = 1 + digit_count;
    if (line_length < available && data[line_length] == '\r')
        ++line_length;
    if (digit_count < lane_count || line_length >= available || data[line_length] != '\n')
        return nullptr;
    digit_lanes_sum sum{};
    add_digit_lanes(digits, ~character_lanes{}, sum);
    pair_lanes header = sum.bytes;  // count, address (high, low), type, ...
    size_t at = lane_count;
    for (; at + lane_count <= digit_count; at += lane_count)
        add_digit_lanes(digits + at, ~character_lanes{}, sum);
    // The last digits, in the last sixteen without those already taken.
    if (at < digit_count)
        add_digit_lanes(digits + digit_count - lane_count,
                        lanes_from(lane_count - (digit_count - at)), sum);
    // Nothing but digits before the line end found, so it is the line's
    // end; a bad checksum is left to check_line to name.
    if (any_lane_set(sum.not_hex) || sum_of_lanes(sum.bytes) % 256 != 0)
        return nullptr;
    record_fields fields{header[0], static_cast<unsigned>(header[1] << 8 | header[2]), header[3],
                         digits + 8};
    const char* problem =
        fields.type == data_record ? place_data(check, fields) : check_record_type(fields);
    if (!problem && fields.type != data_record)
        problem = take_record(check, fields);
    if (problem)
        mark_damaged(check, problem);
    return data + line_length + 1;
}

// Checks one whole line, without its LF.
void check_line(hex_check& check, const char* line, size_t length)
{
    if (length > 0 && line[length - 1] == '\r')
        --length;
    if (length == 0)
        return;
    record_fields fields{};
    const char* problem = check_record_form(line, length, fields);
    if (!problem)
        problem = check_record_type(fields);
    // A carriage return anywhere but at the end fails every other test too;
    // it is named first, as it is what a reader would look for.
    if (problem && memchr(line, '\r', length))
        problem = "stray carriage return";
    if (!problem)
        problem = take_record(check, fields);
    if (problem)
        mark_damaged(check, problem);
}

// After the end-of-file record only line ends, blanks and Ctrl-Z may follow.
// Returns where the block ends, or where something else stands.
const char* pass_over_tail(hex_check& check, const char* data, const char* end)
{
    for (; data < end; ++data) {
        switch (*data) {
        case '\n':
            ++check.line_number;
            break;
        case '\r':
        case ' ':
        case '\t':
        case '\x1A':
            break;
        default:
            mark_damaged(check, "record after the end-of-file record");
            return data;
        }
    }
    return data;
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
    check.segment_base = 0;
    check.linear_base = 0;
    check.segment_base_last = false;
    check.segment_wrap = false;
    check.given.clear();
    check.result = {true, 0, nullptr};
}

void feed_hex_check(hex_check& check, const char* data, size_t length)
{
    const char* end = data + length;
    while (data < end && check.result.intact) {
        if (check.ended) {
            pass_over_tail(check, data, end);
            return;
        }
        if (check.length == 0) {
            if (const char* next_line = check_usual_record(check, data, end)) {
                if (check.result.intact)
                    ++check.line_number;
                data = next_line;
                continue;
            }
        }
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
