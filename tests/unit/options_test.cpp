/*
 * Feeds argument lists, with a program name put in front, to `read_options`. It checks the trace
 * flag, the port and any warning printed on stdout for each case, the kept port bits, and which
 * run request (update, usage or version) a command line asks for.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "run/options.h"

struct options_case {
    // `printed` is the exact text expected on stdout; an empty string means nothing is printed.
    std::vector<const char*> arguments;  // without the program's name
    bool trace_enabled;
    long long server_port;
    const char* printed;
};

// Lets gtest name a failing parameter by its arguments instead of by its raw bytes.
void PrintTo(const options_case& c, std::ostream* out)
{
    *out << "arguments:";
    for (const char* argument : c.arguments)
        *out << " '" << argument << "'";
}

class read_options_test : public ::testing::TestWithParam<options_case> {};

TEST_P(read_options_test, reads_trace_flag_and_port)
{
    const options_case& c = GetParam();
    std::vector<const char*> argv{"vellor_update"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    // The port warning goes to stdout, so stdout is captured around the call.
    testing::internal::CaptureStdout();
    run_options options = read_options(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(options.trace_enabled, c.trace_enabled);
    EXPECT_EQ(options.server_port, c.server_port);
}

// The cases show how options are read. An argument beginning with -p takes the next argument as
// the port, read like atol with saturation, so "abc" or "-d" there give 0 and that "-d" does not
// set trace. A -p with nothing after it keeps 888 and warns. Any argument beginning with -d sets
// trace, and the last -p wins. Upper-case -P and -D, and stray words, are ignored.
INSTANTIATE_TEST_SUITE_P(
    command_lines, read_options_test,
    ::testing::Values(
        options_case{{}, false, 888, ""},
        options_case{{"-p", "2000"}, false, 2000, ""},
        options_case{{"-p"}, false, 888, "iligal port number. Assumed 888\n"},
        options_case{{"-d", "-p"}, true, 888, "iligal port number. Assumed 888\n"},
        options_case{{"-p", "abc"}, false, 0, ""},
        options_case{{"-p", "-d"}, false, 0, ""},
        options_case{{"-dump"}, true, 888, ""},
        options_case{{"-p1234"}, false, 888, "iligal port number. Assumed 888\n"},
        options_case{{"-p1234", "77"}, false, 77, ""},
        options_case{{"-p999", "--version"}, false, 0, ""},
        options_case{{"x", "-p", " +42z", "-debug", "y"}, true, 42, ""},
        options_case{{"-p", "1", "-p", "2"}, false, 2, ""},
        options_case{{"-P", "5", "-D"}, false, 888, ""},
        options_case{{"-p", "99999999999999999999999"}, false, 9223372036854775807LL, ""}));

TEST(server_port, only_the_low_16_bits_are_the_port)
{
    // 65546 is 65536 + 10. The full value is stored, and only its low 16 bits give 10.
    std::vector<const char*> argv{"vellor_update", "-p", "65546"};
    run_options options = read_options(3, argv.data());
    EXPECT_EQ(options.server_port & 0xFFFF, 10);
}

// Usage and version only as whole arguments, and never a port value; the
// first of them counts. Everything else on the line still reads as before.
TEST(run_request, usage_and_version_are_whole_arguments)
{
    struct {
        std::vector<const char*> arguments;
        // In "-p999 --version", "--version" is used up as the port value, so the request stays an
        // update.
        run_request request;
    } cases[] = {
        {{"-h"}, run_request::usage},
        {{"--help"}, run_request::usage},
        {{"-?"}, run_request::usage},
        {{"/?"}, run_request::usage},
        {{"--version"}, run_request::version},
        {{"-d", "x", "--version", "-h"}, run_request::version},
        {{"-p", "--help"}, run_request::update},
        // Any argument beginning with -p takes the next one as the port.
        {{"-p999", "--version"}, run_request::update},
        {{"-help"}, run_request::update},
        {{"--helpme"}, run_request::update},
        {{"-h1"}, run_request::update},
        {{"--Version"}, run_request::update},
        {{"/h"}, run_request::update},
        {{}, run_request::update},
    };
    for (auto& c : cases) {
        std::vector<const char*> argv{"vellor_update"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        run_options options = read_options(static_cast<int>(argv.size()), argv.data());
        // The first argument is printed when a case fails.
        EXPECT_EQ(options.request, c.request) << (c.arguments.empty() ? "" : c.arguments[0]);
    }
}
