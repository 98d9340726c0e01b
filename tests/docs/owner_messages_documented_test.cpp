// The program's messages as the owners' pages quote them (doc/owner.md, the
// manual page, the Windows archive's README.txt): each quotation is looked
// for in its page, and the pieces of it that the program prints word for
// word are looked for among the program's own message texts (the string
// literals of src/, adjacent ones joined). A message reworded on one side
// only fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "program_run.h"

static const std::string source_dir = std::string(VELLOR_TESTS_DIR) + "/..";

// Every run of spaces, tabs and line ends becomes one space, so text wrapped differently still
// compares equal.
static std::string one_line(const std::string& text)
{
    return std::regex_replace(text, std::regex("\\s+"), " ");
}

// Every run of adjacent string literals in the program's sources, joined and
// unescaped, as one line each.
static std::vector<std::string> program_texts()
{
    std::vector<std::string> texts;
    // One string literal is a quote, then characters other than a quote, a backslash or a line
    // end, or backslash escapes, then a closing quote. The pattern takes a literal followed by any
    // further literals separated only by whitespace, so "ab" "cd" is one run.
    std::regex literals("\"(?:[^\"\\\\\\n]|\\\\.)*\"(?:\\s*\"(?:[^\"\\\\\\n]|\\\\.)*\")*");
    // Captures the contents of a single literal, without its quotes.
    std::regex literal("\"((?:[^\"\\\\\\n]|\\\\.)*)\"");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source_dir + "/src")) {
        if (entry.path().extension() != ".cpp")
            continue;
        std::string source = read_file(entry.path());
        for (std::sregex_iterator run(source.begin(), source.end(), literals), end; run != end;
             ++run) {
            std::string joined, text = run->str();
            // The outer loop's default-constructed end iterator ends this loop too.
            for (std::sregex_iterator part(text.begin(), text.end(), literal); part != end; ++part)
                joined += (*part)[1];
            // Only three escapes are turned back: \n, \" and \\; any other escape stays as
            // written.
            joined = std::regex_replace(joined, std::regex("\\\\n"), "\n");
            joined = std::regex_replace(joined, std::regex("\\\\\""), "\"");
            joined = std::regex_replace(joined, std::regex("\\\\\\\\"), "\\");
            // one_line turns the line ends into spaces, so a message printed over several lines
            // matches a quotation wrapped otherwise.
            texts.push_back(one_line(joined));
        }
    }
    return texts;
}

// Each entry names a page relative to the source root and the text that page must contain. The
// printed pieces are substrings of that text, and each must also occur in some program text. The
// pieces leave out what the program fills in at run time, such as a file name or the serial number
// 06123456.
struct quoted_message {
    const char* page;
    const char* quotation;               // as the page has it, however wrapped
    std::vector<const char*> printed;    // its pieces the program prints word for word
};

