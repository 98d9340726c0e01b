#include "platform/system.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

void Sleep(unsigned long milliseconds)
{
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// A closed terminal or a termination request must not leave a partial image
// behind any more than an interrupt.
static const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

int run_command(const char* command_line)
{
    // The child must not inherit what is still buffered for the console.
    fflush(stdout);
    fflush(stderr);
    // The command gets the signals' ordinary actions, whatever this process
    // does with them.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal_number : cleanup_signals)
        sigaddset(&defaults, signal_number);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    char shell[] = "sh";
    char command_option[] = "-c";
    char* arguments[] = {shell, command_option, const_cast<char*>(command_line), nullptr};
    pid_t child;
    int spawned = posix_spawn(&child, "/bin/sh", nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return -1;
    int status = 0;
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

void prepare_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        int placeholder = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (placeholder >= 0 && placeholder != fd) {
            dup2(placeholder, fd);
            close(placeholder);
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
}

FILE* create_new_file(const char* name)
{
    unlink(name);
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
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
    abort();
}

void install_interrupt_cleanup(const char* file_to_remove)
{
    interrupt_file_to_remove = file_to_remove;
    struct sigaction action {};
    action.sa_handler = interrupt_cleanup;
    // One clean-up at a time: the other signals wait while it runs.
    sigemptyset(&action.sa_mask);
    for (int signal_number : cleanup_signals)
        sigaddset(&action.sa_mask, signal_number);
    // Not re-armed: a second signal after the clean-up gets the default action.
    action.sa_flags = SA_RESETHAND;
    for (int signal_number : cleanup_signals)
        sigaction(signal_number, &action, nullptr);
}
