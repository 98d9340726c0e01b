#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "flasher/hex_check.h"
#include "flasher/probe_scan.h"

// A FILE that reads the given text, closed when it goes out of scope.
struct text_file {
    explicit text_file(std::string content) : text(std::move(content))
    {
        file = text.empty() ? fopen("/dev/null", "r") : fmemopen(text.data(), text.size(), "r");
    }
    ~text_file() { fclose(file); }
    std::string rest()
    {
        std::string unread;
        for (int c = getc(file); c != EOF; c = getc(file))
            unread.push_back(static_cast<char>(c));
        return unread;
    }
    std::string text;
    FILE* file;
};

TEST(probe_scan, finds_a_line_that_ends_in_done)
{
    struct {
        std::string output;
        bool found;
        std::string unread;  // what the scan leaves unread
    } cases[] = {
        {"fw_update V1\nsearching\nBootloader DONE.\nlater\nDONE.\n", true, "later\nDONE.\n"},
        {"DONE.\n", true, ""},
        {"DONE.\r\nafter\r\n", true, "after\r\n"},
        {"", false, ""},
        {"DONE.", false, ""},
        {"text DONE.", false, ""},
        {"DONE..\n", false, ""},
        {"done.\n", false, ""},
        {"Done.\n", false, ""},
        {"DONE. \n", false, ""},
        {"ONE.\n", false, ""},
        // Any one character after "DONE." counts as the line's end; a CR
        // without its LF is such a character.
        {"DONE.\r", true, ""},
        {std::string(594, 'x') + "DONE.\n", true, ""},
    };
    for (auto& c : cases) {
        text_file output(c.output);
        EXPECT_EQ(probe_output_has_done(output.file), c.found) << c.output;
        EXPECT_EQ(output.rest(), c.unread) << c.output;
    }
}

TEST(probe_scan, long_lines_arrive_in_pieces_of_511_characters)
{
    text_file output(std::string(594, 'x') + "DONE.\n");
    char piece[probe_line_size];
    ASSERT_TRUE(read_text_piece(output.file, piece));
    EXPECT_EQ(std::string(piece).size(), 511u);
    EXPECT_FALSE(probe_line_matches(piece));
    ASSERT_TRUE(read_text_piece(output.file, piece));
    EXPECT_EQ(std::string(piece).size(), 89u);
    EXPECT_TRUE(probe_line_matches(piece));
    EXPECT_FALSE(read_text_piece(output.file, piece));
}

static const std::string data_record = ":0400000001020304F2";
static const std::string end_record = ":00000001FF";

TEST(hex_check, accepts_intact_images)
{
    for (const std::string& image :
         {data_record + "\n" + end_record + "\n", data_record + "\r\n" + end_record + "\r\n",
          end_record, data_record + "\n\n" + end_record + "\n\n",
          ":020000040800F2\n:0400000001020304f2\n" + end_record + "\n"}) {
        text_file file(image);
        hex_check_result check = check_hex_image(file.file);
        EXPECT_TRUE(check.intact) << image << ": " << (check.problem ? check.problem : "");
    }
}

TEST(hex_check, names_the_damage_and_its_line)
{
    struct {
        std::string image;
        int line;
        std::string problem;
    } cases[] = {
        {"", 1, "no end-of-file record"},
        {data_record + "\n", 2, "no end-of-file record"},
        {data_record + "\n:04000000", 2, "record too short or odd length"},
        {data_record + "\n:0400000001", 2, "byte count does not match the record's length"},
        {data_record + "\n:04000000010203", 2, "byte count does not match the record's length"},
        {":0400000001020304F3\n" + end_record + "\n", 1, "wrong checksum"},
        {"0400000001020304F2\n" + end_record + "\n", 1, "not a record"},
        {":04000000010G0304F2\n" + end_record + "\n", 1, "not a hex digit"},
        {data_record + "\r" + end_record + "\n", 1, "stray carriage return"},
        {end_record + "\n" + data_record + "\n", 2, "record after the end-of-file record"},
        {std::string(":") + std::string(600, '0') + "\n", 1, "record too long"},
        {std::string(":") + std::string(522, '0') + "\n" + end_record, 1, "record too long"},
        {data_record + "\n" + end_record + std::string("\0\n", 2), 2, "record too short or odd length"},
    };
    for (auto& c : cases) {
        text_file file(c.image);
        hex_check_result check = check_hex_image(file.file);
        EXPECT_FALSE(check.intact) << c.image;
        EXPECT_EQ(check.line, c.line) << c.image;
        EXPECT_EQ(check.problem ? check.problem : "", c.problem) << c.image;
    }
}
