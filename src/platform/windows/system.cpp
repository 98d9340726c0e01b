#include "platform/system.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/windows/handle_identity.h"

static int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_DISK_FULL: return ENOSPC;
    default: return EIO;
    }
}

// Set by the interrupt clean-up as it starts, on the console's thread.
static volatile LONG interrupt_under_way = 0;

// The same Ctrl-C that starts the clean-up also ends a flasher the run waits
// for, or a console read: the run must then neither go on to start another
// command nor end the process before the clean-up's "del" has run. It waits
// here; the clean-up ends the process.
static void hold_while_interrupted()
{
    while (InterlockedCompareExchange(&interrupt_under_way, 0, 0) != 0)
        Sleep(INFINITE);
}

static bool is_plain_file(const std::string& path)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The folders of a PATH-like list, each without the quotes cmd.exe allows.
static std::vector<std::string> folders_of(const std::string& list)
{
    std::vector<std::string> folders;
    std::string folder;
    bool quoted = false;
    for (char c : list + ";") {
        if (c == '"')
            quoted = !quoted;
        else if (c == ';' && !quoted) {
            if (!folder.empty())
                folders.push_back(folder);
            folder.clear();
        } else
            folder += c;
    }
    return folders;
}

static std::string environment_value(const char* name, const char* fallback)
{
    DWORD length = GetEnvironmentVariableA(name, nullptr, 0);
    if (length == 0)
        return fallback;
    std::string value(length, '\0');
    value.resize(GetEnvironmentVariableA(name, &value[0], length));
    return value;
}

// Whether cmd.exe would find the command: in the current folder, then along
// the PATH, with one of the extensions of PATHEXT (cmd.exe runs nothing
// without one). Only where it would not is the command known not to start;
// any other failure shows in its exit status.
static bool command_is_found(const char* name)
{
    std::vector<std::string> folders = folders_of(environment_value("PATH", ""));
    folders.insert(folders.begin(), ".");
    std::vector<std::string> extensions =
        folders_of(environment_value("PATHEXT", ".COM;.EXE;.BAT;.CMD"));
    for (const std::string& folder : folders)
        for (const std::string& extension : extensions)
            if (is_plain_file(folder + "\\" + name + extension))
                return true;
    return false;
}

static bool interpreter_is_there()
{
    std::string interpreter = environment_value("COMSPEC", "");
    return interpreter.empty() || is_plain_file(interpreter);
}

// Set while the run waits for a command and tells how it ended: the
// interrupt's clean-up waits for it in turn, so that the image is never
// removed under a running flasher, and the verdict is on the screen first.
static volatile LONG command_running = 0;

command_outcome run_command(const char* const arguments[], const char* output_name)
{
    command_outcome outcome{};
    // Either the clean-up sees the command coming, or the run sees the
    // clean-up under way and holds.
    InterlockedExchange(&command_running, 1);
    if (InterlockedCompareExchange(&interrupt_under_way, 0, 0) != 0) {
        InterlockedExchange(&command_running, 0);
        hold_while_interrupted();
    }
    if (!command_is_found(arguments[0])) {
        outcome.start_error = ENOENT;
        return outcome;
    }
    std::string command_line = arguments[0];
    for (int i = 1; arguments[i]; ++i)
        command_line += std::string(" ") + arguments[i];
    if (output_name)
        command_line += std::string(" > ") + output_name;
    // Everything printed so far must be on the console before the command's own output.
    fflush(stdout);
    fflush(stderr);
    // cmd.exe runs it (the flasher may be a batch file); a Ctrl-C meanwhile
    // reaches the program's handler too.
    // system gives -1 both when cmd.exe can't be started and when the
    // command ran and ended with -1 (its errno tells nothing: it is set on
    // the way either way). Only a COMSPEC that names no file is certain.
    int status = system(command_line.c_str());
    if (status == -1 && !interpreter_is_there()) {
        outcome.start_error = ENOENT;
        outcome.interpreter_missing = true;
        return outcome;
    }
    outcome.started = true;
    outcome.status = status;
    return outcome;
}

void act_on_held_signals()
{
    InterlockedExchange(&command_running, 0);
    hold_while_interrupted();
}

bool command_succeeded(const command_outcome& outcome)
{
    return outcome.started && outcome.status == 0;
}

void describe_start_failure(const command_outcome& outcome, char* text, size_t size)
{
    if (outcome.interpreter_missing)
        snprintf(text, size, "the command interpreter named by COMSPEC is missing");
    else
        snprintf(text, size, "not found in this folder, beside the program or on the PATH");
}

void describe_command_status(const command_outcome& outcome, char* text, size_t size)
{
    snprintf(text, size, "exit status %d", outcome.status);
}

