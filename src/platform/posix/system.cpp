#include "platform/system.h"
#include "platform/posix/command_file.h"
#include "platform/posix/overlay_folder.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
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

// A closed terminal, a termination request or the console's quit must not
// leave a partial image behind any more than an interrupt.
static const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

static void block_cleanup_signals(sigset_t& previous_mask)
{
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : cleanup_signals)
        sigaddset(&held, signal_number);
    sigprocmask(SIG_BLOCK, &held, &previous_mask);
}

// Written by the child between vfork and exec, which shares this memory:
// why the program could not be run.
static volatile int command_start_error = 0;

// What the child starts: the file found along the PATH with the command's
// arguments, and, for a file that is neither a program nor a "#!" script,
// /bin/sh over it, as the shell runs such a file. Made before vfork.
struct command_start {
    const char* file;
    char* const* arguments;
    const char* const* shell_arguments;  // null: no shell for this file
};

[[noreturn]] static void start_command(const command_start& start, int output,
                                       const sigset_t& child_mask)
{
    // The command gets the signals' ordinary actions, whatever this process
    // does with them, except the hang-up: a closed terminal must not cut a
    // flasher off in the middle of writing the adapter.
    for (int signal_number : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGXFSZ, SIGIO})
        signal(signal_number, SIG_DFL);
    signal(SIGHUP, SIG_IGN);
    sigprocmask(SIG_SETMASK, &child_mask, nullptr);
    if (output >= 0 && dup2(output, STDOUT_FILENO) < 0) {
        command_start_error = errno;
        _exit(127);
    }
    execve(start.file, start.arguments, environ);
    int error = errno;
    if (error == ENOEXEC && start.shell_arguments) {
        execve("/bin/sh", const_cast<char* const*>(start.shell_arguments), environ);
        error = errno;
    }
    command_start_error = error;
    _exit(127);
}

// Set by run_command: the mask to go back to once a held signal may act.
static sigset_t mask_before_command;
static bool signals_held = false;

static int open_command_output(const char* output_name)
{
    if (!output_name)
        return -1;
    return open(output_name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
}

static void not_started(command_outcome& outcome, int error, const char* problem)
{
    outcome.start_error = error;
    snprintf(outcome.start_problem, sizeof outcome.start_problem, "%s", problem);
}

command_outcome run_command(const char* const arguments[], const char* output_name)
{
    command_outcome outcome{};
    // The file is found first, so that a failure to start it is told as what
    // is wrong with that file, never as a search that went on along the PATH.
    char file[4096];
    if (!find_command_file(arguments[0], file, sizeof file)) {
        not_started(outcome, ENOENT, "not found on the PATH");
        return outcome;
    }
    const char* shell_arguments[32] = {"/bin/sh", file};
    for (int i = 1; arguments[i] && i < 30; ++i)
        shell_arguments[i + 1] = arguments[i];
    command_start start{file, const_cast<char* const*>(arguments),
                        runs_through_shell(file) ? shell_arguments : nullptr};
    // The child must not inherit what is still buffered for the console.
    fflush(stdout);
    fflush(stderr);
    int output = open_command_output(output_name);
    if (output_name && output < 0) {
        char problem[300];
        snprintf(problem, sizeof problem, "cannot open %s: %s", output_name, strerror(errno));
        not_started(outcome, errno, problem);
        return outcome;
    }
    // As the C library's system does, the console's interrupt and quit are
    // the command's alone while it runs; a clean-up signal meanwhile waits
    // until the command has ended and the run has said how.
    block_cleanup_signals(mask_before_command);
    signals_held = true;
    // vfork, as the C library's own system and posix_spawn start a command:
    // the child borrows this process's memory until it runs the program, so
    // none of it is copied (which costs milliseconds on a virtual machine).
    // Until then the child only changes its signal actions, mask and standard
    // output, which are its own, and never returns from start_command.
    command_start_error = 0;
    pid_t child = vfork();
    if (child == 0)
        start_command(start, output, mask_before_command);
    int vfork_error = errno;
    if (output >= 0)
        close(output);
    if (child < 0) {
        not_started(outcome, vfork_error, strerror(vfork_error));
        return outcome;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            not_started(outcome, errno, strerror(errno));
            return outcome;
        }
    }
    // The child's error is known once it has ended: vfork resumed this
    // process only when the child ran the program or gave up.
    if (command_start_error != 0) {
        outcome.start_error = command_start_error;
        describe_unstartable_file(file, command_start_error, outcome.start_problem,
                                  sizeof outcome.start_problem);
        return outcome;
    }
    outcome.started = true;
    outcome.status = status;
    return outcome;
}

