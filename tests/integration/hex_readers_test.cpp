// The Intel HEX check against two independent readers from Debian's packages:
// python3-intelhex and srec_cat (srecord). What both readers accept, the check
// accepts, and what either refuses, it refuses, except where a case says why
// not. Whatever the check accepts, the readers and objcopy (binutils) must
// also place alike: the same bytes at the same addresses. The cases: a table
// of the forms that tools write and that hostile or damaged images take, and
// images generated and then mutated.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "image/hex_check.h"
#include "program_run.h"

namespace {

// Why the check's verdict differs from a reader's.
const char* const no_end_record =
    "no end-of-file record: a download cut off at a line end looks just the same; the "
    "readers take what came";
// Used where an image has no data record at all, whether empty, only the end-of-file record, or
// only empty data records; such cases must still disagree with a reader.
const char* const nothing_to_flash = "no data at all: there is nothing to flash";
const char* const after_end_record =
    "text after the end-of-file record: the readers stop reading there, a flasher may not";
const char* const same_data_twice =
    "the same data twice for one address: intelhex refuses it, srec_cat takes it with a "
    "warning; the check keeps which addresses were given data, not their values";
const char* const start_address_twice =
    "two start address records: intelhex refuses them, srec_cat takes the second with a "
    "warning; the start address is not flashed";
const char* const garbage_line =
    "a line that isn't a record: srec_cat passes over it with a warning, intelhex refuses it";

// Formats the low eight bits as two uppercase hex digits, so 0x1A5 gives "A5". The mask keeps the
// text at two digits, which the three-byte buffer needs for the digits and the terminating NUL.
std::string hex_byte(unsigned value)
{
    char text[3];
    snprintf(text, sizeof text, "%02X", value & 0xFF);
    return text;
}

// One record, its checksum right.
std::string record(unsigned type, unsigned address, const std::vector<unsigned>& bytes)
{
    // Only the low byte of the sum counts, so adding the whole address is enough: its high byte
    // times 256 drops out. For the end-of-file record, count 0, address 0, type 1, the sum is 1
    // and the checksum 0x100 - 1 = FF, giving ":00000001FF". When the low byte is 0 the checksum
    // is 0x100, which hex_byte writes as "00".
    unsigned sum = static_cast<unsigned>(bytes.size()) + (address >> 8) + address + type;
    std::string text = ":" + hex_byte(static_cast<unsigned>(bytes.size())) +
                       hex_byte(address >> 8) + hex_byte(address) + hex_byte(type);
    for (unsigned byte : bytes) {
        text += hex_byte(byte);
        sum += byte;
    }
    return text + hex_byte(0x100 - (sum & 0xFF));
}

// Bytes first, first+1, and so on; counting(16, 100) gives 100 to 115.
std::vector<unsigned> counting(unsigned count, unsigned first = 0)
{
    std::vector<unsigned> bytes;
    for (unsigned i = 0; i < count; ++i)
        bytes.push_back(first + i);
    return bytes;
}

// Every record gets the line end, the last one included, so a table case can append text after a
// complete line.
std::string lines(const std::vector<std::string>& records, const char* line_end = "\r\n")
{
    std::string text;
    for (const std::string& line : records)
        text += line + line_end;
    return text;
}

// Only A to F change; the colon and the decimal digits stay as they are, so a record keeps its
// layout.
std::string lowercase(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Count 4, address 0, type 0, and bytes 1 to 4 sum to 14 (0x0E), so the record reads
// ":0400000001020304F2".
const std::string data_0 = record(0, 0x0000, {1, 2, 3, 4});
const std::string end_record = ":00000001FF";

std::string verdict_of_check(const std::string& image)
{
    hex_check check;
    start_hex_check(check);
    feed_hex_check(check, image.data(), image.size());
    hex_check_result result = finish_hex_check(check);
    if (result.intact)
        return "intact";
    return std::string(result.problem) + " at line " + std::to_string(result.line);
}

// One image's verdicts: intelhex's from its own reading, srec_cat's from its exit status.
// intelhex_says keeps intelhex's refusal text, or "ok".
struct reader_verdicts {
    bool intelhex;
    bool srec_cat;
    std::string intelhex_says;
    // Where each reader puts the bytes, as a digest (empty where it refused):
    // intelhex's own, and srec_cat's and objcopy's, each written out again
    // and read back by intelhex.
    std::string intelhex_places;
    std::string srec_cat_places;
    std::string objcopy_places;
};

// Splits intelhex_verdicts.py's line into the verdict and the placing.
void take_intelhex_line(const std::string& line, bool& accepted, std::string& places)
{
    // A line that does not start with "ok ", an empty line included, counts as a refusal and
    // leaves no placing to compare.
    accepted = line.compare(0, 3, "ok ") == 0;
    places = accepted ? line.substr(3) : "";
}

// Both readers' verdicts on each image, written to the scratch folder.
std::vector<reader_verdicts> read_with_both(const std::vector<std::string>& images,
                                            const scratch_directory& scratch)
{
    // The images are written as image0.hex, image1.hex and so on, so each copy's name follows from
    // its image's name.
    std::vector<std::string> names;
    std::vector<bool> srec_cat_accepts;
    // Each image, then srec_cat's and objcopy's copies of it (a refused one
    // leaves an empty copy, which intelhex refuses in turn).
    std::vector<std::string> to_read;
    for (size_t i = 0; i < images.size(); ++i) {
        std::string name = scratch.file("image" + std::to_string(i) + ".hex");
        write_file(name, images[i]);
        names.push_back(name);
        // Both tools convert the image back to Intel HEX; srec_cat is asked for four-byte
        // addresses.
        std::string srec_cat_copy = name + ".srec_cat.hex";
        std::string objcopy_copy = name + ".objcopy.hex";
        program_call srec_cat;
        srec_cat.arguments = {"/usr/bin/srec_cat", name, "-intel", "-o", srec_cat_copy,
                              "-intel", "-address-length=4"};
        // srec_cat's verdict is its exit status; reading its copy back serves only the comparison
        // of placings.
        srec_cat_accepts.push_back(run_program(srec_cat).exit_code() == 0);
        program_call objcopy;
        objcopy.arguments = {"/usr/bin/objcopy", "-I", "ihex", "-O", "ihex", name, objcopy_copy};
        // A refused conversion leaves an empty copy, so a partly written file can't give a
        // placing.
        if (run_program(objcopy).exit_code() != 0)
            write_file(objcopy_copy, "");
        if (!srec_cat_accepts.back())
            write_file(srec_cat_copy, "");
        // Three names per image in this order; the loop below takes intelhex's output three lines
        // at a time and depends on that order.
        to_read.insert(to_read.end(), {name, srec_cat_copy, objcopy_copy});
    }
    program_call intelhex;
    intelhex.arguments = {"/usr/bin/python3", VELLOR_TESTS_DIR "/integration/intelhex_verdicts.py"};
    intelhex.arguments.insert(intelhex.arguments.end(), to_read.begin(), to_read.end());
    // One python run reads every file. If it prints fewer lines than expected, getline leaves the
    // remaining strings empty, which counts as refused.
    std::istringstream intelhex_lines(run_program(intelhex).output);
    std::vector<reader_verdicts> verdicts;
    for (size_t i = 0; i < names.size(); ++i) {
        reader_verdicts verdict{};
        std::string srec_cat_line, objcopy_line;
        std::getline(intelhex_lines, verdict.intelhex_says);
        std::getline(intelhex_lines, srec_cat_line);
        std::getline(intelhex_lines, objcopy_line);
        take_intelhex_line(verdict.intelhex_says, verdict.intelhex, verdict.intelhex_places);
        if (verdict.intelhex)
            verdict.intelhex_says = "ok";
        bool read_back;
        take_intelhex_line(srec_cat_line, read_back, verdict.srec_cat_places);
        take_intelhex_line(objcopy_line, read_back, verdict.objcopy_places);
        verdict.srec_cat = srec_cat_accepts[i];
        verdicts.push_back(verdict);
    }
    return verdicts;
}

// Collects every missing tool, joined by " and ", so one skip message names them all; the caller
// passes an empty string in.
bool readers_installed(std::string& missing)
{
    if (access("/usr/bin/srec_cat", X_OK) != 0)
        missing = "srec_cat (Debian's srecord)";
    if (access("/usr/bin/objcopy", X_OK) != 0)
        missing += std::string(missing.empty() ? "" : " and ") + "objcopy (binutils)";
    program_call probe;
    probe.arguments = {"/usr/bin/python3", "-c", "import intelhex"};
    if (run_program(probe).exit_code() != 0)
        missing += std::string(missing.empty() ? "" : " and ") + "python3-intelhex";
    return missing.empty();
}

// A named image for expect_agreement, from the table or from a mutation.
struct image_case {
    std::string name;
    std::string image;
    const char* why;  // why the check's verdict differs from a reader's, or null
};

// Holds each case against the readers: the check agrees with both, or the
// case says why not. With reasons_must_hold, a case that gives a reason must
// still disagree with a reader (else the reason is stale).
void expect_agreement(const std::vector<image_case>& cases, const scratch_directory& scratch,
                      bool reasons_must_hold)
{
    std::vector<std::string> images;
    for (const image_case& c : cases)
        images.push_back(c.image);
    // All the cases go to the readers in a single batch, so each tool starts once per image and
    // python once in all.
    std::vector<reader_verdicts> readers = read_with_both(images, scratch);
    ASSERT_EQ(readers.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string ours = verdict_of_check(cases[i].image);
        bool accepted = ours == "intact";
        const reader_verdicts& r = readers[i];
        // Agreement means the check accepts exactly when intelhex and srec_cat both accept.
        bool agreed = accepted == r.intelhex && accepted == r.srec_cat;
        // Both readers take it: then all three must also put its bytes in the
        // same places (objcopy where it takes it at all), or it is ambiguous
        // and must be refused.
        bool placed_alike = r.intelhex_places == r.srec_cat_places &&
                            (r.objcopy_places.empty() || r.objcopy_places == r.intelhex_places);
        // When both readers accept but place the bytes differently, refusing is the only verdict
        // that agrees. A refusal by objcopy alone leaves its placing empty and does not count
        // against the others.
        if (r.intelhex && r.srec_cat && !placed_alike)
            agreed = !accepted;
        std::string verdicts = "the check says " + ours + ", intelhex " + r.intelhex_says +
                               ", srec_cat " + (r.srec_cat ? "ok" : "refuses") +
                               (r.intelhex && r.srec_cat && !placed_alike
                                    ? ", and the readers place the bytes differently"
                                    : "");
        // A case without a reason must agree. A case with one may disagree, and the image is
        // printed so the failing input can be seen.
        EXPECT_TRUE(agreed || cases[i].why) << cases[i].name << ": " << verdicts << "\n"
                                            << cases[i].image;
        // Only the hand-written table sets this. A random mutation may happen to produce an image
        // the readers also refuse, so its reason need not hold every time.
        if (reasons_must_hold && cases[i].why) {
            EXPECT_FALSE(agreed) << cases[i].name << ": " << verdicts
                                 << "; the reason given is stale";
        }
    }
}

// A record taken apart, to be changed and put together again.
struct parsed_record {
    unsigned type;
    unsigned address;
    std::vector<unsigned> bytes;
};

// Reads the count at digits 1-2, the address at 3-6, the type at 7-8 and then count data bytes. It
// takes a well-formed record such as record() writes: stoul throws on non-hex digits. The checksum
// is dropped, since record() computes it again.
parsed_record parse(const std::string& line)
{
    auto byte_at = [&line](size_t index) {
        return static_cast<unsigned>(std::stoul(line.substr(1 + 2 * index, 2), nullptr, 16));
    };
    parsed_record parsed{byte_at(3), byte_at(1) << 8 | byte_at(2), {}};
    for (unsigned i = 0; i < byte_at(0); ++i)
        parsed.bytes.push_back(byte_at(4 + i));
    return parsed;
}

bool is_data(const std::string& line)
{
    // Nine characters cover ":LLAAAATT", so a data record needs more than that. Type "00" with a
    // count other than "00" leaves out empty data records, which the byte-changing mutations can't
    // change.
    return line.size() > 9 && line.compare(7, 2, "00") == 0 && line.compare(1, 2, "00") != 0;
}

// Records as a tool writes them: `count` data records of random data from
// address `start`, `size` bytes each (1 to 255 at random when 0), and an
// extended linear (or segment) address record wherever the 64 KiB block
// changes. A segmented image keeps each record within its segment.
std::vector<std::string> tool_records(std::mt19937& random, unsigned long start, unsigned count,
                                      unsigned size, bool segments)
{
    // Block starts at -1, so the first record is always preceded by an address record.
    std::vector<std::string> records;
    unsigned long address = start;
    long block = -1;
    for (unsigned i = 0; i < count; ++i) {
        unsigned length = size ? size : 1 + random() % 255;
        // With segments a record that would cross 64 KiB moves to the next block: 0xFFF0 with 32
        // bytes would end at 0x10010, so it starts at 0x10000. Linear records are not moved and
        // may run across a block boundary with no new address record, as the table's "a record
        // across a 64 KiB boundary" case does.
        if (segments && (address & 0xFFFF) + length > 0x10000)
            address = (address | 0xFFFF) + 1;
        if (static_cast<long>(address >> 16) != block) {
            block = static_cast<long>(address >> 16);
            // A segment value is the block shifted up by 12, since the segment times 16 gives the
            // base: block 1 gives 0x1000, written as the bytes 10 00.
            unsigned value = segments ? static_cast<unsigned>(block) << 12 : static_cast<unsigned>(block);
            records.push_back(record(segments ? 2 : 4, 0, {value >> 8 & 0xFF, value & 0xFF}));
        }
        std::vector<unsigned> bytes;
        for (unsigned b = 0; b < length; ++b)
            bytes.push_back(random() & 0xFF);
        records.push_back(record(0, address & 0xFFFF, bytes));
        address += length;
    }
    return records;
}

// The count must not be zero: the modulo would divide by zero.
size_t pick(std::mt19937& random, size_t count)
{
    return random() % count;
}

// Loops until it draws a data record, so the records must hold at least one; tool_records always
// writes at least one when count is above zero.
size_t pick_data(std::mt19937& random, const std::vector<std::string>& records)
{
    for (;;) {
        size_t at = pick(random, records.size());
        if (is_data(records[at]))
            return at;
    }
}

std::string with_one_byte_changed(std::mt19937& random, const std::string& line)
{
    parsed_record parsed = parse(line);
    // XOR with 1 to 255 always changes the byte, and record() writes a fresh checksum, so only the
    // data differs. The record must have at least one byte.
    parsed.bytes[pick(random, parsed.bytes.size())] ^= 1 + random() % 255;
    return record(parsed.type, parsed.address, parsed.bytes);
}

// make takes the records by value, so each mutation edits its own copy.
struct mutation {
    const char* name;
    // Makes the image from the records (without the end-of-file record).
    std::string (*make)(std::mt19937& random, std::vector<std::string> records);
    const char* why;  // why the check may disagree with a reader
};

const mutation mutations[] = {
    {"as generated",
     [](std::mt19937&, std::vector<std::string> records) {
         return lines(records) + end_record + "\r\n";
     },
     nullptr},
    {"a data byte changed, its checksum right",
     [](std::mt19937& random, std::vector<std::string> records) {
         size_t at = pick_data(random, records);
         records[at] = with_one_byte_changed(random, records[at]);
         return lines(records) + end_record + "\r\n";
     },
     nullptr},
    {"a digit changed",
     [](std::mt19937& random, std::vector<std::string> records) {
         // The end-of-file record joins the candidates first, so it can be the one damaged; that
         // is why no second end record is appended.
         records.push_back(end_record);
         std::string& line = records[pick(random, records.size())];
         // Position 0 is skipped, so the colon stays. The new digit is the old one moved by 1 to
         // 15 places modulo 16, so it always differs; the checksum is left as it was.
         size_t at = 1 + pick(random, line.size() - 1);
         const char* digits = "0123456789ABCDEF";
         line[at] = digits[(std::string(digits).find(line[at]) + 1 + random() % 15) % 16];
         return lines(records);
     },
     nullptr},
    {"a data record again elsewhere, one byte changed",
     [](std::mt19937& random, std::vector<std::string> records) {
         std::string copy = with_one_byte_changed(random, records[pick_data(random, records)]);
         // An insertion point is drawn from size + 1 places, so the copy can also land after the
         // last record.
         records.insert(records.begin() + static_cast<long>(pick(random, records.size() + 1)), copy);
         return lines(records) + end_record + "\r\n";
     },
     nullptr},
    {"a data record again elsewhere",
     [](std::mt19937& random, std::vector<std::string> records) {
         std::string copy = records[pick_data(random, records)];
         records.insert(records.begin() + static_cast<long>(pick(random, records.size() + 1)), copy);
         return lines(records) + end_record + "\r\n";
     },
     same_data_twice},
    {"two neighbouring data records swapped",
     [](std::mt19937& random, std::vector<std::string> records) {
         // Up to 100 tries to find two neighbouring data records; when none is found the image
         // stays as generated. Picking from size - 1 keeps at + 1 within the records.
         for (int tries = 0; tries < 100; ++tries) {
             size_t at = pick(random, records.size() - 1);
             if (is_data(records[at]) && is_data(records[at + 1])) {
                 std::swap(records[at], records[at + 1]);
                 break;
             }
         }
         return lines(records) + end_record + "\r\n";
     },
     nullptr},
    {"a record in lowercase",
     [](std::mt19937& random, std::vector<std::string> records) {
         std::string& line = records[pick(random, records.size())];
         line = lowercase(line);
         return lines(records) + end_record + "\r\n";
     },
     nullptr},
    {"a record left out",
     [](std::mt19937& random, std::vector<std::string> records) {
         // Any record can go, an address record included, which moves the data after it to another
         // block.
         records.erase(records.begin() + static_cast<long>(pick(random, records.size())));
         return lines(records) + end_record + "\r\n";
     },
     nullptr},
    {"an empty data record put in",
     [](std::mt19937& random, std::vector<std::string> records) {
         std::string empty = record(0, static_cast<unsigned>(random() & 0xFFFF), {});
         records.insert(records.begin() + static_cast<long>(pick(random, records.size() + 1)), empty);
         return lines(records) + end_record + "\r\n";
     },
     nullptr},
    {"two lines joined",
     [](std::mt19937& random, std::vector<std::string> records) {
         // The joined line holds two whole records, so its length no longer matches its byte
         // count.
         size_t at = pick(random, records.size() - 1);
         records[at] += records[at + 1];
         records.erase(records.begin() + static_cast<long>(at + 1));
         return lines(records) + end_record + "\r\n";
     },
     nullptr},
    {"a carriage return within a record",
     [](std::mt19937& random, std::vector<std::string> records) {
         std::string& line = records[pick(random, records.size())];
         // The carriage return goes after the colon and before the last character, so it always
         // splits the record in two.
         line.insert(1 + pick(random, line.size() - 1), "\r");
         return lines(records) + end_record + "\r\n";
     },
     nullptr},
    {"the end-of-file record in lowercase with an address, then Ctrl-Z",
     [](std::mt19937& random, std::vector<std::string> records) {
         // No line end follows the Ctrl-Z, the way a DOS tool ends a file.
         return lines(records) + lowercase(record(1, random() & 0xFFFF, {})) + "\r\n\x1A";
     },
     nullptr},
    {"no end-of-file record",
     [](std::mt19937&, std::vector<std::string> records) { return lines(records); },
     no_end_record},
    {"cut off anywhere",
     [](std::mt19937& random, std::vector<std::string> records) {
         std::string image = lines(records) + end_record + "\r\n";
         // The cut keeps at most size - 5 characters, so at least "1FF\r\n" is lost and the
         // end-of-file record never survives whole.
         return image.substr(0, pick(random, image.size() - 4));
     },
     no_end_record},
};

}  // namespace

// Every test here needs all three tools, so a missing one skips the test rather than failing it.
class hex_readers_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string missing;
        if (!readers_installed(missing))
            GTEST_SKIP() << "needs " << missing << " as the independent readers";
    }
    // Holds the images and the copies that read_with_both writes.
    scratch_directory scratch_;
};