// The system sets no room aside ahead of the writes.
bool reserve_file_room(FILE*, unsigned long long)
{
    return true;
}

// A flasher that a Ctrl-C is ending may still hold the file for a moment
// after its command interpreter has returned: a file held so is deleted as
// soon as it is let go, a few seconds at most.
bool remove_file(const char* name)
{
    // A link of that name is removed itself, never its target.
    for (int attempt = 0;; ++attempt) {
        if (DeleteFileA(name) || GetLastError() == ERROR_FILE_NOT_FOUND)
            return true;
        if (GetLastError() != ERROR_SHARING_VIOLATION || attempt == 50)
            break;
        Sleep(100);
    }
    errno = errno_of(GetLastError());
    return false;
}

static void open_on_null_device(int fd)
{
    if (_get_osfhandle(fd) != -1)
        return;
    int placeholder = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (placeholder >= 0 && placeholder != fd) {
        _dup2(placeholder, fd);
        _close(placeholder);
    }
}

void prepare_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd)
        open_on_null_device(fd);
    // The C runtime has no line buffering (_IOLBF buffers fully), so standard
    // output goes out unbuffered: each print reaches the console at once.
    setvbuf(stdout, nullptr, _IONBF, 0);
}

static FILE* stream_over(HANDLE handle, int flags, const char* mode)
{
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    if (fd < 0) {
        CloseHandle(handle);
        errno = EMFILE;
        return nullptr;
    }
    FILE* file = _fdopen(fd, mode);
    if (!file) {
        int error = errno;
        _close(fd);
        errno = error;
    }
    return file;
}

// The files this process made under the names it removes again (see
// remove_own_file). Each is held by a handle that neither reads nor writes
// it, so that no file made meanwhile can take its index.
struct own_file {
    const char* name;
    HANDLE pin;
};
static own_file own_files[4] = {{nullptr, INVALID_HANDLE_VALUE},
                                {nullptr, INVALID_HANDLE_VALUE},
                                {nullptr, INVALID_HANDLE_VALUE},
                                {nullptr, INVALID_HANDLE_VALUE}};

static bool file_index_of(HANDLE handle, unsigned long long& volume, unsigned long long& index)
{
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information))
        return false;
    volume = information.dwVolumeSerialNumber;
    index = (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) |
            information.nFileIndexLow;
    return true;
}

static void note_own_file(const char* name, HANDLE created)
{
    for (own_file& file : own_files) {
        if (file.name && strcmp(file.name, name) != 0)
            continue;
        if (file.pin != INVALID_HANDLE_VALUE)
            CloseHandle(file.pin);
        file.name = name;
        file.pin = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        unsigned long long made_volume, made_index, pinned_volume, pinned_index;
        if (file.pin != INVALID_HANDLE_VALUE &&
            !(file_index_of(created, made_volume, made_index) &&
              file_index_of(file.pin, pinned_volume, pinned_index) &&
              made_volume == pinned_volume && made_index == pinned_index)) {
            CloseHandle(file.pin);
            file.pin = INVALID_HANDLE_VALUE;
        }
        return;
    }
}

bool remove_own_file(const char* name)
{
    file_identity named{};
    if (!identify_named_file(name, named))
        return true;
    for (own_file& file : own_files) {
        unsigned long long volume, index;
        if (!file.name || strcmp(file.name, name) != 0 || file.pin == INVALID_HANDLE_VALUE ||
            !file_index_of(file.pin, volume, index) || volume != named.volume ||
            index != named.index)
            continue;
        bool removed = remove_file(name);
        CloseHandle(file.pin);
        file.pin = INVALID_HANDLE_VALUE;
        return removed;
    }
    return true;
}

FILE* create_new_file(const char* name)
{
    DeleteFileA(name);
    // Not inherited by the commands; shared for deletion, so that the
    // interrupt's "del" removes it even while the download writes it.
    HANDLE handle = CreateFileA(name, GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return nullptr;
    }
    note_own_file(name, handle);
    return stream_over(handle, _O_WRONLY | _O_BINARY, "wb");
}

static FILE* open_for_reading(const char* name, int flags, const char* mode)
{
    DWORD attributes = GetFileAttributesA(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        errno = EACCES;
        return nullptr;
    }
    HANDLE handle = CreateFileA(name, GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return nullptr;
    }
    return stream_over(handle, _O_RDONLY | flags, mode);
}

FILE* open_text_file(const char* name)
{
    return open_for_reading(name, _O_TEXT, "r");
}

FILE* open_binary_file(const char* name)
{
    return open_for_reading(name, _O_BINARY, "rb");
}