// For example, the first quotation is printed as the fixed text "fw_update could not be started ("
// followed by a reason. "not found on the PATH" is one of those reasons, so it is listed as a
// second piece.
static const quoted_message quoted_messages[] = {
    {"doc/owner.md", "\"fw_update could not be started (not found on the PATH)\"",
     {"fw_update could not be started (", "not found on the PATH"}},
    {"doc/owner.md",
     "its interpreter is missing: the #! line names /bin/sh followed by a carriage return (a "
     "line end saved on Windows)",
     {"its interpreter is missing: the #! line names ",
      " followed by a carriage return (a line end saved on Windows)"}},
    {"doc/owner.md", "(/opt/vellor/fw_update: its interpreter /usr/bin/python4 is missing)",
     {": its interpreter ", " is missing"}},
    {"doc/owner.md", "(…: its loader /lib/ld-linux-aarch64.so.1 is missing)",
     {": its loader ", " is missing"}},
    {"doc/owner.md", "(…: built for another machine (aarch64; this one is x86_64))",
     {": built for another machine (", "; this one is "}},
    {"doc/owner.md", "(…: not executable: Permission denied)", {": not executable: "}},
    {"doc/owner.md",
     "\"The firmware update FAILED: vellor_n.hex is open for writing in another program and "
     "could have been changed while fw_update ran, so fw_update was not started. …\"",
     {"The firmware update FAILED: ",
      " is open for writing in another program and could have been changed while fw_update "
      "ran, so fw_update was not started."}},
    {"doc/owner.md", "\"… can't be kept from being changed while fw_update ran (REASON) …\"",
     {" can't be kept from being changed while fw_update ran ("}},
    {"doc/owner.md", "\"The firmware update FAILED: vellor_n.hex was replaced or changed while fw_update ran, …\"",
     {"The firmware update FAILED: ", "was replaced or changed while fw_update ran"}},
    {"doc/owner.md",
     "\"The Vellor stays in bootloader mode. Run vellor_update again: it will not find the "
     "Vellor on USB and will ask \"Do you set the bootloader mode?\"; answer Yes, then type its "
     "serial number 06123456.\"",
     {"The Vellor stays in bootloader mode. Run vellor_update again: it will not find the "
      "Vellor on USB and will ask \"Do you set the bootloader mode?\"; answer Yes, then type "
      "its serial number "}},
    {"doc/vellor_update.1.scd",
     "*The firmware update FAILED: vellor_n.hex is open for writing in another program and "
     "could have been changed while fw_update ran, so fw_update was not started. ...*",
     {" is open for writing in another program and could have been changed while fw_update "
      "ran, so fw_update was not started."}},
    {"contrib/windows/README.txt",
     "\"The firmware update FAILED: vellor_n.hex is open for writing in another program and "
     "could have been changed while fw_update ran, so fw_update was not started.\"",
     {"The firmware update FAILED: ",
      " is open for writing in another program and could have been changed while fw_update "
      "ran, so fw_update was not started."}},
    {"contrib/windows/README.txt", "\"could not be started\"", {"could not be started"}},
    {"contrib/windows/README.txt", "\"Another vellor_update run is using this folder\"",
     {"Another vellor_update run is using this folder"}},
    {"contrib/windows/README.txt", "\"Press Enter to close this window.\"",
     {"Press Enter to close this window."}},
    {"contrib/windows/README.txt", "\"The Vellor was found but can't be opened\"",
     {"The Vellor was found but can't be opened"}},
    {"contrib/windows/README.txt", "\"Another program is using the adapter\"",
     {"Another program is using the adapter"}},
    {"contrib/windows/README.txt", "\"Do you set the bootloader mode?\"",
     {"Do you set the bootloader mode?"}},
    {"contrib/windows/README.txt", "\"Are you sure for update?\"", {"Are you sure for update?"}},
    {"contrib/windows/README.txt", "\"Serial Number :  06123456\"", {"Serial Number :  "}},
    {"contrib/windows/README.txt", "\"Please push the reset switch!\"",
     {"Please push the reset switch!"}},
    {"contrib/windows/README.txt",
     "\"Not found the Vellor or not bootloader mode\" \"Please set the bootloader mode and retry!\"",
     {"Not found the Vellor or not bootloader mode", "Please set the bootloader mode and retry!"}},
    {"contrib/windows/README.txt", "\"Wrong serial number!\"", {"Wrong serial number!"}},
    {"contrib/windows/README.txt",
     "\"The update server has closed the connection. Please run the update again!\"",
     {"The update server has closed the connection. Please run the update again!"}},
    {"contrib/windows/README.txt", "\"vellor_n.hex is damaged: ... at line N; nothing was flashed\"",
     {" is damaged: ", " at line ", "; nothing was flashed"}},
};

TEST(owner_messages_documented, every_quotation_is_in_its_page_and_in_the_program)
{
    std::vector<std::string> texts = program_texts();
    // With no literals read, every piece would fail, which would hide the real cause.
    ASSERT_FALSE(texts.empty()) << "no string literals read from src/";
    for (const quoted_message& m : quoted_messages) {
        // The page is read from the source root and flattened like the quotation, so a rewrapped
        // page still matches.
        std::string page = one_line(read_file(source_dir + "/" + m.page));
        std::string quotation = one_line(m.quotation);
        // First, the page must still quote the message in full.
        EXPECT_NE(page.find(quotation), std::string::npos)
            << m.page << " no longer quotes: " << quotation;
        for (const char* piece : m.printed) {
            // A piece must lie inside its own quotation, so the table cannot vouch for text the
            // page never quotes.
            EXPECT_NE(quotation.find(one_line(piece)), std::string::npos)
                << "\"" << piece << "\" is no piece of the quotation " << quotation;
            bool printed = false;
            // A piece must fall within one run of adjacent literals. A piece split across two
            // separate literals, or across a literal and a value filled in at run time, is not
            // found.
            for (const std::string& text : texts)
                printed = printed || text.find(one_line(piece)) != std::string::npos;
            EXPECT_TRUE(printed) << m.page << " quotes \"" << piece
                                 << "\", which the program never prints";
        }
    }
}
