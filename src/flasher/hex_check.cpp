/*
 * Reads an Intel HEX image line by line with getline and stops at the first damaged line,
 * reporting its number and what is wrong there. Each line loses its LF and then one CR before
 * check_record checks its form and checksum. The loop also tracks whether the last non-empty line
 * was an end-of-file record. A read error or a missing end record is reported only when every line
 * passed.
 */
#include "flasher/hex_check.h"

#include <cstdlib>
#include <cstring>
#include <sys/types.h>

namespace {

constexpr int record_type_end_of_file = 1;
// ':' and the digits of a record with 255 data bytes.
constexpr size_t longest_record = 1 + 2 * (1 + 2 + 1 + 255 + 1);

// The value of every character as a hex digit, or -1: images run to
// megabytes, and this is the inner loop.
struct hex_digit_table {
    signed char value[256];
    // A constexpr constructor must initialize every member, so the array is zeroed before the
    // loops overwrite all 256 entries.
    constexpr hex_digit_table() : value()
    {
        for (int c = 0; c < 256; ++c)
            value[c] = -1;
        for (int c = '0'; c <= '9'; ++c)
            value[c] = static_cast<signed char>(c - '0');
        for (int c = 'A'; c <= 'F'; ++c)
            value[c] = static_cast<signed char>(c - 'A' + 10);
        for (int c = 'a'; c <= 'f'; ++c)
            value[c] = static_cast<signed char>(c - 'a' + 10);
    }
};
constexpr hex_digit_table hex_digits;

int hex_digit(char c)
{
    // The cast keeps characters above 127 from giving a negative index.
    return hex_digits.value[static_cast<unsigned char>(c)];
}

// Checks one record without its line end; returns the problem, or null.
const char* check_record(const char* line, size_t length, int& record_type)
{
    if (line[0] != ':')
        return "not a record";
    if (length > longest_record)
        return "record too long";
    // A record is ':' and an even number of digits, so its length is odd; 11 is the shortest, an
    // end-of-file record such as :00000001FF.
    if (length % 2 == 0 || length < 11)
        return "record too short or odd length";
    unsigned sum = 0;
    unsigned byte_count = 0;
    size_t count = (length - 1) / 2;
    for (size_t i = 0; i < count; ++i) {
        int high = hex_digit(line[1 + 2 * i]);
        int low = hex_digit(line[2 + 2 * i]);
        if (high < 0 || low < 0)
            return "not a hex digit";
        unsigned byte = static_cast<unsigned>(high * 16 + low);
        // Byte 0 is the byte count, bytes 1 and 2 the address, and byte 3 the record type.
        if (i == 0)
            byte_count = byte;
        if (i == 3)
            record_type = static_cast<int>(byte);
        sum += byte;
    }
    // The five bytes besides the data are the count, two address bytes, the type and the checksum.
    if (byte_count + 5 != count)
        return "byte count does not match the record's length";
    // All bytes, checksum included, must sum to a multiple of 256: in :00000001FF, 1 + 0xFF = 256.
    if (sum % 256 != 0)
        return "wrong checksum";
    return nullptr;
}

hex_check_result damaged(int line, const char* problem)
{
    return {false, line, problem};
}

}  // namespace

hex_check_result check_hex_image(FILE* image)
{
    char* line = nullptr;
    size_t capacity = 0;
    int line_number = 1;
    bool ended = false;
    hex_check_result result{true, 0, nullptr};
    for (ssize_t read = getline(&line, &capacity, image); read >= 0 && result.intact;
         read = getline(&line, &capacity, image)) {
        size_t length = static_cast<size_t>(read);
        // Stripping the LF and then one CR accepts both line ends, and also a last line with
        // neither.
        bool had_newline = length > 0 && line[length - 1] == '\n';
        if (had_newline)
            --length;
        if (length > 0 && line[length - 1] == '\r')
            --length;
        int record_type = -1;
        const char* problem = nullptr;
        if (memchr(line, '\r', length))
            problem = "stray carriage return";
        else if (length > 0 && ended)
            problem = "record after the end-of-file record";
        else if (length > 0)
            problem = check_record(line, length, record_type);
        if (problem)
            result = damaged(line_number, problem);
        // Only non-empty lines update ended, so blank lines may follow the end-of-file record.
        if (length > 0)
            ended = record_type == record_type_end_of_file;
        // Counting only newlines keeps the reported number on the damaged line.
        if (had_newline)
            ++line_number;
    }
    free(line);
    // getline returns -1 both at end of file and on error; ferror tells them apart.
    if (result.intact && ferror(image))
        result = damaged(line_number, "cannot be read");
    if (result.intact && !ended)
        result = damaged(line_number, "no end-of-file record");
    return result;
}
