// vellor_update_server --check-images: a folder judged before going live, file
// by file, as the server judges each file when an owner asks for it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hex_image.h"
#include "image_store_waits.h"
#include "metrics_scrape.h"
#include "program_run.h"
#include "server_process.h"

namespace {

// One entry of the folder built for the first test: the file name, how its entry is made at the
// given path, and the text its report line must start with. A verdict that begins with "ignored:"
// counts as ignored rather than refused.
struct folder_case {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* verdict;  // what the report says about it; nullptr: served
};

// The content that every file expected to be served is given.
const std::string intact = ":0400000001020304F2\n:00000001FF\n";

// Of the 17 cases, three have no verdict and are served, and five are ignored for their names.
// 06000010.hex.original has an empty maker because making 06000010.hex also creates it.
std::vector<folder_case> folder_cases()
{
    return {
        {"06000001.hex", [](const std::string& p) { write_file(p, intact); }, nullptr},
        {"07999999.hex", [](const std::string& p) { write_file(p, make_hex_image(20)); }, nullptr},
        {"06000002.hex", [](const std::string& p) { write_file(p, ":0400000001020304F2\n:0100000001FF\n:00000001FF\n"); },
         "damaged at line 2: "},
        {"06000003.hex", [](const std::string& p) { write_file(p, ":0400000001020304F2\n"); },
         "damaged at line "},
        // One that the usual readers would place at different addresses.
        {"06000011.hex",
         [](const std::string& p) {
             write_file(p, ":020000021000EC\n:020000040001F9\n:0400000001020304F2\n:00000001FF\n");
         },
         "damaged at line 3: data record under both a segment and a linear address"},
        {"06000004.hex", [](const std::string& p) { write_file(p, std::string(3000, 'x')); },
         "too large: 3000 bytes, above --max-image-size 2048"},
        {"06000005.hex", [](const std::string& p) { mkdir(p.c_str(), 0755); }, "not a regular file"},
        {"06000006.hex", [](const std::string& p) { mkfifo(p.c_str(), 0644); }, "not a regular file"},
        {"06000007.hex", [](const std::string& p) { symlink("/etc/hostname", p.c_str()); },
         "a link leading out of the images folder"},
        {"06000008.hex", [](const std::string& p) { symlink("07999999.hex", p.c_str()); }, nullptr},
        {"06000010.hex",
         [](const std::string& p) {
             // The second name is a hard link to the first, so the served name has a link count of
             // 2. Its other name gets its own case and is reported as ignored.
             write_file(p + ".original", intact);
             link((p + ".original").c_str(), p.c_str());
         },
         "has 2 hard links"},
        {"06000010.hex.original", [](const std::string&) {}, "ignored: not named <serial number>.hex"},
        {"06000009.hex",
         [](const std::string& p) {
             write_file(p, intact);
             // Mode 0 stops only a reader that is not root, which is why the check runs as nobody
             // when the test is root.
             chmod(p.c_str(), 0);
         },
         "unreadable (Permission denied)"},
        {"0600001.hex", [](const std::string& p) { write_file(p, intact); }, "ignored: not named <serial number>.hex"},
        {"08000001.hex", [](const std::string& p) { write_file(p, intact); }, "ignored: not named <serial number>.hex"},
        {"06000001.HEX", [](const std::string& p) { write_file(p, intact); }, "ignored: not named <serial number>.hex"},
        {".06000001.hex.new", [](const std::string& p) { write_file(p, intact); }, "ignored: not named <serial number>.hex"},
    };
}

// A folder anyone may read, so that the check can run as nobody: root reads
// files whatever their permissions.
struct open_folder {
    // The scratch member is built before this body runs, so the chmod acts on an existing
    // directory and lets nobody list it and reach its files.
    open_folder() { chmod(scratch.path.c_str(), 0755); }
    scratch_directory scratch;
};

// As root, setpriv drops to nobody and nogroup and clears the supplementary groups. Otherwise the
// server runs as the current user, for whom mode 0 already denies reading.
program_result check_as_nobody(const std::string& folder, std::vector<std::string> options = {})
{
    program_call call;
    if (geteuid() == 0)
        call.arguments = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    call.arguments.push_back(VELLOR_SERVER_BINARY);
    call.arguments.insert(call.arguments.end(), options.begin(), options.end());
    // The options come first, and --check-images and the folder always come last.
    call.arguments.insert(call.arguments.end(), {"--check-images", folder});
    return run_program(call);
}

}  // namespace

