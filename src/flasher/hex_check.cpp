#include "flasher/hex_check.h"

#include <string>

namespace {

constexpr int record_type_end_of_file = 1;
// ':' and the digits of a record with 255 data bytes.
constexpr size_t longest_record = 1 + 2 * (1 + 2 + 1 + 255 + 1);

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Checks one record without its line end; returns the problem, or null.
const char* check_record(const std::string& line, int& record_type)
{
    if (line[0] != ':')
        return "not a record";
    if (line.size() > longest_record)
        return "record too long";
    if (line.size() % 2 == 0 || line.size() < 11)
        return "record too short or odd length";
    unsigned sum = 0;
    unsigned bytes[longest_record / 2];
    size_t count = (line.size() - 1) / 2;
    for (size_t i = 0; i < count; ++i) {
        int high = hex_digit(line[1 + 2 * i]);
        int low = hex_digit(line[2 + 2 * i]);
        if (high < 0 || low < 0)
            return "not a hex digit";
        bytes[i] = static_cast<unsigned>(high * 16 + low);
        sum += bytes[i];
    }
    if (bytes[0] + 5 != count)
        return "byte count does not match the record's length";
    if (sum % 256 != 0)
        return "wrong checksum";
    record_type = static_cast<int>(bytes[3]);
    return nullptr;
}

hex_check_result damaged(int line, const char* problem)
{
    return {false, line, problem};
}

}  // namespace

hex_check_result check_hex_image(FILE* image)
{
    std::string line;
    int line_number = 1;
    bool ended = false;
    for (int c = getc(image);; c = getc(image)) {
        if (c != '\n' && c != EOF) {
            if (line.size() > longest_record + 1)
                return damaged(line_number, "line too long");
            line.push_back(static_cast<char>(c));
            continue;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find('\r') != std::string::npos)
            return damaged(line_number, "stray carriage return");
        if (!line.empty()) {
            if (ended)
                return damaged(line_number, "record after the end-of-file record");
            int record_type = -1;
            if (const char* problem = check_record(line, record_type))
                return damaged(line_number, problem);
            ended = record_type == record_type_end_of_file;
        }
        if (c == EOF)
            break;
        line.clear();
        ++line_number;
    }
    if (ferror(image))
        return damaged(line_number, "cannot be read");
    if (!ended)
        return damaged(line_number, "no end-of-file record");
    return {true, 0, nullptr};
}
