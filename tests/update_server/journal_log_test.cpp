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

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "program_run.h"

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
    for (int i = 0; i < 500 && read_file(log_path).find("images folder") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
