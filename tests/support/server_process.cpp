/*
 * Starts the server binary as a child process and reads its standard error as a log on a thread of
 * its own, so the server never blocks on it. The reader appends to the log under a mutex and
 * notifies a condition variable; the constructor, log and the wait functions all read that shared
 * text. The constructor waits up to 10 s for the "listening on" line and takes the port from it.
 * stop sends SIGTERM, reaps the child and then joins the reader, which ends when the pipe closes.
 * The free functions are test clients: loopback connections from chosen addresses, a request sent
 * in pieces, and reading until close.
 */
#include "server_process.h"

#include "program_run.h"
#include "wait_until.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

server_process::server_process(const std::string& binary, const std::string& images_directory,
                               std::vector<std::string> options,
                               std::vector<std::string> environment)
{
    // Port 0 lets the server pick a free port, which is then read back from its log.
    std::vector<std::string> arguments = {binary, "--port", "0", "--images", images_directory};
    auto bind = std::find(options.begin(), options.end(), "--bind");
    // An explicit "--bind" "" is removed with its empty value, so the server falls back to its own
    // default address; any other --bind value is passed through.
    if (bind == options.end())
        arguments.insert(arguments.end(), {"--bind", "127.0.0.1"});
    else if (bind + 1 != options.end() && bind[1].empty())
        options.erase(bind, bind + 2);
    // The test has just written its images: they are served once they have
    // stayed unchanged this long (image_store_waits.h's), not the second an
    // operator's copy may take.
    if (std::find(options.begin(), options.end(), "--settle-time") == options.end())
        arguments.insert(arguments.end(), {"--settle-time", "40"});
    // The test's own options come after the defaults built above.
    arguments.insert(arguments.end(), options.begin(), options.end());
    int log_pipe[2];
    if (pipe(log_pipe) != 0)
        throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(log_pipe[1], 2);
        close(log_pipe[0]);
        close(log_pipe[1]);
        // Only standard error goes to the log pipe; standard output is inherited from the test.
        exec_program(arguments, environment);
    }
    // Closing the write end here lets the reader see the pipe's end once the server has closed its
    // copy.
    close(log_pipe[1]);
    log_reader_ = std::thread([this, fd = log_pipe[0]] {
        char buffer[4096];
        for (;;) {
            // While paused the pipe is not read, so once it fills the server's writes to standard
            // error block.
            if (log_paused_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            pollfd entry{fd, POLLIN, 0};
            // The 50 ms limit lets the loop notice a pause even when nothing arrives.
            if (poll(&entry, 1, 50) <= 0)
                continue;
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            {
                std::lock_guard<std::mutex> lock(log_mutex_);
                log_.append(buffer, static_cast<size_t>(got));
            }
            // Waiters are woken after the lock is released.
            log_grew_.notify_all();
        }
        close(fd);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::string marker = "listening on ";
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = log();
        size_t at = text.find(marker);
        size_t comma = at == std::string::npos ? at : text.find(',', at);
        if (comma != std::string::npos) {
            port_ = std::stoi(text.substr(text.rfind(':', comma) + 1));
            return;
        }
        // A server that has exited will never log the line, so the wait stops early and the log
        // goes into the error.
        if (!running())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("server did not start: " + log());
}

server_process::~server_process()
{
    stop();
    if (log_reader_.joinable())
        log_reader_.join();
}

int server_process::open_descriptors() const
{
    std::string directory = "/proc/" + std::to_string(pid_) + "/fd";
    int count = 0;
    // directory_iterator throws when the /proc entry is missing, as it is once the process is
    // gone.
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        (void)entry;
        ++count;
    }
    return count;
}

std::vector<std::string> server_process::descriptor_targets() const
{
    std::vector<std::string> targets;
    std::string directory = "/proc/" + std::to_string(pid_) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        std::error_code error;
        std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        // Descriptors whose link cannot be read are left out.
        if (!error)
            targets.push_back(target.string());
    }
    return targets;
}

bool server_process::running()
{
    // With WNOHANG, waitpid returns 0 while the child lives; once reaped, later calls return
    // non-zero and running stays false.
    return pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == 0;
}

int server_process::stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Setting pid_ to -1 after the wait makes later calls return the saved status without
        // signalling again.
        waitpid(pid_, &status_, 0);
        pid_ = -1;
        // The log's last lines arrive with the pipe's end.
        if (log_reader_.joinable())
            log_reader_.join();
    }
    return status_;
}

