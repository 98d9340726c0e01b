/*
 * Takes over the listening sockets that systemd, or this server before a reload, handed down
 * through the LISTEN_* environment, and hands them on the same way just before an exec. The name
 * pass_sockets_on writes for sockets the server bound itself is the one sockets_from_systemd
 * checks to set bound_by_server. The remaining functions send readiness and stopping notices, and
 * stop_telling_systemd clears NOTIFY_SOCKET so that later notices from this process go nowhere.
 */
#include "service/systemd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// The name a reload gives the sockets the server had bound itself.
const char* const bound_by_server_name = "vellor_update_server";

}  // namespace

inherited_sockets sockets_from_systemd()
{
    inherited_sockets sockets;
    char** names = nullptr;
    int count = sd_listen_fds_with_names(1, &names);
    // With no sockets passed, bound_by_server stays false.
    bool all_ours = count > 0;
    for (int i = 0; i < count; ++i) {
        int fd = SD_LISTEN_FDS_START + i;
        if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) > 0)
            sockets.fds.push_back(fd);
        // Close-on-exec keeps these descriptors from leaking into other programs; pass_sockets_on
        // duplicates them again for a reload's exec.
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        const char* name = names && names[i] ? names[i] : "";
        all_ours = all_ours && strcmp(name, bound_by_server_name) == 0;
        std::size_t length = strlen(name);
        // Only the first name ending in ".socket" with at least one character before it is kept;
        // "a.socket" (8 characters) qualifies.
        if (sockets.socket_unit.empty() && length > 7 && strcmp(name + length - 7, ".socket") == 0)
            sockets.socket_unit = name;
    }
    sockets.bound_by_server = all_ours;
    if (names) {
        for (int i = 0; i < count; ++i)
            free(names[i]);
        free(names);
    }
    return sockets;
}

void pass_sockets_on(const std::vector<int>& sockets, const inherited_sockets& origin)
{
    // Out of the way of descriptors 3, 4... first, then into place (dup2
    // leaves them open across the exec).
    std::vector<int> moved;
    for (int fd : sockets)
        moved.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 3 + static_cast<int>(sockets.size())));
    std::string names;
    for (std::size_t i = 0; i < moved.size(); ++i) {
        dup2(moved[i], SD_LISTEN_FDS_START + static_cast<int>(i));
        close(moved[i]);
        if (i > 0)
            names += ":";
        names += origin.bound_by_server ? bound_by_server_name
                 : origin.socket_unit.empty() ? "unknown"
                                              : origin.socket_unit.c_str();
    }
    setenv("LISTEN_FDS", std::to_string(sockets.size()).c_str(), 1);
    // exec keeps the process ID, so the successor sees LISTEN_PID as its own.
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDNAMES", names.c_str(), 1);
}

void stop_telling_systemd()
{
    unsetenv("NOTIFY_SOCKET");
}

void tell_systemd_ready(const std::string& listening)
{
    sd_notifyf(0, "READY=1\nSTATUS=listening on %s", listening.c_str());
}

void tell_systemd_stopping(unsigned long long seconds)
{
    // The timeout is given in microseconds: 30 seconds becomes 30000000.
    sd_notifyf(0, "STOPPING=1\nEXTEND_TIMEOUT_USEC=%llu", seconds * 1000000ULL);
}
