#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "image/hex_check.h"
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

// A line is judged whole, however long: "DONE." in the middle of a long line
// is no answer, wherever the line would once have been cut.
TEST(probe_scan, judges_long_lines_whole)
{
    const std::string tail = "DONE.x and more text after it\n";
    struct {
        std::string output;
        bool found;
    } cases[] = {
        {std::string(505, 'x') + tail, false},
        {std::string(505, 'x') + tail + "DONE.\n", true},
        {std::string(1016, 'x') + tail, false},
        {std::string(100000, 'x') + "DONE.\n", true},
        {std::string(100000, 'x') + "DONE.\r\n", true},
        {std::string(100000, 'x') + "DONE..\n", false},
        {std::string(505, 'x') + "DONE.\n", true},
        {std::string(506, 'x') + "DONE.\n", true},
    };
    for (auto& c : cases) {
        text_file output(c.output);
        EXPECT_EQ(probe_output_has_done(output.file), c.found) << c.output.size() << " characters";
    }
}

static const std::string data_record = ":0400000001020304F2";
static const std::string end_record = ":00000001FF";
// 16 bytes from 0xFFF8, past 0xFFFF.
static const std::string wrapping_record = ":10FFF800000102030405060708090A0B0C0D0E0F81";

// The verdict on an image fed to the check in blocks of the given size.
static hex_check_result check_in_blocks(const std::string& image, size_t block_size)
{
    block_size = std::max<size_t>(block_size, 1);
    hex_check check;
    start_hex_check(check);
    for (size_t at = 0; at < image.size(); at += block_size)
        feed_hex_check(check, image.data() + at, std::min(block_size, image.size() - at));
    return finish_hex_check(check);
}

static hex_check_result check_whole(const std::string& image)
{
    return check_in_blocks(image, image.size());
}

static std::string verdict(const hex_check_result& check)
{
    if (check.intact)
        return "intact";
    return std::string(check.problem ? check.problem : "(no problem named)") + " at line " +
           std::to_string(check.line);
}

TEST(hex_check, accepts_intact_images)
{
    for (const std::string& image :
         {data_record + "\n" + end_record + "\n", data_record + "\r\n" + end_record + "\r\n",
          data_record + "\n" + end_record, data_record + "\n\n" + end_record + "\n\n",
          ":020000040800F2\n:0400000001020304f2\n" + end_record + "\n",
          ":020000021000EC\n:0400000300001000E9\n:04000005080000ED02\n" + data_record + "\n" +
              end_record + "\n",
          ":00000000" "00\n" + data_record + "\n" + end_record + "\n"}) {
        EXPECT_EQ(verdict(check_whole(image)), "intact") << image;
    }
}

