#include "platform/system.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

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

int run_command(const char* command_line)
{
    hold_while_interrupted();
    // Everything printed so far must be on the console before the command's own output.
    fflush(stdout);
    fflush(stderr);
    // cmd.exe runs it; a Ctrl-C meanwhile reaches the program's handler too.
    int status = system(command_line);
    hold_while_interrupted();
    return status;
}

void remove_file(const char* name)
{
    // A link of that name is removed itself, never its target.
    DeleteFileA(name);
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
    return stream_over(handle, _O_WRONLY | _O_BINARY, "wb");
}

FILE* open_text_file(const char* name)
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
    return stream_over(handle, _O_RDONLY | _O_TEXT, "r");
}

// "del " and the file's name, made up front: the handler only hands it on.
static char delete_command[MAX_PATH + 8];

// The console delivers the interrupt on a thread of its own, while the run
// may be anywhere. The handler touches none of the run's state.
static void interrupt_cleanup(int)
{
    InterlockedExchange(&interrupt_under_way, 1);
    system(delete_command);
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

void install_interrupt_cleanup(const char* file_to_remove)
{
    snprintf(delete_command, sizeof delete_command, "del %s", file_to_remove);
    atexit(hold_exit_while_interrupted);
    // The runtime resets the handler before calling it: a second interrupt
    // during the clean-up gets the default action.
    signal(SIGINT, interrupt_cleanup);
    SetConsoleCtrlHandler(console_closing, TRUE);
}
