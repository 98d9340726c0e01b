/*
 * Sleeping, running a shell command line, creating and reading files, and a one-shot interrupt
 * clean-up. run_command hands the line to /bin/sh -c in a forked child and returns waitpid's
 * status, or -1 when the fork or the wait fails. install_interrupt_cleanup sets the one file the
 * handler removes before it aborts.
 */
#include "platform/system.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

void Sleep(unsigned long milliseconds)
{
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // nanosleep writes the unslept time back into remaining, so an interrupted sleep goes on for
    // only what is left.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

int run_command(const char* command_line)
{
    // The child must not inherit what is still buffered for the console.
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        // The child gets the default interrupt and broken-pipe actions, whatever this process set.
        signal(SIGINT, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        execl("/bin/sh", "sh", "-c", command_line, static_cast<char*>(nullptr));
        // Reached only when exec fails; _exit skips flushing the stdio buffers the child holds.
        _exit(127);
    }
    int status = 0;
    // A wait cut short by a signal is retried.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

void remove_file(const char* name)
{
    unlink(name);
}

FILE* create_file(const char* name)
{
    // O_TRUNC empties an existing file; O_NOFOLLOW refuses a link under the name.
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    FILE* file = fdopen(fd, "wb");
    if (!file) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

FILE* open_text_file(const char* name)
{
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    FILE* file = fdopen(fd, "r");
    if (!file)
        close(fd);
    return file;
}

static const char* interrupt_file_to_remove = nullptr;

static void interrupt_cleanup(int)
{
    // Only async-signal-safe calls here: the run may be anywhere.
    unlink(interrupt_file_to_remove);
    // abort ends the process with SIGABRT, not SIGINT.
    abort();
}

void install_interrupt_cleanup(const char* file_to_remove)
{
    interrupt_file_to_remove = file_to_remove;
    struct sigaction action {};
    action.sa_handler = interrupt_cleanup;
    sigemptyset(&action.sa_mask);
    // Not re-armed: a second interrupt during the clean-up gets the default action.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
}