void act_on_held_signals()
{
    if (!signals_held)
        return;
    signals_held = false;
    sigprocmask(SIG_SETMASK, &mask_before_command, nullptr);
}

bool command_succeeded(const command_outcome& outcome)
{
    return outcome.started && WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0;
}

void describe_start_failure(const command_outcome& outcome, char* text, size_t size)
{
    snprintf(text, size, "%s", outcome.start_problem);
}

void describe_command_status(const command_outcome& outcome, char* text, size_t size)
{
    if (WIFSIGNALED(outcome.status))
        snprintf(text, size, "signal %d", WTERMSIG(outcome.status));
    else if (WIFEXITED(outcome.status))
        snprintf(text, size, "exit status %d", WEXITSTATUS(outcome.status));
    else
        snprintf(text, size, "wait status %d", outcome.status);
}

bool reserve_file_room(FILE* file, unsigned long long bytes)
{
    if (fflush(file) != 0)
        return false;
    if (fallocate(fileno(file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0)
        return true;
    // A file system that can't set room aside says nothing about its room.
    return errno == EOPNOTSUPP || errno == ENOSYS || errno == EINTR;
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

static bool still_under_its_name(int fd, const char* name);

// The files this process made under the names it removes again: only such a
// file is ever removed at the end, so that a file another run put under the
// same name (through another view of the folder) stays. Each is held open
// (O_PATH, which neither reads nor writes it) until it is removed, so that
// its inode number can't pass to a file made meanwhile. Read by the clean-up.
struct own_file {
    const char* name;
    volatile int fd;
};
static own_file own_files[4] = {{nullptr, -1}, {nullptr, -1}, {nullptr, -1}, {nullptr, -1}};

// Holds the file now under the name as the run's own; created, when not -1,
// is the file the run made under it, which the name must still stand for.
static void note_own_file(const char* name, int created)
{
    for (own_file& file : own_files) {
        if (file.name && strcmp(file.name, name) != 0)
            continue;
        if (file.fd >= 0)
            close(file.fd);
        file.name = name;
        file.fd = -1;
        int held = open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat made, opened;
        if (held >= 0 && (created < 0 || (fstat(created, &made) == 0 &&
                                          fstat(held, &opened) == 0 &&
                                          made.st_dev == opened.st_dev &&
                                          made.st_ino == opened.st_ino)))
            file.fd = held;
        else if (held >= 0)
            close(held);
        return;
    }
}

// Async-signal-safe: the clean-up calls it too.
static bool is_own_file(const char* name)
{
    for (const own_file& file : own_files)
        if (file.name && strcmp(file.name, name) == 0)
            return file.fd >= 0 && still_under_its_name(file.fd, name);
    return false;
}

bool remove_own_file(const char* name)
{
    if (!is_own_file(name))
        return true;
    return unlink(name) == 0 || errno == ENOENT;
}

FILE* create_new_file(const char* name)
{
    unlink(name);
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    note_own_file(name, fd);
    FILE* file = fdopen(fd, "wb");
    if (!file) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

static FILE* open_for_reading(const char* name, const char* mode)
{
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    FILE* file = fdopen(fd, mode);
    if (!file)
        close(fd);
    return file;
}

FILE* open_text_file(const char* name)
{
    return open_for_reading(name, "r");
}

FILE* open_binary_file(const char* name)
{
    return open_for_reading(name, "rb");
}

static void identity_of(const struct stat& status, file_identity& identity)
{
    identity.volume = static_cast<unsigned long long>(status.st_dev);
    identity.index = static_cast<unsigned long long>(status.st_ino);
    identity.size = static_cast<unsigned long long>(status.st_size);
    identity.modified_ns = static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL +
                           status.st_mtim.tv_nsec;
    identity.changed_ns = static_cast<long long>(status.st_ctim.tv_sec) * 1000000000LL +
                          status.st_ctim.tv_nsec;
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
// On an overlay file system: the lock file in the upper layer, locked too.
static int upper_lock_descriptor = -1;
static const char* lock_file_name = nullptr;
static const char* cleanup_image_name = nullptr;
static const char* cleanup_probe_name = nullptr;
static const char* volatile cleanup_farewell = nullptr;

// The lock file is removed at the end of every run. A run that opened it
// just before the holder removed it holds a lock on a file no longer in the
// folder: it must see that, and try again with the file now under the name.
static bool still_under_its_name(int fd, const char* name)
{
    struct stat open_file, named;
    return fstat(fd, &open_file) == 0 && lstat(name, &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// The record lock of the open file (an open file description lock, which
// belongs to this open file as flock's does): it reaches runs that flock
// doesn't, on network file systems that pass on only record locks. A file
// system that offers no record locks leaves flock alone to keep runs apart.
static int take_record_lock(int fd)
{
    struct flock whole_file {};
    whole_file.l_type = F_WRLCK;
    whole_file.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &whole_file) == 0 || errno == ENOLCK || errno == EINVAL)
        return 0;
    return -1;
}

static bool lock_is_taken(int error)
{
    return error == EWOULDBLOCK || error == EAGAIN || error == EACCES;
}

static bool take_both_locks(int fd)
{
    return flock(fd, LOCK_EX | LOCK_NB) == 0 && take_record_lock(fd) == 0;
}

// A run in an overlay's merged view and one in its upper folder see the lock
// file as two files, whose locks never meet: a run here locks the upper
// folder's file as well, the very file a run there locks. Returns the open
// file, -1 where there is no upper folder (or it can't be reached from
// here), or -2 with errno set when its lock is taken.
static int lock_upper_layer_file(const char* lock_name)
{
    char folder[4096];
    if (!overlay_upper_folder(folder, sizeof folder))
        return -1;
    char upper_name[4200];
    snprintf(upper_name, sizeof upper_name, "%s/%s", folder, lock_name);
    int fd = open(upper_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!take_both_locks(fd)) {
        int error = errno;
        close(fd);
        errno = error;
        return lock_is_taken(error) ? -2 : -1;
    }
    return fd;
}

folder_lock_result lock_folder(const char* lock_name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = open(lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0)
            return folder_lock_result::failed;
        if (!take_both_locks(fd)) {
            int error = errno;
            close(fd);
            errno = error;
            return lock_is_taken(error) ? folder_lock_result::held_by_another_run
                                        : folder_lock_result::failed;
        }
        if (still_under_its_name(fd, lock_name)) {
            int upper = lock_upper_layer_file(lock_name);
            if (upper == -2) {
                close(fd);
                return folder_lock_result::held_by_another_run;
            }
            upper_lock_descriptor = upper;
            lock_descriptor = fd;
            lock_file_name = lock_name;
            // Whatever lies under the run's names as it takes the folder was
            // left by a run that has ended: the run clears it as its own.
            // What appears there later is someone else's.
            for (const char* left : {cleanup_image_name, cleanup_probe_name})
                if (left)
                    note_own_file(left, -1);
            folder_locked = 1;
            return folder_lock_result::taken;
        }
        close(fd);
    }
    return folder_lock_result::held_by_another_run;
}

void unlock_folder()
{
    if (!folder_locked)
        return;
    sigset_t previous_mask;
    block_cleanup_signals(previous_mask);
    folder_locked = 0;
    // Removed while still held: whoever opens it from now on sees the name
    // gone. Only this run's own file: another run's under the name stays.
    if (still_under_its_name(lock_descriptor, lock_file_name))
        unlink(lock_file_name);
    close(lock_descriptor);
    lock_descriptor = -1;
    if (upper_lock_descriptor >= 0)
        close(upper_lock_descriptor);
    upper_lock_descriptor = -1;
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
}

// Async-signal-safe. A closed or full output just loses the text.
static void write_whole(int fd, const char* text, size_t size)
{
    while (size > 0) {
        ssize_t written = write(fd, text, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        size -= static_cast<size_t>(written);
    }
}

static void interrupt_cleanup(int signal_number)
{
    // Only async-signal-safe calls here: the run may be anywhere but in a
    // command or telling how it ended, which hold the signal back.
    if (folder_locked) {
        if (is_own_file(cleanup_image_name))
            unlink(cleanup_image_name);
        if (is_own_file(cleanup_probe_name))
            unlink(cleanup_probe_name);
        if (still_under_its_name(lock_descriptor, lock_file_name))
            unlink(lock_file_name);
    }
    if (const char* farewell = cleanup_farewell)
        write_whole(STDOUT_FILENO, farewell, strlen(farewell));
    // End as the signal itself would have ended the process, without a core.
    struct rlimit no_core {};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(signal_number, SIG_DFL);
    sigset_t this_signal;
    sigemptyset(&this_signal);
    sigaddset(&this_signal, signal_number);
    sigprocmask(SIG_UNBLOCK, &this_signal, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

void set_interrupt_farewell(const char* text)
{
    cleanup_farewell = text;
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
    // A file-size limit below the image: the write fails and says so.
    signal(SIGXFSZ, SIG_IGN);
}
