#include "service/systemd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

std::vector<int> sockets_from_systemd()
{
    std::vector<int> sockets;
    int count = sd_listen_fds(1);
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
        if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) > 0)
            sockets.push_back(fd);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return sockets;
}

void tell_systemd_ready(const std::string& listening)
{
    sd_notifyf(0, "READY=1\nSTATUS=listening on %s", listening.c_str());
}

void tell_systemd_stopping(unsigned long long seconds)
{
    sd_notifyf(0, "STOPPING=1\nEXTEND_TIMEOUT_USEC=%llu", seconds * 1000000ULL);
}
