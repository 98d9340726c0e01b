#include "platform/write_guard.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/windows/handle_identity.h"

static HANDLE held_handle = INVALID_HANDLE_VALUE;

// Shared for reading alone: the system refuses the handle while another
// holds the file open for writing (a writable mapping included), and refuses
// any open for writing, deletion or renaming while it is held. Nobody can
// open it for writing meanwhile, so nobody did.
bool keep_writers_out(const char* name, file_identity& held)
{
    DWORD attributes = GetFileAttributesA(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        errno = EACCES;
        return false;
    }
    HANDLE handle = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        errno = error == ERROR_SHARING_VIOLATION ? EAGAIN
                : error == ERROR_FILE_NOT_FOUND  ? ENOENT
                                                 : EACCES;
        return false;
    }
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) {
        CloseHandle(handle);
        errno = EIO;
        return false;
    }
    identity_of(information, held);
    held_handle = handle;
    return true;
}

bool writers_stayed_out()
{
    return held_handle != INVALID_HANDLE_VALUE;
}

void let_writers_in()
{
    if (held_handle == INVALID_HANDLE_VALUE)
        return;
    CloseHandle(held_handle);
    held_handle = INVALID_HANDLE_VALUE;
}
