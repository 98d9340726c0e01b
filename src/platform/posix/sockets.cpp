#include "platform/sockets.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

int WSAStartup(unsigned short version_requested, WSADATA* data)
{
    if ((version_requested & 0xFF) < 2)
        return EINVAL;
    // A peer that closes early must show up as a send error, not end the process.
    signal(SIGPIPE, SIG_IGN);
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
    // A connect cut short by the send time-out leaves EINPROGRESS behind.
    if (errno == EINPROGRESS)
        return ETIMEDOUT;
    return errno;
}

int closesocket(SOCKET s)
{
    return close(s);
}

static timeval timeval_from_ms(int ms)
{
    timeval tv{};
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
