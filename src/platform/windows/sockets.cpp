/*
 * Winsock forms of the program's socket helpers: timeouts and blocking mode are set by socket
 * option or ioctl, errors come from WSAGetLastError or the socket's SO_ERROR, and codes become
 * system message text.
 */
#include "platform/sockets.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

void set_socket_timeouts(SOCKET s, int send_ms, int receive_ms)
{
    // Winsock takes the timeout as a DWORD count of milliseconds; 0 means none.
    DWORD send_timeout = static_cast<DWORD>(send_ms);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send_timeout),
               sizeof send_timeout);
    set_receive_timeout(s, receive_ms);
}

void set_receive_timeout(SOCKET s, int receive_ms)
{
    DWORD receive_timeout = static_cast<DWORD>(receive_ms);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&receive_timeout),
               sizeof receive_timeout);
}

void keep_socket_from_commands(SOCKET s)
{
    // Sockets are inheritable by default, and system() lets cmd.exe inherit.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

void set_socket_blocking(SOCKET s, bool blocking)
{
    // FIONBIO's argument is nonzero for non-blocking, so blocking gives 0.
    u_long non_blocking = blocking ? 0 : 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
}

bool socket_call_would_block()
{
    return WSAGetLastError() == WSAEWOULDBLOCK;
}

int pending_socket_error(SOCKET s)
{
    int error = 0;
    int length = sizeof error;
    // A failed query returns its own error in place of the socket's.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        return WSAGetLastError();
    return error;
}

bool socket_error_after_connecting(int error)
{
    return error == WSAECONNRESET || error == WSAECONNABORTED;
}

void set_socket_error(int error)
{
    WSASetLastError(error);
}

int socket_timed_out_error()
{
    return WSAETIMEDOUT;
}

const char* socket_error_text(int error)
{
    // Static: each call overwrites the text the previous call returned.
    static char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(error), 0, text, sizeof text,
                                  nullptr);
    // The system's texts end in a line end, some in a full stop before it.
    while (length > 0 && strchr("\r\n .", text[length - 1]))
        --length;
    // Nothing left means the system has no text for the code: it reads "error" and the number.
    if (length == 0)
        snprintf(text, sizeof text, "error %d", error);
    else
        text[length] = '\0';
    return text;
}

bool socket_receive_timed_out(int error)
{
    return error == WSAETIMEDOUT;
}
