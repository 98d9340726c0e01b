#pragma once
// What the image store's tests share: a settle time of milliseconds for the
// server they run, and waits for the events the tests stand on (a log line,
// the state of the server's end of a connection) instead of for the clock.
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "wait_until.h"

// The settle time the store tests give the server, in place of its second.
constexpr int test_settle_ms = 40;

inline std::vector<std::string> with_settle_time(std::vector<std::string> options = {},
                                                 int milliseconds = test_settle_ms)
{
    options.insert(options.end(), {"--settle-time", std::to_string(milliseconds)});
    return options;
}

// The log comes a moment after what it tells of.
inline bool logged_soon(server_process& server, const std::string& text)
{
    return server.wait_for_log(text);
}

// The line the server logs once every image of the start's listing is
// judged ("images folder DIR: N files: ...").
inline bool images_judged_at_start(server_process& server)
{
    return server.wait_for_log_where([](const std::string& log) {
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (line.find("images folder ") != std::string::npos &&
                line.find(" files: ") != std::string::npos)
                return true;
        return false;
    });
}

// The inode of the server's socket for the client's connection `client_fd`
// (from /proc/PID/net/tcp), or 0 while the server hasn't accepted it.
inline unsigned long server_socket_inode(server_process& server, int client_fd)
{
    sockaddr_in client{};
    socklen_t length = sizeof client;
    if (getsockname(client_fd, reinterpret_cast<sockaddr*>(&client), &length) != 0)
        return 0;
    char wanted_remote[16], wanted_local[16];
    snprintf(wanted_remote, sizeof wanted_remote, ":%04X", ntohs(client.sin_port));
    snprintf(wanted_local, sizeof wanted_local, ":%04X", server.port());
    std::ifstream table("/proc/" + std::to_string(server.pid()) + "/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (local.size() > 5 && local.substr(local.size() - 5) == wanted_local &&
            remote.size() > 5 && remote.substr(remote.size() - 5) == wanted_remote && inode != 0)
            return inode;
    }
    return 0;
}

// Whether one of the server's descriptors is the socket `inode`.
inline bool server_holds_socket(server_process& server, unsigned long inode)
{
    std::string target = "socket:[" + std::to_string(inode) + "]";
    for (const std::string& held : server.descriptor_targets())
        if (held == target)
            return true;
    return false;
}

// The server's end of the connection `client_fd`, as a descriptor of this
// process's own (pidfd_getfd), once the server has accepted it; -1 with
// errno when the kernel gives none. Close it before the server ends the
// connection: while it is open, the server's close ends nothing.
inline int server_end_of(server_process& server, int client_fd)
{
    unsigned long inode = 0;
    if (!wait_until([&] { return (inode = server_socket_inode(server, client_fd)) != 0; }))
        return errno = ENOENT, -1;
    std::string target = "socket:[" + std::to_string(inode) + "]";
    std::string folder = "/proc/" + std::to_string(server.pid()) + "/fd";
    int number = -1;
    wait_until([&] {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
            if (std::filesystem::read_symlink(entry.path(), ignored).string() == target)
                number = std::stoi(entry.path().filename().string());
        return number >= 0;
    });
    if (number < 0)
        return errno = ENOENT, -1;
    int process = static_cast<int>(syscall(SYS_pidfd_open, server.pid(), 0));
    if (process < 0)
        return -1;
    int fd = static_cast<int>(syscall(SYS_pidfd_getfd, process, number, 0));
    int error = errno;
    close(process);
    errno = error;
    return fd;
}

// The server has handed over all its end of the connection holds and waits
// for room in it.
inline bool send_queue_full(int server_end)
{
    pollfd entry{server_end, POLLOUT, 0};
    return poll(&entry, 1, 0) == 0;
}

// The server has handed over the whole reply and waits on its socket for
// the client to acknowledge it: it shrinks the socket's send buffer to its
// least for that wait.
inline bool waiting_for_the_acknowledgement(int server_end)
{
    int size = 0;
    socklen_t length = sizeof size;
    return getsockopt(server_end, SOL_SOCKET, SO_SNDBUF, &size, &length) == 0 && size <= 8192;
}
