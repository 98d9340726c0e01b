/*
 * Makes a socket's close abortive: SO_LINGER on with a zero time makes close send a reset.
 */
#include "net/connection_reset.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace update_server_detail {

void close_with_reset(int fd)
{
    linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

void reset(int fd)
{
    close_with_reset(fd);
    close(fd);
}

}  // namespace update_server_detail
