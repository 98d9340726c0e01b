/*
 * The POSIX side of the socket layer. Winsock's start-up, clean-up and error calls map onto errno
 * and close, and time-outs, close-on-exec, blocking mode and the error tests act on the descriptor
 * itself. Every error here is an errno value, so WSAGetLastError, pending_socket_error and the
 * tests all compare the same numbers. Sends depend on WSAStartup having ignored SIGPIPE: a peer
 * that is gone then gives EPIPE.
 */
#include "platform/sockets.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

int WSAStartup(unsigned short version_requested, WSADATA* data)
{
    // Only the low byte, the major version, is checked: 0x0202 passes, 0x0101 gives EINVAL.
    if ((version_requested & 0xFF) < 2)
        return EINVAL;
    // A peer that closes early must show up as a send error, not end the process.
    signal(SIGPIPE, SIG_IGN);
    // data may be null; only version 2 is ever reported.
    if (data) {
        data->wVersion = 2;
        data->wHighVersion = 2;
    }
    return 0;
}

int WSACleanup()
{
    return 0;
}

int WSAGetLastError()
{
    return errno;
}

int closesocket(SOCKET s)
{
    return close(s);
}

static timeval timeval_from_ms(int ms)
{
    timeval tv{};
    // Splits the milliseconds: 2500 ms gives 2 s and 500000 µs.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

void set_socket_timeouts(SOCKET s, int send_ms, int receive_ms)
{
    timeval send_timeout = timeval_from_ms(send_ms);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    set_receive_timeout(s, receive_ms);
}

void set_receive_timeout(SOCKET s, int receive_ms)
{
    timeval receive_timeout = timeval_from_ms(receive_ms);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout);
}

void keep_socket_from_commands(SOCKET s)
{
    fcntl(s, F_SETFD, FD_CLOEXEC);
}

void set_socket_blocking(SOCKET s, bool blocking)
{
    int flags = fcntl(s, F_GETFL);
    // When the flags can't be read, the mode stays as it was.
    if (flags < 0)
        return;
    fcntl(s, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

bool socket_call_would_block()
{
    // Only EINPROGRESS counts, as a non-blocking connect reports it.
    return errno == EINPROGRESS;
}

int pending_socket_error(SOCKET s)
{
    int error = 0;
    socklen_t length = sizeof error;
    // When the query itself fails, its errno is returned in place of the socket's error.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

bool socket_error_after_connecting(int error)
{
    return error == ECONNRESET || error == ECONNABORTED || error == EPIPE;
}

void set_socket_error(int error)
{
    errno = error;
}

int socket_timed_out_error()
{
    return ETIMEDOUT;
}

const char* socket_error_text(int error)
{
    return strerror(error);
}

bool socket_receive_timed_out(int error)
{
    // A receive whose SO_RCVTIMEO runs out fails with EAGAIN or EWOULDBLOCK, which may be one
    // number.
    return error == EAGAIN || error == EWOULDBLOCK;
}