TEST(check_images, names_each_file_that_would_not_be_served_and_why)
{
    open_folder folder;
    std::vector<folder_case> cases = folder_cases();
    for (const folder_case& c : cases)
        c.make(folder.scratch.file(c.name));
    // The 2048-byte limit is what makes the 3000-byte case "too large".
    program_result result = check_as_nobody(folder.scratch.path, {"--max-image-size", "2048"});
    // Exit 1 because at least one file is not served.
    EXPECT_EQ(result.exit_code(), 1) << result.output << result.errors;
    int refused = 0;
    for (const folder_case& c : cases) {
        // The full path plus ": " keeps 06000010.hex from matching the report line of
        // 06000010.hex.original.
        std::string prefix = folder.scratch.file(c.name) + ": ";
        size_t at = result.output.find(prefix);
        // A served file must have no report line at all.
        if (!c.verdict) {
            EXPECT_EQ(at, std::string::npos) << c.name << " is reported:\n" << result.output;
            continue;
        }
        // 8 is the length of "ignored:", and the comparison's result (0 or 1) is added to the
        // count.
        refused += std::string(c.verdict).compare(0, 8, "ignored:") != 0;
        ASSERT_NE(at, std::string::npos) << c.name << " is not reported:\n" << result.output;
        // If no newline follows, the count is larger than the rest of the text and substr stops at
        // the end.
        std::string line = result.output.substr(at + prefix.size(),
                                                result.output.find('\n', at) - at - prefix.size());
        // The verdict only has to start the line, so "damaged at line " accepts any line number.
        EXPECT_EQ(line.find(c.verdict), 0u) << c.name << ": " << line;
    }
    // This must equal the number of "ignored:" verdicts in folder_cases.
    const int ignored = 5;  // the names above that no request can ask for
    // With 17 cases and 9 refused, the expected line is "<folder>: 17 files: 3 served, 9 not
    // served, 5 ignored".
    std::string summary = folder.scratch.path + ": " + std::to_string(cases.size()) + " files: " +
                          std::to_string(cases.size() - refused - ignored) + " served, " +
                          std::to_string(refused) + " not served, " + std::to_string(ignored) +
                          " ignored\n";
    EXPECT_NE(result.output.find(summary), std::string::npos) << result.output;
}

TEST(check_images, a_folder_fit_to_serve_passes_and_an_unreadable_one_fails)
{
    open_folder folder;
    write_file(folder.scratch.file("06000001.hex"), intact);
    write_file(folder.scratch.file("07000002.hex"), make_hex_image(300));
    program_result clean = check_as_nobody(folder.scratch.path);
    EXPECT_EQ(clean.exit_code(), 0) << clean.output << clean.errors;
    // The whole output must be this one line, and with nothing ignored the ", N ignored" part is
    // left out.
    EXPECT_EQ(clean.output, folder.scratch.path + ": 2 files: 2 served, 0 not served\n");

    // A folder that does not exist fails the check with exit 1.
    program_result missing = check_as_nobody(folder.scratch.file("none"));
    EXPECT_EQ(missing.exit_code(), 1);
    EXPECT_NE(missing.output.find("images folder unreadable (No such file or directory)"),
              std::string::npos)
        << missing.output;
}

