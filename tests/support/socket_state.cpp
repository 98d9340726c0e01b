#include "socket_state.h"

#include "wait_until.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// An address as /proc/net/tcp and tcp6 print it: each 32-bit word of the
// address as it lies in memory, in hexadecimal, then the port.
std::string proc_net_text(const sockaddr_storage& address)
{
    char text[64];
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        snprintf(text, sizeof text, "%08X:%04X", v4.sin_addr.s_addr, ntohs(v4.sin_port));
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        const uint32_t* words = reinterpret_cast<const uint32_t*>(&v6.sin6_addr);
        snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2],
                 words[3], ntohs(v6.sin6_port));
    }
    return text;
}

// The bytes the socket from `local` to `remote` holds unread, or -1 when
// the kernel lists no such socket.
long unread_bytes(const sockaddr_storage& local, const sockaddr_storage& remote)
{
    // The calling thread's network namespace, which may be a test's own.
    std::ifstream table(local.ss_family == AF_INET ? "/proc/thread-self/net/tcp"
                                                   : "/proc/thread-self/net/tcp6");
    const std::string wanted_local = proc_net_text(local);
    const std::string wanted_remote = proc_net_text(remote);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_text, remote_text, state, queues;
        fields >> slot >> local_text >> remote_text >> state >> queues;
        if (local_text == wanted_local && remote_text == wanted_remote)
            return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

}  // namespace

bool peer_read_everything(int fd)
{
    int unacknowledged = 0;
    if (ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0)
        return false;
    sockaddr_storage local{}, remote{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return false;
    length = sizeof remote;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0)
        return false;
    // The other end's socket: from its side, the addresses swap places.
    return unread_bytes(remote, local) == 0;
}

bool wait_until_peer_read_everything(int fd, std::chrono::milliseconds limit)
{
    return wait_until([fd] { return peer_read_everything(fd); }, limit);
}

bool wait_for_peer_close(int fd, std::chrono::milliseconds limit)
{
    pollfd entry{fd, POLLRDHUP, 0};
    return poll(&entry, 1, static_cast<int>(limit.count())) == 1 &&
           (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}