std::string server_process::log()
{
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
}

bool server_process::wait_for_log(const std::string& text, std::size_t from)
{
    // from lets a test look only at what was logged after a point, such as log().size() taken
    // before its action.
    return wait_for_log_where(
        [&](const std::string& log) { return log.find(text, from) != std::string::npos; });
}

bool server_process::wait_for_log_where(const std::function<bool(const std::string&)>& holds)
{
    std::unique_lock<std::mutex> lock(log_mutex_);
    // holds is called with log_mutex_ held, so it must not call log(); it is checked once at once,
    // then on each wakeup.
    return log_grew_.wait_for(lock, std::chrono::seconds(10), [&] { return holds(log_); });
}

int connect_loopback(int port)
{
    return connect_loopback_from("127.0.0.1", port);
}

int connect_small_window(int port, int receive_buffer)
{
    return connect_loopback_from("127.0.0.1", port, receive_buffer);
}

int connect_loopback_from(const char* source, int port, int receive_buffer)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Before the connect, so that the window offered is the small one.
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Whatever the source, the destination is always 127.0.0.1.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    // With this timeout, a recv waiting more than 10 s fails, and read_to_end then returns false.
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

int connect_from(const std::string& source, const std::string& server, int port)
{
    addrinfo hints{};
    // Both addresses must be numeric literals; no name lookup is done.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* from = nullptr;
    addrinfo* to = nullptr;
    if (getaddrinfo(source.c_str(), nullptr, &hints, &from) != 0)
        return -1;
    int fd = -1;
    if (getaddrinfo(server.c_str(), std::to_string(port).c_str(), &hints, &to) == 0) {
        // The socket's family follows the server's address, so source must be of the same family
        // for the bind to succeed.
        fd = socket(to->ai_family, SOCK_STREAM, 0);
        int yes = 1;
        // An address of a local route (fd00::/16) that no interface names.
        setsockopt(fd, SOL_IP, IP_FREEBIND, &yes, sizeof yes);
        timeval patience{5, 0};  // bounds the connect
        // On Linux the send timeout also bounds a blocking connect.
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        if (bind(fd, from->ai_addr, from->ai_addrlen) != 0 ||
            connect(fd, to->ai_addr, to->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
        freeaddrinfo(to);
    }
    freeaddrinfo(from);
    if (fd >= 0) {
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    return fd;
}

fetch_result fetch_image(int port, const std::vector<std::string>& request_pieces)
{
    return fetch_image_from("127.0.0.1", port, request_pieces);
}

fetch_result fetch_image_from(const char* source, int port,
                              const std::vector<std::string>& request_pieces)
{
    fetch_result result{false, "", false};
    int fd = connect_loopback_from(source, port);
    if (fd < 0)
        return result;
    result.connected = true;
    // A reset that comes before the request is sent is reported by the send;
    // the receive after it then sees only an end.
    bool reset_at_send = false;
    for (const std::string& piece : request_pieces) {
        // After a reset, closed_by_server is false even if the read that follows sees only an
        // orderly end.
        if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0 &&
            (errno == ECONNRESET || errno == EPIPE))
            reset_at_send = true;
        // Apart, so that each piece arrives in a segment of its own.
        if (request_pieces.size() > 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    result.closed_by_server = read_to_end(fd, result.reply) && !reset_at_send;
    close(fd);
    return result;
}

fetch_result fetch_image_v6(int port, const std::string& request)
{
    fetch_result result{false, "", false};
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return result;
    }
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    result.connected = true;
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    result.closed_by_server = read_to_end(fd, result.reply);
    close(fd);
    return result;
}

// The result is true only when recv returns 0; an error or a receive timeout returns false with
// the bytes so far kept in reply.
bool read_to_end(int fd, std::string& reply, int pause_ms, std::size_t chunk)
{
    char buffer[65536];
    // A chunk over the buffer's 64 KiB is cut to it; with chunk 1000 and pause_ms 100, at most
    // about 10 KB is read a second.
    chunk = std::min(chunk, sizeof buffer);
    for (;;) {
        ssize_t got = recv(fd, buffer, chunk, 0);
        if (got <= 0)
            return got == 0;
        reply.append(buffer, static_cast<size_t>(got));
        if (pause_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
}