TEST(hex_check, names_the_damage_and_its_line)
{
    struct {
        std::string image;
        std::string verdict;
    } cases[] = {
        {"", "no end-of-file record at line 1"},
        {data_record + "\n", "no end-of-file record at line 2"},
        {data_record + "\n:04000000", "record too short or odd length at line 2"},
        {data_record + "\n:0400000001", "byte count does not match the record's length at line 2"},
        {data_record + "\n:04000000010203",
         "byte count does not match the record's length at line 2"},
        {":0400000001020304F3\n" + end_record + "\n", "wrong checksum at line 1"},
        {"0400000001020304F2\n" + end_record + "\n", "not a record at line 1"},
        {":04000000010G0304F2\n" + end_record + "\n", "not a hex digit at line 1"},
        {data_record + "\r" + end_record + "\n", "stray carriage return at line 1"},
        {data_record + "\n" + end_record + "\n" + data_record + "\n",
         "record after the end-of-file record at line 3"},
        {std::string(":") + std::string(600, '0') + "\n", "record too long at line 1"},
        {std::string(":") + std::string(522, '0') + "\n" + end_record, "record too long at line 1"},
        {std::string(600, 'x') + "\n", "not a record at line 1"},
        {data_record + "\n" + end_record + std::string("\0\n", 2),
         "record too short or odd length at line 2"},
        // Where the usual readers would put these bytes depends on the reader.
        {":0400000300001000E9\n" + wrapping_record + "\n" + end_record + "\n",
         "data record runs past the end of its segment at line 2"},
        {":020000021000EC\n:020000040001F9\n" + data_record + "\n" + end_record + "\n",
         "data record under both a segment and a linear address at line 3"},
        {":020000040001F9\n:020000021000EC\n" + data_record + "\n" + end_record + "\n",
         "data record under both a segment and a linear address at line 3"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(verdict(check_whole(c.image)), c.verdict) << c.image;
    }
}

// Each record alone in an image, between a data record and the end-of-file
// record: only the six known types, each in its own form, pass.
TEST(hex_check, knows_six_record_types_each_in_its_own_form)
{
    struct {
        std::string record;
        std::string verdict;
    } cases[] = {
        {":020000040800F2", "intact"},
        {":020000021000EC", "intact"},
        {":0400000300001000E9", "intact"},
        {":04000005080000ED02", "intact"},
        {":00000006FA", "unknown record type at line 2"},
        {":00000099" "67", "unknown record type at line 2"},
        {":05000004080000000" "0EF", "malformed address record at line 2"},
        {":020010040800E2", "malformed address record at line 2"},
        {":0200000300" "00FB", "malformed address record at line 2"},
        {":020000050800F1", "malformed address record at line 2"},
        {":01000001" "00FE", "malformed end-of-file record at line 2"},
    };
    for (auto& c : cases) {
        std::string image = data_record + "\n" + c.record + "\n" + end_record + "\n";
        EXPECT_EQ(verdict(check_whole(image)), c.verdict) << c.record;
    }
    EXPECT_EQ(verdict(check_whole(end_record + "\n")), "no data record at line 2");
}

// An intact data record of byte_count bytes (0x00, 0x11, ...) at address 0.
static std::string data_record_of(unsigned byte_count)
{
    std::string record = ":";
    unsigned sum = byte_count;
    char pair[3];
    auto add = [&](unsigned byte) {
        snprintf(pair, sizeof pair, "%02X", byte & 0xFF);
        record += pair;
    };
    add(byte_count);
    add(0);
    add(0);
    add(0);
    for (unsigned i = 0; i < byte_count; ++i) {
        add(i * 0x11);
        sum += i * 0x11;
    }
    add(0x100 - (sum & 0xFF));
    return record;
}

// Most lines are checked sixteen digits at a time, the rest a pair at a time
// (a line cut across blocks, a short record, anything odd): both must reach
// the same verdict for every character near the edges of the digit ranges,
// in every position of records whose digits fill the lanes in every way.
TEST(hex_check, digits_read_sixteen_at_a_time_agree_with_digits_read_by_pairs)
{
    const unsigned char characters[] = {0x00, 0x10, '\r', ' ',  '/',  '0',  '9',  ':',
                                        '@',  'A',  'F',   'G',  '`',  'a',  'f',  'g',
                                        0x7F, 0x80, 0xB0,  0xB9, 0xC1, 0xE1, 0xE6, 0xFF};
    for (unsigned byte_count : {3u, 4u, 5u, 7u, 8u, 11u, 16u, 255u}) {
        std::string record = data_record_of(byte_count);
        std::string intact_image = record + "\r\n" + end_record + "\n";
        ASSERT_EQ(verdict(check_whole(intact_image)), "intact") << record;
        ASSERT_EQ(verdict(check_in_blocks(intact_image, 1)), "intact") << record;
        for (size_t position = 1; position < record.size(); ++position) {
            for (unsigned char c : characters) {
                std::string changed = record;
                changed[position] = static_cast<char>(c);
                std::string image = data_record + "\n" + changed + "\r\n" + end_record + "\n";
                std::string by_pairs = verdict(check_in_blocks(image, 1));
                ASSERT_EQ(verdict(check_whole(image)), by_pairs)
                    << "byte count " << byte_count << ", character " << int(c) << " at "
                    << position;
                bool same_digit = isxdigit(c) && tolower(c) == tolower(record[position]);
                if (!same_digit) {
                    ASSERT_NE(by_pairs, "intact") << int(c) << " at " << position;
                }
            }
        }
    }
}

// The image arrives from the network in blocks of any size: the verdict must
// not depend on where the blocks are cut.
TEST(hex_check, verdict_does_not_depend_on_how_the_image_is_cut)
{
    std::string long_line = std::string(":") + std::string(530, '0') + "\n";
    for (const std::string& image :
         {data_record + "\r\n" + data_record + "\r\n" + end_record + "\r\n",
          data_record + "\n\n" + data_record + "\n" + end_record,
          data_record + "\n" + long_line + end_record + "\n",
          data_record + "\n:0400000001020304F3\n" + end_record + "\n",
          data_record + "\r" + end_record + "\n", data_record + "\n",
          data_record + "\n" + end_record + "\r\n\x1A\r\n \n",
          data_record + "\n" + end_record + "\n\x1A" + data_record + "\n",
          data_record + "\n:020002000909EA\n" + end_record + "\n",
          data_record + "\n" + std::string(600, ' ') + "\n" + end_record + "\n",
          data_record + "\n" + end_record + "\n" + std::string(600, ' ') + "\n",
          ":0400000300001000E9\n" + wrapping_record + "\n" + end_record + "\n",
          ":020000021000EC\n:020000040001F9\n" + data_record + "\n" + end_record + "\n"}) {
        std::string whole = verdict(check_in_blocks(image, image.size() + 1));
        for (size_t block_size = 1; block_size <= image.size(); ++block_size)
            EXPECT_EQ(verdict(check_in_blocks(image, block_size)), whole)
                << image << " in blocks of " << block_size;
    }
}
