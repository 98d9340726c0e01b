/*
 * Runs a program in a child process with its three standard streams on pipes, and gathers what it
 * writes until both output pipes close or the time limit passes. The environment is this
 * process's, with the call's settings replacing entries of the same name. While the program runs,
 * the output so far is handed to the call's callbacks about every 20 ms, and one of them may
 * trigger an interrupt. Small file helpers and a self-removing scratch directory serve the tests
 * that use it.
 */
#include "program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

bool program_result::exited() const { return WIFEXITED(status); }
// A program ended by a signal has no exit code and reads as -1.
int program_result::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
bool program_result::killed_by(int signal) const
{
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

// The pointers point into the strings, so the vector must stay unchanged while they are used; the
// closing null is what exec expects.
static std::vector<char*> c_strings(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

void exec_program(std::vector<std::string> arguments, const std::vector<std::string>& settings)
{
    for (const std::string& setting : settings)
        putenv(strdup(setting.c_str()));
    std::vector<char*> argv = c_strings(arguments);
    // execv searches no PATH: arguments[0] must be a path.
    execv(argv[0], argv.data());
    _exit(127);
}

static void append_available(int fd, std::string& text, bool& open)
{
    char buffer[4096];
    ssize_t got = read(fd, buffer, sizeof buffer);
    // Zero at end of file and a failed read both mark the stream closed.
    if (got > 0)
        text.append(buffer, static_cast<size_t>(got));
    else
        open = false;
}

program_result run_program(const program_call& call)
{
    std::vector<std::string> arguments = call.arguments;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    for (const std::string& extra : call.environment) {
        // The name keeps its '=', so "LANG=C" replaces "LANG=..." but not "LANGUAGE=...".
        std::string name = extra.substr(0, extra.find('=') + 1);
        environment.erase(std::remove_if(environment.begin(), environment.end(),
                                         [&](const std::string& existing) {
                                             return existing.compare(0, name.size(), name) == 0;
                                         }),
                          environment.end());
        environment.push_back(extra);
    }
    int input[2], output[2], errors[2];
    if (pipe(input) != 0 || pipe(output) != 0 || pipe(errors) != 0)
        abort();
    pid_t child = fork();
    if (child == 0) {
        dup2(input[0], 0);
        dup2(output[1], 1);
        dup2(errors[1], 2);
        if (call.close_output)
            close(1);
        // The program starts with nothing open but its standard streams, as
        // from a console: whatever its commands inherit, it opened itself.
        close_range(3, ~0U, 0);
        // A group of its own, so that an interrupt reaches the program and
        // whatever it started, as a Ctrl-C at the console does.
        setpgid(0, 0);
        // The parent ignores SIGPIPE below, and an ignored signal stays ignored across exec; the
        // defaults give the program a console's behaviour.
        signal(SIGINT, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        if (!call.directory.empty() && chdir(call.directory.c_str()) != 0)
            _exit(126);
        std::vector<char*> argv = c_strings(arguments);
        std::vector<char*> envp = c_strings(environment);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // With the child's ends closed here, the reads see an end once the program and everything it
    // started have closed theirs.
    close(input[0]);
    close(output[1]);
    close(errors[1]);
    // A write to a program that has already ended then fails instead of ending the test run.
    signal(SIGPIPE, SIG_IGN);
    if (!call.input.empty() && write(input[1], call.input.data(), call.input.size()) < 0) {
        // the program may have ended before reading; its output tells
    }
    // Closing gives the program its end of input after the typed text.
    if (!call.keep_input_open)
        close(input[1]);

    program_result result;
    bool output_open = true, errors_open = true, interrupted = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(call.time_limit_seconds);
    while (output_open || errors_open) {
        // An entry with descriptor -1 is skipped by poll, so a closed stream is no longer watched.
        pollfd fds[2] = {{output_open ? output[0] : -1, POLLIN, 0},
                         {errors_open ? errors[0] : -1, POLLIN, 0}};
        // The short timeout lets the callbacks and the deadline be checked even while the program
        // is silent.
        poll(fds, 2, 20);
        if (fds[0].revents)
            append_available(output[0], result.output, output_open);
        if (fds[1].revents)
            append_available(errors[0], result.errors, errors_open);
        if (call.interrupt_when && !interrupted && call.interrupt_when(result.output)) {
            // A negative pid reaches the whole process group the child made with setpgid.
            kill(call.signal_program_only ? child : -child, call.interrupt_signal);
            interrupted = true;
        }
        if (call.meanwhile)
            call.meanwhile(result.output);
        if (std::chrono::steady_clock::now() > deadline) {
            // The whole group is killed, then waitpid below reaps the child.
            kill(-child, SIGKILL);
            break;
        }
    }
    waitpid(child, &result.status, 0);
    close(output[0]);
    close(errors[0]);
    // Kept open until now, the input pipe gives no end of input while the program ran.
    if (call.keep_input_open)
        close(input[1]);
    return result;
}

scratch_directory::scratch_directory()
{
    char name[] = "/tmp/vellor_test_XXXXXX";
    // mkdtemp fills in the X's in place; the name is copied into path before the array goes out of
    // scope.
    path = mkdtemp(name);
}

scratch_directory::~scratch_directory()
{
    std::error_code ignored;
    // The error_code form reports failure instead of throwing from a destructor.
    std::filesystem::remove_all(path, ignored);
}

bool file_exists(const std::string& path)
{
    struct stat info;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &info) == 0;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string& path, const std::string& content)
{
    // An existing file is truncated.
    std::ofstream(path, std::ios::binary) << content;
}
