#include "platform/system.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

static void start_command(const char* command_line, const sigset_t& child_mask)
{
    // The command gets the signals' ordinary actions, whatever this process
    // does with them, except the hang-up: a closed terminal must not cut a
    // flasher off in the middle of writing the adapter.
    for (int signal_number : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE})
        signal(signal_number, SIG_DFL);
    signal(SIGHUP, SIG_IGN);
    sigprocmask(SIG_SETMASK, &child_mask, nullptr);
    char shell[] = "sh";
    char command_option[] = "-c";
    char* arguments[] = {shell, command_option, const_cast<char*>(command_line), nullptr};
    execve("/bin/sh", arguments, environ);
    _exit(127);
}

int run_command(const char* command_line)
{
    // The child must not inherit what is still buffered for the console.
    fflush(stdout);
    fflush(stderr);
    // As the C library's system does, the console's interrupt and quit are
    // the command's alone while it runs; a clean-up signal meanwhile waits
    // until the command has ended.
    sigset_t held, previous_mask;
    sigemptyset(&held);
    for (int signal_number : cleanup_signals)
        sigaddset(&held, signal_number);
    sigprocmask(SIG_BLOCK, &held, &previous_mask);
    struct sigaction ignore {}, previous_quit {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGQUIT, &ignore, &previous_quit);
    // vfork, as the C library's own system and posix_spawn start a command:
    // the child borrows this process's memory until it runs the interpreter,
    // so none of it is copied (which costs milliseconds on a virtual
    // machine). Until then the child only changes its signal actions and
    // mask, which are its own, and never returns from start_command.
    pid_t child = vfork();
    if (child == 0)
        start_command(command_line, previous_mask);
    int status = -1;
    if (child > 0) {
        while (waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
    }
    sigaction(SIGQUIT, &previous_quit, nullptr);
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    return status;
}

bool command_succeeded(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const char* command_start_failure(int status)
{
    if (status == -1)
        return "the command interpreter /bin/sh could not be run";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return "the command interpreter's status 127: not on the PATH, or not executable";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 126)
        return "the command interpreter's status 126: not executable";
    return nullptr;
}

void describe_command_status(int status, char* text, size_t size)
{
    if (status != -1 && WIFSIGNALED(status))
        snprintf(text, size, "signal %d", WTERMSIG(status));
    else if (status != -1 && WIFEXITED(status))
        snprintf(text, size, "exit status %d", WEXITSTATUS(status));
    else
        snprintf(text, size, "no status");
}

bool remove_file(const char* name)
{
    return unlink(name) == 0 || errno == ENOENT;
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

static void identity_of(const struct stat& status, file_identity& identity)
{
    identity.volume = static_cast<unsigned long long>(status.st_dev);
    identity.index = static_cast<unsigned long long>(status.st_ino);
    identity.size = static_cast<unsigned long long>(status.st_size);
}

bool identify_open_file(FILE* file, file_identity& identity)
{
    struct stat status;
    if (fflush(file) != 0 || fstat(fileno(file), &status) != 0)
        return false;
    identity_of(status, identity);
    return true;
}

bool identify_named_file(const char* name, file_identity& identity)
{
    struct stat status;
    if (lstat(name, &status) != 0)
        return false;
    if (!S_ISREG(status.st_mode)) {
        errno = S_ISLNK(status.st_mode) ? ELOOP : EINVAL;
        return false;
    }
    identity_of(status, identity);
    return true;
}

// Read by the clean-up: set while the lock is held, so that a run that
// never had the folder, or has given it up, removes nothing of another run.
static volatile sig_atomic_t folder_locked = 0;
static int lock_descriptor = -1;
static const char* lock_file_name = nullptr;
static const char* cleanup_image_name = nullptr;
static const char* cleanup_probe_name = nullptr;

// The lock file is removed at the end of every run. A run that opened it
// just before the holder removed it holds a lock on a file no longer in the
// folder: it must see that, and try again with the file now under the name.
static bool still_under_its_name(int fd, const char* name)
{
    struct stat open_file, named;
    return fstat(fd, &open_file) == 0 && lstat(name, &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

folder_lock_result lock_folder(const char* lock_name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = open(lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0)
            return folder_lock_result::failed;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            close(fd);
            errno = error;
            return error == EWOULDBLOCK ? folder_lock_result::held_by_another_run
                                        : folder_lock_result::failed;
        }
        if (still_under_its_name(fd, lock_name)) {
            lock_descriptor = fd;
            lock_file_name = lock_name;
            folder_locked = 1;
            return folder_lock_result::taken;
        }
        close(fd);
    }
    return folder_lock_result::held_by_another_run;
}

static void block_cleanup_signals(sigset_t& previous_mask)
{
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : cleanup_signals)
        sigaddset(&held, signal_number);
    sigprocmask(SIG_BLOCK, &held, &previous_mask);
}

void unlock_folder()
{
    if (!folder_locked)
        return;
    sigset_t previous_mask;
    block_cleanup_signals(previous_mask);
    folder_locked = 0;
    // Removed while still held: whoever opens it from now on sees the name gone.
    unlink(lock_file_name);
    close(lock_descriptor);
    lock_descriptor = -1;
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
}

static void interrupt_cleanup(int signal_number)
{
    // Only async-signal-safe calls here: the run may be anywhere but in a
    // command, which holds the signal back.
    if (folder_locked) {
        unlink(cleanup_image_name);
        unlink(cleanup_probe_name);
        unlink(lock_file_name);
    }
    // End as the signal itself would have ended the process, without a core.
    signal(signal_number, SIG_DFL);
    sigset_t this_signal;
    sigemptyset(&this_signal);
    sigaddset(&this_signal, signal_number);
    sigprocmask(SIG_UNBLOCK, &this_signal, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

void install_interrupt_cleanup(const char* image_name, const char* probe_name)
{
    cleanup_image_name = image_name;
    cleanup_probe_name = probe_name;
    struct sigaction action {};
    action.sa_handler = interrupt_cleanup;
    // One clean-up at a time: the other signals wait while it runs.
    sigemptyset(&action.sa_mask);
    for (int signal_number : cleanup_signals)
        sigaddset(&action.sa_mask, signal_number);
    for (int signal_number : cleanup_signals)
        sigaction(signal_number, &action, nullptr);
}
