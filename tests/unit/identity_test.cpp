/*
 * Checks the helpers from identity/serial_record.h against tables of inputs and expected results:
 * reading an answer line, judging a yes, reading a decimal number, the version digit of a serial
 * number, and the 9-character serial record.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "identity/serial_record.h"

// Every line read from the typed text, and what each read returned.
static std::vector<std::string> read_lines(std::string typed, std::vector<bool>* results = nullptr)
{
    // Reads from the copy held in `typed`, which outlives the stream until `fclose`.
    FILE* input = fmemopen(typed.data(), typed.size(), "r");
    std::vector<std::string> lines;
    // Always reads four times, so reads past the end of input are checked as well.
    for (int i = 0; i < 4; ++i) {
        char field[answer_field_size + 4];
        // The '#' fill exposes any write at `field[answer_field_size]`. `emplace_back` then relies
        // on `read_answer_line` having ended what it wrote with a zero.
        memset(field, '#', sizeof field);
        bool got = read_answer_line(input, field);
        EXPECT_EQ(field[answer_field_size], '#') << "written beyond the field";
        lines.emplace_back(field);
        if (results)
            results->push_back(got);
    }
    fclose(input);
    return lines;
}

TEST(answer_line, keeps_eleven_characters_and_drops_the_rest_of_the_line)
{
    // Of the 15 characters, the first 11 are kept and the rest of that line is skipped, so the
    // second read gives "yes".
    EXPECT_EQ(read_lines("123456789012345\nyes\n"),
              (std::vector<std::string>{"12345678901", "yes", "", ""}));
}

TEST(answer_line, drops_lf_and_cr_lf_but_keeps_blanks)
{
    EXPECT_EQ(read_lines(" y\r\nno\n\nlast"), (std::vector<std::string>{" y", "no", "", "last"}));
}

TEST(answer_line, end_of_input_reads_as_an_empty_line_and_says_so)
{
    std::vector<bool> results;
    EXPECT_EQ(read_lines("y\n", &results), (std::vector<std::string>{"y", "", "", ""}));
    // Only the first read returns true. Each read at end of input returns false and leaves an
    // empty field.
    EXPECT_EQ(results, (std::vector<bool>{true, false, false, false}));
}

TEST(answer_line, yes_is_a_leading_y_of_either_case)
{
    for (const char* yes : {"y", "Y", "Yes", "yo"})
        EXPECT_TRUE(answer_is_yes(yes)) << yes;
    for (const char* no : {"", "n", "no", " y", "1"})
        EXPECT_FALSE(answer_is_yes(no)) << no;
}

TEST(decimal, reads_like_atol_and_saturates)
{
    struct {
        const char* text;
        long long value;
    } cases[] = {
        {"123", 123},      {"  \t42abc", 42},   {"+7", 7},
        {"-15", -15},      {"abc", 0},          {"", 0},
        {"- 5", 0},        {"0006123456", 6123456},
        {"99999999999999999999", LLONG_MAX},    {"-99999999999999999999", LLONG_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_decimal(c.text), c.value) << c.text;
}

TEST(version_digit, follows_from_serial_numbers_from_six_million)
{
    EXPECT_EQ(version_digit_of(5999999), 0);
    EXPECT_EQ(version_digit_of(12), 0);
    EXPECT_EQ(version_digit_of(-7000000), 0);
    // The digit is a character, '6' or '7', and 0 below 6,000,000 (negatives included); 12,345,678
    // still gives '7'.
    EXPECT_EQ(version_digit_of(6000000), '6');
    EXPECT_EQ(version_digit_of(6999999), '6');
    EXPECT_EQ(version_digit_of(7000000), '7');
    EXPECT_EQ(version_digit_of(12345678), '7');
}

TEST(serial_record, keeps_the_last_six_digits)
{
    struct {
        char version_digit;
        long long serial_number;
        const char* record;
    } cases[] = {
        {'6', 6123456, " 06123456"},
        {'7', 7000001, " 07000001"},
        {'7', 123456, " 07123456"},
        {'6', 5999999, " 06999999"},
        {'7', 12345678, " 07345678"},
        {'6', 42, " 06000042"},
        {'7', LLONG_MAX, " 07775807"},
    };
    for (const auto& c : cases) {
        serial_record record;
        // Pre-filled with '#', so EXPECT_STREQ fails unless `fill_serial_record` writes the
        // terminator itself.
        memset(record.bytes, '#', sizeof record.bytes);
        fill_serial_record(record, c.version_digit, c.serial_number);
        EXPECT_STREQ(record.bytes, c.record);
    }
}
