// The server's log when systemd's journal takes its standard error: the
// journal stamps the time, so the line carries none, and each line starts
// with its priority ("<5>") for the journal to read. Anywhere else the lines
// start with the time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "program_run.h"
#include "server_process.h"
#include "update_requests.h"
#include "wait_until.h"

namespace {

// Runs the server with standard error into `log_path` and JOURNAL_STREAM as
// given (its dev:ino, or another file's), until it listens; then stops it.
std::string run_server_logging_to(const std::string& log_path, bool journal_names_it,
                                  const std::string& images)
{
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    struct stat info;
    fstat(fd, &info);
    unsigned long long inode = info.st_ino + (journal_names_it ? 0 : 1);
    std::string stream = std::to_string(info.st_dev) + ":" + std::to_string(inode);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 2);
        setenv("JOURNAL_STREAM", stream.c_str(), 1);
        execl(VELLOR_SERVER_BINARY, VELLOR_SERVER_BINARY, "--port", "0", "--bind", "127.0.0.1",
              "--images", images.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fd);
    EXPECT_TRUE(wait_until(
        [&] { return read_file(log_path).find("images folder") != std::string::npos; }));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return read_file(log_path);
}

}  // namespace

TEST(journal_log, priorities_instead_of_times_only_when_standard_error_is_the_journal)
{
    scratch_directory scratch;
    std::string images = scratch.file("images");
    mkdir(images.c_str(), 0755);
    write_file(images + "/06000001.hex", "damaged\n");

    std::string journal = run_server_logging_to(scratch.file("journal.log"), true, images);
    const char* journal_lines[] = {"<5>vellor_update_server " VELLOR_PROJECT_VERSION " listening on ",
                                   "<4>images folder ", "<5>signal 15 (SIGTERM): stopping", "<5>stopped"};
    for (const std::string start : journal_lines) {
        bool found = journal.compare(0, start.size(), start) == 0 ||
                     journal.find("\n" + start) != std::string::npos;
        EXPECT_TRUE(found) << start << " in:\n" << journal;
    }
    for (std::size_t at = 0; at < journal.size(); at = journal.find('\n', at) + 1)
        EXPECT_EQ(journal[at], '<') << journal.substr(at, journal.find('\n', at) - at);

    std::string plain = run_server_logging_to(scratch.file("plain.log"), false, images);
    EXPECT_EQ(plain.find('<'), std::string::npos) << plain;
    for (std::size_t at = 0; at < plain.size(); at = plain.find('\n', at) + 1)
        EXPECT_TRUE(plain.compare(at, 2, "20") == 0) << plain.substr(at, plain.find('\n', at) - at);
}

namespace {

// The server started with standard error into `log_path`, which
// JOURNAL_STREAM names; `arguments` follow the program (and setpriv's, to
// run it as nobody, whom file permissions stop).
pid_t start_logging_to_journal(const std::string& log_path, std::vector<std::string> arguments,
                               bool as_nobody = false)
{
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    struct stat info;
    fstat(fd, &info);
    std::string stream = "JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" +
                         std::to_string(info.st_ino);
    arguments.insert(arguments.begin(), VELLOR_SERVER_BINARY);
    if (as_nobody && geteuid() == 0)
        arguments.insert(arguments.begin(), {"/usr/bin/setpriv", "--reuid=nobody",
                                             "--regid=nogroup", "--clear-groups"});
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 2);
        exec_program(arguments, {stream});
    }
    close(fd);
    return pid;
}

// Waits (10 s at most) for a line of the log that starts with `start`.
bool log_has_line(const std::string& log_path, const std::string& start)
{
    return wait_until(
        [&] { return ("\n" + read_file(log_path)).find("\n" + start) != std::string::npos; });
}

int exit_status_of(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// A start that fails, for whatever reason, is an error for the journal.
TEST(journal_log, a_failed_start_is_logged_at_priority_error)
{
    scratch_directory scratch;
    struct failed_start {
        const char* why;
        std::vector<std::string> arguments;
        std::string line_start;
    };
    std::vector<failed_start> cases = {
        {"no images folder", {"--port", "0", "--images", scratch.file("missing")},
         "<3>vellor_update_server: "},
        {"an option out of range", {"--port", "99999"}, "<3>vellor_update_server: --port: "},
    };
    for (const failed_start& c : cases) {
        SCOPED_TRACE(c.why);
        std::string log = scratch.file("journal.log");
        pid_t pid = start_logging_to_journal(log, c.arguments);
        EXPECT_NE(exit_status_of(pid), 0);
        EXPECT_TRUE(log_has_line(log, c.line_start)) << read_file(log);
    }
}

// The server's own failures while it serves: an image it can't read, its
// images folder gone.
TEST(journal_log, the_servers_own_failures_while_serving_are_logged_at_priority_error)
{
    scratch_directory scratch;
    chmod(scratch.path.c_str(), 0755);
    std::string images = scratch.file("images");
    mkdir(images.c_str(), 0755);
    write_file(images + "/06000001.hex", ":00000001FF\n");
    chmod((images + "/06000001.hex").c_str(), 0600);
    std::string log = scratch.file("journal.log");
    pid_t pid = start_logging_to_journal(
        log, {"--port", "0", "--bind", "127.0.0.1", "--images", images}, true);
    ASSERT_TRUE(log_has_line(log, "<5>vellor_update_server ")) << read_file(log);
    std::string text = read_file(log);
    std::size_t at = text.find("listening on 127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << text;
    int port = std::stoi(text.substr(at + strlen("listening on 127.0.0.1:")));

    fetch_image(port, {update_request_for(" 06000001")});
    EXPECT_TRUE(log_has_line(log, "<3>127.0.0.1:")) << read_file(log);
    EXPECT_NE(read_file(log).find("serial 06000001: image unreadable"), std::string::npos)
        << read_file(log);

    rename(images.c_str(), scratch.file("moved").c_str());
    EXPECT_TRUE(log_has_line(log, "<3>images folder " + images + ": ")) << read_file(log);

    kill(pid, SIGTERM);
    EXPECT_EQ(exit_status_of(pid), 0);
}