// What can't be an image (a README, the temporary name an image is written
// under before its rename) is listed, but fails nothing.
TEST(check_images, names_that_cant_be_images_are_listed_as_ignored_without_failing)
{
    open_folder folder;
    write_file(folder.scratch.file("06000001.hex"), intact);
    write_file(folder.scratch.file("README"), "images of the adapters\n");
    write_file(folder.scratch.file(".06100001.hex.new"), intact);
    program_result result = check_as_nobody(folder.scratch.path);
    // Ignored names alone do not make the exit status nonzero.
    EXPECT_EQ(result.exit_code(), 0) << result.output << result.errors;
    for (const char* name : {"README", ".06100001.hex.new"})
        EXPECT_NE(result.output.find(folder.scratch.file(name) + ": ignored: not named"),
                  std::string::npos)
            << result.output;
    // The summary has 3 files: the image is served, and README and the temporary name are ignored.
    EXPECT_NE(result.output.find(folder.scratch.path + ": 3 files: 1 served, 0 not served, 2 ignored\n"),
              std::string::npos)
        << result.output;
}

TEST(check_images, the_server_logs_the_summary_once_at_start)
{
    open_folder folder;
    write_file(folder.scratch.file("06000001.hex"), intact);
    write_file(folder.scratch.file("06000002.hex"), "damaged\n");
    server_process server(VELLOR_SERVER_BINARY, folder.scratch.path, with_settle_time());
    // The server's start line adds the "images folder " prefix and a pointer to --check-images.
    const std::string summary = "images folder " + folder.scratch.path +
                                ": 2 files: 1 served, 1 not served (--check-images lists them)";
    // The folder is read beside serving; its line follows soon after the start.
    logged_soon(server, summary);
    std::string log = server.log();
    EXPECT_NE(log.find(summary), std::string::npos) << log;
    // The first and last matches are at the same place only if the summary is logged exactly once.
    EXPECT_EQ(log.find(summary), log.rfind(summary)) << log;
}

// An image the server can't read: the start's line and the metrics count it
// as not served, as --check-images does.
TEST(check_images, the_metrics_count_an_unreadable_image_as_the_check_does)
{
    // Running the server as a different user requires root.
    if (geteuid() != 0)
        GTEST_SKIP() << "the server runs as nobody, which needs root to start it so";
    open_folder folder;
    write_file(folder.scratch.file("06000001.hex"), intact);
    write_file(folder.scratch.file("06000002.hex"), intact);
    chmod(folder.scratch.file("06000002.hex").c_str(), 0);
    write_file(folder.scratch.file("06000003.hex"), "damaged\n");
    // The check's count is taken first, so the server's own count can be compared with it.
    program_result check = check_as_nobody(folder.scratch.path);
    EXPECT_NE(check.output.find(": 3 files: 1 served, 2 not served"), std::string::npos)
        << check.output;
    scratch_directory programs;
    // server_process takes a program path, so this script stands in for the server: it drops to
    // nobody and passes every argument on through "$@".
    std::string as_nobody = programs.file("as-nobody");
    write_file(as_nobody, std::string("#!/bin/sh\nexec /usr/bin/setpriv --reuid=nobody "
                                      "--regid=nogroup --clear-groups ") +
                              VELLOR_SERVER_BINARY + " \"$@\"\n");
    chmod(as_nobody.c_str(), 0755);
    // Port 0 lets the system choose a free port, which metrics_port then reads from the server.
    server_process server(as_nobody, folder.scratch.path,
                          with_settle_time({"--metrics-listen", "127.0.0.1:0"}));
    EXPECT_TRUE(logged_soon(server, ": 3 files: 1 served, 2 not served")) << server.log();
    int port = metrics_port(server);
    ASSERT_NE(port, 0) << server.log();
    // The scraping repeats until the two counts add up to all 3 files, so no sample is read before
    // the folder has been judged.
    std::string text = scrape_until(port, [](const std::string& text) {
        return sample(text, "vellor_update_server_images_served") +
                   sample(text, "vellor_update_server_images_not_served") >=
               3;
    });
    EXPECT_EQ(sample(text, "vellor_update_server_images_served"), 1) << text;
    EXPECT_EQ(sample(text, "vellor_update_server_images_not_served"), 2) << text;
}

// --version prints the program name and VELLOR_PROJECT_VERSION, then exits with 0.
TEST(server_version, prints_the_project_version)
{
    program_call call;
    call.arguments = {VELLOR_SERVER_BINARY, "--version"};
    program_result result = run_program(call);
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.output, std::string("vellor_update_server ") + VELLOR_PROJECT_VERSION + "\n");
}
