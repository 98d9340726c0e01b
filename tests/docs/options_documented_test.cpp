// The update server's options as its --help prints them, against its manual
// page and the operators' page (doc/server.md): an option added, renamed or
// dropped on one side only fails here.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "program_run.h"

static const std::string source_dir = std::string(VELLOR_TESTS_DIR) + "/..";

// Group 1 of every match is kept, and an option stated twice collapses into one entry of the set.
static std::set<std::string> long_options_in(const std::string& text, const std::regex& pattern)
{
    std::set<std::string> options;
    for (std::sregex_iterator match(text.begin(), text.end(), pattern), end; match != end; ++match)
        options.insert((*match)[1]);
    return options;
}

static std::set<std::string> options_of_help()
{
    program_call call;
    call.arguments = {VELLOR_SERVER_BINARY, "--help"};
    program_result result = run_program(call);
    EXPECT_EQ(result.exit_code(), 0) << result.errors;
    // Any long option anywhere in the help output counts, including one named in prose.
    return long_options_in(result.output, std::regex("(--[a-z][a-z0-9-]*)"));
}

// The options the manual page describes: its definition lines, "*--name* ...".
static std::set<std::string> options_of_manual_page()
{
    std::string page = read_file(source_dir + "/update_server/vellor_update_server.8.scd");
    EXPECT_FALSE(page.empty());
    // Matches a definition at the start of a line, with an optional short form first: "*-p*,
    // *--port* NUM" gives --port.
    return long_options_in(page, std::regex("(?:^|\\n)(?:\\*-[a-z]\\*, )?\\*(--[a-z][a-z0-9-]*)\\*"));
}

TEST(options_documented, every_option_of_the_help_is_in_the_manual_page_and_back)
{
    std::set<std::string> help = options_of_help();
    // If --port is missing, the help output was not read at all, so the comparisons below would
    // prove nothing.
    ASSERT_TRUE(help.count("--port")) << "no options read from --help";
    std::set<std::string> page = options_of_manual_page();
    for (const std::string& option : help)
        EXPECT_TRUE(page.count(option)) << option << " is missing from update_server/vellor_update_server.8.scd";
    // The check runs both ways, so an option documented but dropped from the program also fails.
    for (const std::string& option : page)
        EXPECT_TRUE(help.count(option)) << option << " is in the manual page but not in --help";
}

TEST(options_documented, every_option_of_the_help_is_in_the_operators_page)
{
    std::string readme = read_file(source_dir + "/doc/server.md");
    // Only options in backquotes count in the operators' page.
    std::set<std::string> mentioned = long_options_in(readme, std::regex("`(--[a-z][a-z0-9-]*)"));
    for (const std::string& option : options_of_help()) {
        // --help itself need not be listed there.
        if (option == "--help")
            continue;
        EXPECT_TRUE(mentioned.count(option)) << option << " is missing from doc/server.md";
    }
}