void identity_of(const BY_HANDLE_FILE_INFORMATION& information, file_identity& identity)
{
    identity.volume = information.dwVolumeSerialNumber;
    identity.index = (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) |
                     information.nFileIndexLow;
    identity.size = (static_cast<unsigned long long>(information.nFileSizeHigh) << 32) |
                    information.nFileSizeLow;
    // The last-write time may move as a writer's handle closes, after the
    // download has taken it: no stamps here; the content's digest tells.
    identity.modified_ns = 0;
    identity.changed_ns = 0;
}

bool identify_open_file(FILE* file, file_identity& identity)
{
    if (fflush(file) != 0)
        return false;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    BY_HANDLE_FILE_INFORMATION information;
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &information)) {
        errno = EBADF;
        return false;
    }
    identity_of(information, identity);
    return true;
}

bool identify_named_file(const char* name, file_identity& identity)
{
    HANDLE handle = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information;
    bool known = GetFileInformationByHandle(handle, &information);
    CloseHandle(handle);
    if (!known) {
        errno = EIO;
        return false;
    }
    if (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        errno = EINVAL;
        return false;
    }
    identity_of(information, identity);
    return true;
}

// Set while the lock is held, so that a run that never had the folder, or
// has given it up, removes nothing of another run.
static volatile LONG folder_locked = 0;
static HANDLE lock_handle = INVALID_HANDLE_VALUE;

// The lock is the lock file opened for this process alone: no other process
// can open it while it is held, and the system removes it as the process's
// last handle closes, however the process ends.
folder_lock_result lock_folder(const char* lock_name)
{
    HANDLE handle = CreateFileA(lock_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        errno = errno_of(error);
        return error == ERROR_SHARING_VIOLATION ? folder_lock_result::held_by_another_run
                                                : folder_lock_result::failed;
    }
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    lock_handle = handle;
    InterlockedExchange(&folder_locked, 1);
    return folder_lock_result::taken;
}

void unlock_folder()
{
    if (InterlockedExchange(&folder_locked, 0) == 0)
        return;
    CloseHandle(lock_handle);
    lock_handle = INVALID_HANDLE_VALUE;
}

// "del " and the file's name, made up front: the handler only hands it on.
static char delete_command[MAX_PATH + 8];
static const char* cleanup_image_name = nullptr;
static const char* cleanup_probe_name = nullptr;
static const char* volatile cleanup_farewell = nullptr;

// A file that some other program still holds (a flasher the same Ctrl-C is
// ending) is deleted as soon as it lets go; a few seconds at most.
static void delete_when_released(const char* name)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (DeleteFileA(name) || GetLastError() == ERROR_FILE_NOT_FOUND ||
            GetLastError() == ERROR_PATH_NOT_FOUND)
            return;
        Sleep(100);
    }
}

// The console delivers the interrupt on a thread of its own, while the run
// may be anywhere. The handler touches none of the run's state; it waits for
// a command the run waits for (the same Ctrl-C reaches the flasher, which
// ends or finishes as it sees fit).
static void interrupt_cleanup(int)
{
    InterlockedExchange(&interrupt_under_way, 1);
    while (InterlockedCompareExchange(&command_running, 0, 0) != 0)
        Sleep(20);
    if (InterlockedCompareExchange(&folder_locked, 0, 0) != 0) {
        // cmd.exe's "del" says "Could Not Find" about an image not yet there.
        if (GetFileAttributesA(cleanup_image_name) != INVALID_FILE_ATTRIBUTES)
            system(delete_command);
        delete_when_released(cleanup_image_name);
        delete_when_released(cleanup_probe_name);
    }
    // Standard output is unbuffered: nothing of the run's waits to go out
    // after this.
    if (const char* farewell = cleanup_farewell)
        fputs(farewell, stdout);
    abort();
}

static void hold_exit_while_interrupted()
{
    hold_while_interrupted();
}

// Closing the console window (or logging off) ends the process a few seconds
// later without any interrupt; the image file goes first.
static BOOL WINAPI console_closing(DWORD event)
{
    if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT)
        return FALSE;
    interrupt_cleanup(SIGINT);
    return TRUE;
}

void set_interrupt_farewell(const char* text)
{
    cleanup_farewell = text;
}

void install_interrupt_cleanup(const char* image_name, const char* probe_name)
{
    cleanup_image_name = image_name;
    cleanup_probe_name = probe_name;
    snprintf(delete_command, sizeof delete_command, "del %s", image_name);
    atexit(hold_exit_while_interrupted);
    // The runtime resets the handler before calling it: a second interrupt
    // during the clean-up gets the default action.
    signal(SIGINT, interrupt_cleanup);
    SetConsoleCtrlHandler(console_closing, TRUE);
}