// Each form with the check's own verdict, held against both readers.
TEST_F(hex_readers_test, forms_that_tools_write_and_damage_takes)
{
    // verdict pins the check's exact message and line; why, where set, says why a reader may
    // disagree.
    struct {
        std::string name;
        std::string image;
        std::string verdict;
        const char* why;
    } cases[] = {
        {"as tools write it", lines({data_0, end_record}), "intact", nullptr},
        {"LF line ends", lines({data_0, end_record}, "\n"), "intact", nullptr},
        {"all in lowercase", lowercase(lines({record(0, 0, {0xAB, 0xCD, 0xEF}), end_record})),
         "intact", nullptr},
        {"lowercase end-of-file record with an address",
         lines({data_0, lowercase(record(1, 0xABCD, {}))}), "intact", nullptr},
        {"end-of-file record with an address", lines({data_0, ":00010001FE"}), "intact",
         nullptr},
        {"end-of-file record with a wrong checksum", lines({data_0, ":00000001FE"}),
         "wrong checksum at line 2", nullptr},
        {"end-of-file record with data", lines({data_0, record(1, 0, {0})}),
         "malformed end-of-file record at line 2", nullptr},
        {"Ctrl-Z after the end", lines({data_0, end_record}) + "\x1A", "intact", nullptr},
        {"Ctrl-Z and line ends after the end", lines({data_0, end_record}) + "\x1A\r\n\r\n\n",
         "intact", nullptr},
        {"Ctrl-Z on the end-of-file record's line", lines({data_0}) + end_record + "\x1A",
         "record too short or odd length at line 2", nullptr},
        {"blank lines after the end", lines({data_0, end_record}) + "\n \r\n\t\n", "intact",
         nullptr},
        {"a blank line between records", lines({data_0, "", end_record}), "intact", nullptr},
        {"a record after the end", lines({data_0, end_record, record(0, 0x10, {1})}),
         "record after the end-of-file record at line 3", after_end_record},
        {"text after the end", lines({data_0, end_record, "hello"}),
         "record after the end-of-file record at line 3", after_end_record},
        {"Ctrl-Z before the end", lines({data_0, "\x1A", end_record}),
         "not a record at line 2", garbage_line},
        {"no end-of-file record", lines({data_0}), "no end-of-file record at line 2",
         no_end_record},
        {"nothing", "", "no end-of-file record at line 1", nothing_to_flash},
        {"only the end-of-file record", lines({end_record}), "no data record at line 2",
         nothing_to_flash},
        {"only an empty data record", lines({record(0, 0, {}), end_record}),
         "no data record at line 3", nothing_to_flash},
        {"an empty data record amid data",
         lines({data_0, record(0, 0, {}), record(0, 2, {}), end_record}), "intact", nullptr},
        {"the same record twice", lines({data_0, data_0, end_record}),
         "data for an address that was given data before at line 2", same_data_twice},
        {"one address, two values",
         lines({data_0, record(0, 2, {9, 9}), end_record}),
         "data for an address that was given data before at line 2", nullptr},
        {"one address, two values, under two address records",
         lines({record(4, 0, {0, 1}), data_0, record(4, 0, {0, 0}), record(2, 0, {0x10, 0}),
                record(0, 0, {5, 6, 7, 8}), end_record}),
         "data for an address that was given data before at line 5", nullptr},
        {"records in descending order", lines({record(0, 0x10, counting(16)),
                                               record(0, 0, counting(16, 100)), end_record}),
         "intact", nullptr},
        {"a record across a 64 KiB boundary",
         lines({record(0, 0xFFF8, counting(16)), record(0, 0, {9, 9, 9, 9}), end_record}),
         "intact", nullptr},
        {"a record past the end of its segment",
         lines({record(2, 0, {0x10, 0}), record(0, 0xFFF8, counting(16)), end_record}),
         "data record runs past the end of its segment at line 2", nullptr},
        {"a record past 0xFFFFFFFF",
         lines({record(4, 0, {0xFF, 0xFF}), record(0, 0xFFF8, counting(16)), end_record}),
         "data past the 32-bit address space at line 2", nullptr},
        {"a record ending at 0xFFFFFFFF",
         lines({record(4, 0, {0xFF, 0xFF}), record(0, 0xFFF0, counting(16)), end_record}),
         "intact", nullptr},
        // Where the readers put the bytes depends on the reader: refused.
        // srec_cat wraps bytes past a segment's end to its start after a start
        // segment address record too; objcopy and intelhex go on past it.
        {"a start segment address, then a record past 0xFFFF",
         lines({record(3, 0, {0, 0, 1, 0}), record(0, 0xFFF8, counting(16)), end_record}),
         "data record runs past the end of its segment at line 2", nullptr},
        {"a linear address, a start segment address, then a record past 0xFFFF",
         lines({record(4, 0, {0, 0}), record(3, 0, {0x12, 0x34, 0, 0}),
                record(0, 0xFFF8, counting(16)), end_record}),
         "data record runs past the end of its segment at line 3", nullptr},
        // A linear address record ends the wrapping, for every reader.
        {"a start segment address, a linear address, then a record past 0xFFFF",
         lines({record(3, 0, {0, 0, 1, 0}), record(4, 0, {0, 0}), record(0, 0xFFF8, counting(16)),
                end_record}),
         "intact", nullptr},
        {"a segment address, a start linear address, then a record past 0xFFFF",
         lines({record(2, 0, {0, 0}), record(5, 0, {0, 0, 1, 0}), record(0, 0xFFF8, counting(16)),
                end_record}),
         "intact", nullptr},
        {"a start segment address after the data", lines({record(0, 0xFFF8, counting(16)),
                                                          record(3, 0, {0, 0, 1, 0}), end_record}),
         "intact", nullptr},
        // objcopy adds a segment base and a linear base; the others take the
        // later one alone. Alike only while the earlier one is zero.
        {"a segment address, then a linear address",
         lines({record(2, 0, {0x10, 0}), record(4, 0, {0, 1}), record(0, 0x10, {1, 2, 3, 4}),
                end_record}),
         "data record under both a segment and a linear address at line 3", nullptr},
        {"a linear address, then a segment address",
         lines({record(4, 0, {0, 1}), record(2, 0, {0x10, 0}), record(0, 0x10, {1, 2, 3, 4}),
                end_record}),
         "data record under both a segment and a linear address at line 3", nullptr},
        {"a segment address, then a linear address of zero",
         lines({record(2, 0, {0x10, 0}), record(4, 0, {0, 0}), record(0, 0x10, {1, 2, 3, 4}),
                end_record}),
         "data record under both a segment and a linear address at line 3", nullptr},
        {"a linear address of zero, then a segment address",
         lines({record(4, 0, {0, 0}), record(2, 0, {0x10, 0}), record(0, 0x10, {1, 2, 3, 4}),
                end_record}),
         "intact", nullptr},
        {"a segment address of zero, then a linear address",
         lines({record(2, 0, {0, 0}), record(4, 0, {0, 1}), record(0, 0x10, {1, 2, 3, 4}),
                end_record}),
         "intact", nullptr},
        {"a segment address, then a linear address, both back to zero",
         lines({record(2, 0, {0x10, 0}), record(4, 0, {0, 1}), record(2, 0, {0, 0}),
                record(4, 0, {0, 0}), record(0, 0x10, {1, 2, 3, 4}), end_record}),
         "intact", nullptr},
        {"255 data bytes", lines({record(0, 0, std::vector<unsigned>(255, 7)), end_record}),
         "intact", nullptr},
        {"start linear address twice",
         lines({record(5, 0, {0, 0, 1, 0}), data_0, record(5, 0, {0, 0, 2, 0}), end_record}),
         "intact", start_address_twice},
        {"start linear address with an address",
         lines({data_0, record(5, 0x10, {0, 0, 1, 0}), end_record}),
         "malformed address record at line 2", nullptr},
        {"extended linear address with an address", lines({record(4, 0x10, {0, 1}), data_0,
                                                           end_record}),
         "malformed address record at line 1", nullptr},
        {"extended segment address of three bytes",
         lines({record(2, 0, {0, 1, 2}), data_0, end_record}),
         "malformed address record at line 1", nullptr},
        {"record type 06", lines({data_0, record(6, 0, {}), end_record}),
         "unknown record type at line 2", nullptr},
        {"byte count one short", lines({":0300000001020304F3", end_record}),
         "byte count does not match the record's length at line 1", nullptr},
        {"a blank before a record", lines({" " + data_0, end_record}), "not a record at line 1",
         nullptr},
        {"a blank after a record", lines({data_0 + " ", end_record}),
         "record too short or odd length at line 1", nullptr},
        {"one digit too many", lines({data_0 + "0", end_record}),
         "record too short or odd length at line 1", nullptr},
    };
    std::vector<image_case> images;
    for (const auto& c : cases) {
        // The check's own verdict is compared first, so a changed message shows even where the
        // readers agree.
        EXPECT_EQ(verdict_of_check(c.image), c.verdict) << c.name;
        images.push_back({c.name, c.image, c.why});
    }
    // With true, a reason that no longer leads to disagreement fails the test as stale.
    expect_agreement(images, scratch_, true);
}

