// The numbers an owner reads about vellor_update (its time-outs, the caps on a
// download, the default port, the exit statuses), taken from the program's own
// constants and looked for in every page that states them: the owners' page,
// the manual page, the Windows archive's README.txt, the contributors' page and
// the program's own --help. A number changed on one side only
// fails here, and so does a sentence reworded so that the number can no
// longer be found: then the phrase below follows the new wording.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "program_run.h"
#include "run/options.h"
#include "run/update_run.h"
#include "server/server_link.h"

static const std::string source_dir = std::string(VELLOR_TESTS_DIR) + "/..";

static const std::string help_page = "vellor_update --help";

// The page as one line: runs of spaces, tabs and line ends become one space,
// so that a phrase matches however the page is wrapped.
static std::string page_text(const std::string& page)
{
    std::string text;
    if (page == help_page) {
        program_call call;
        call.arguments = {VELLOR_UPDATE_BINARY, "--help"};
        text = run_program(call).output;
    } else {
        text = read_file(source_dir + "/" + page);
    }
    EXPECT_FALSE(text.empty()) << page << " is missing or empty";
    return std::regex_replace(text, std::regex("\\s+"), " ");
}

struct stated_number {
    const char* what;
    const char* page;    // from the source tree's root
    const char* phrase;  // a regular expression whose first group is the number
    long long unit;      // what one of the stated number is in the program's own unit
    long long value;     // the program's constant
};

constexpr long long second_ms = 1000;
constexpr long long minute_ms = 60 * second_ms;
constexpr long long mebibyte = 1024 * 1024;

static const stated_number stated_numbers[] = {
    {"connect time-out", "doc/owner.md", "Each connection attempt may take (\\d+) s\\b", second_ms,
     connect_timeout_ms},
    {"connect time-out", "doc/vellor_update.1.scd", "Each connection attempt may take (\\d+) s\\b",
     second_ms, connect_timeout_ms},
    {"connect time-out", "contrib/windows/README.txt", "did not answer within (\\d+) seconds",
     second_ms, connect_timeout_ms},
    {"connect time-out", "doc/contributing.md", "the connection attempt is bounded to (\\d+) s\\b",
     second_ms, connect_timeout_ms},
    {"connect time-out", "doc/owner.md", "no answer within (\\d+) s\\b", second_ms,
     connect_timeout_ms},
    {"connect time-out", "doc/vellor_update.1.scd", "no answer within (\\d+) s\\b", second_ms,
     connect_timeout_ms},
    {"connect time-out", "contrib/windows/README.txt", "no answer within (\\d+) s\\b", second_ms,
     connect_timeout_ms},
    {"receive time-out", "doc/owner.md", "the server may stay silent for (\\d+) s\\b", second_ms,
     receive_timeout_ms},
    {"receive time-out", "doc/vellor_update.1.scd", "the server may stay silent for (\\d+) s\\b",
     second_ms, receive_timeout_ms},
    {"silence allowed within a download", "doc/owner.md", "sent nothing for (\\d+) s\\b",
     second_ms, standard_download_limits.silence_ms},
    {"silence allowed within a download", "doc/vellor_update.1.scd",
     "sent nothing for (\\d+) s\\b", second_ms, standard_download_limits.silence_ms},
    {"silence allowed within a download", "contrib/windows/README.txt",
     "sent nothing for (\\d+) s\\b", second_ms, standard_download_limits.silence_ms},
    {"silence allowed within a download", "doc/owner.md",
     "the server may stay silent for (\\d+) s\\b", second_ms,
     standard_download_limits.silence_ms},
    {"whole download's time", "doc/owner.md", "A whole download may take at most (\\d+) minutes",
     minute_ms, standard_download_limits.whole_ms},
    {"whole download's time", "doc/vellor_update.1.scd",
     "A whole download may take at most (\\d+) minutes", minute_ms,
     standard_download_limits.whole_ms},
    {"image size cap", "doc/owner.md", "bring at most (\\d+) MiB", mebibyte,
     standard_download_limits.image_bytes},
    {"image size cap", "doc/vellor_update.1.scd", "bring at most (\\d+) MiB", mebibyte,
     standard_download_limits.image_bytes},
    {"default port", "doc/owner.md", "TCP port, default (\\d+)", 1, default_server_port},
    {"default port", "doc/vellor_update.1.scd", "TCP port, default (\\d+)", 1, default_server_port},
    {"default port", "doc/owner.md", "iligal port number\\. Assumed (\\d+)", 1, default_server_port},
    {"default port", "doc/vellor_update.1.scd", "iligal port number\\. Assumed (\\d+)", 1,
     default_server_port},
    {"default port", "contrib/windows/README.txt", "the update server's port \\(default (\\d+)\\)",
     1, default_server_port},
    {"default port", "contrib/windows/README.txt", "TCP port (\\d+) unless you were told", 1,
     default_server_port},
    {"default port", help_page.c_str(), "TCP port \\(default (\\d+)\\)", 1, default_server_port},

    {"exit status: flashed", "doc/owner.md", "\\| (\\d+) \\| the checked image was handed to the flasher",
     1, run_flashed},
    {"exit status: flashed", "doc/vellor_update.1.scd",
     "\\*(\\d+)\\* The checked image was handed to the flasher", 1, run_flashed},
    {"exit status: flashed", "contrib/windows/README.txt", "(\\d+) the update succeeded", 1,
     run_flashed},
    {"exit status: flashed", help_page.c_str(), "Exit status: (\\d+) the image was flashed", 1,
     run_flashed},
    {"exit status: ended", "doc/owner.md", "\\| (\\d+) \\| the run ended before anything was flashed",
     1, run_ended},
    {"exit status: ended", "doc/vellor_update.1.scd",
     "\\*(\\d+)\\* The run ended before anything was flashed", 1, run_ended},
    {"exit status: ended", "contrib/windows/README.txt",
     "(\\d+) the run ended before anything was flashed", 1, run_ended},
    {"exit status: ended", help_page.c_str(), "(\\d+) the run ended before flashing", 1, run_ended},
    {"exit status: flash failed", "doc/owner.md",
     "\\| (\\d+) \\| the flasher ran over the image and failed", 1, run_flash_failed},
    {"exit status: flash failed", "doc/vellor_update.1.scd",
     "\\*(\\d+)\\* The flasher ran over the image and failed", 1, run_flash_failed},
    {"exit status: flash failed", "contrib/windows/README.txt",
     "(\\d+) the flasher failed, or could not be started", 1, run_flash_failed},
    {"exit status: flash failed", help_page.c_str(), "(\\d+) the flasher failed", 1,
     run_flash_failed},
};

// Every place where the page states the number says what the program does.
TEST(owner_numbers_documented, every_page_states_the_programs_own_numbers)
{
    for (const stated_number& n : stated_numbers) {
        std::string text = page_text(n.page);
        std::regex phrase(n.phrase);
        int found = 0;
        for (std::sregex_iterator match(text.begin(), text.end(), phrase), end; match != end;
             ++match) {
            ++found;
            long long stated = std::stoll((*match)[1]) * n.unit;
            EXPECT_EQ(stated, n.value) << n.page << " says \"" << match->str() << "\" ("
                                       << n.what << "); the program has " << n.value;
        }
        EXPECT_GT(found, 0) << n.page << " no longer says /" << n.phrase << "/ (" << n.what
                            << "): state it again, or follow the new wording here";
    }
}