// Images as tools write them (16-byte records across 64 KiB blocks; records
// of every length; segment addressing), each mutated in every way a few times
// over, held against both readers.
TEST_F(hex_readers_test, generated_and_mutated_images)
{
    // A fixed seed gives the same images on every run, so a failing case can be seen again.
    std::mt19937 random(20261213);
    struct {
        const char* name;
        // The first tool writes 300 records of 16 bytes from 0xF000; after 256 of them it reaches
        // 0x10000 and writes a second linear address record. The segment tool's 32-byte records
        // fill segment 0 exactly after 16 records.
        unsigned long start;
        unsigned count;
        unsigned size;
        bool segments;
    } tools[] = {
        {"16-byte records over 64 KiB blocks", 0xF000, 300, 16, false},
        {"records of every length", 0x1FF00, 60, 0, false},
        {"segment addresses", 0xFE00, 40, 32, true},
    };
    std::vector<image_case> cases;
    for (const auto& tool : tools) {
        for (const mutation& m : mutations) {
            for (int round = 0; round < 4; ++round) {
                // Records are generated anew each round, so the four rounds of a mutation damage
                // four different images: 3 tools × 14 mutations × 4 rounds give 168 cases.
                std::vector<std::string> records =
                    tool_records(random, tool.start, tool.count, tool.size, tool.segments);
                cases.push_back({std::string(tool.name) + ", " + m.name, m.make(random, records),
                                 m.why});
            }
        }
    }
    // With false, a mutation that happens to leave the readers agreeing does not fail on its
    // reason.
    expect_agreement(cases, scratch_, false);
}
