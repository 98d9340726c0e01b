/*
 * Runs a scripted TCP server in a background thread so a test can watch what a client sends and
 * control what it gets back. The constructor binds to the given address on a port the kernel
 * picks, starts listening and only then starts the thread. `serve` accepts one connection at a
 * time and hands it to `answer`, which reads up to 18 request bytes and then plays the script's
 * chunks, pauses, holds, stalls and resets. `stop` (also run by the destructor) sets `stopping_`,
 * wakes a held chunk, joins the thread and closes the listener. The atomics, the gate's mutex and
 * condition variable are the state the test thread shares with the serving thread.
 */
#include "update_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

// Polls in 50 ms slices so that a stop is noticed within about 50 ms; a poll error or time-out
// just polls again. Returns true when the descriptor is readable: a pending connection on a
// listener, data or end of stream on a connection.
static bool wait_readable(int fd, const std::atomic<bool>& stopping)
{
    while (!stopping) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 50) > 0)
            return true;
    }
    return false;
}

update_peer::update_peer(peer_script script, const char* bind_address) : script_(std::move(script))
{
    // An IPv6 address (such as ::1) has a colon; an IPv4 one doesn't.
    bool ipv6 = strchr(bind_address, ':') != nullptr;
    listener_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Zeroed, so the port stays 0 and bind takes any free port; getsockname below reads back the
    // one chosen.
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, bind_address, &v6.sin6_addr);
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        inet_pton(AF_INET, bind_address, &v4.sin_addr);
        length = sizeof v4;
    }
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 8) != 0)
        throw std::runtime_error("update_peer: cannot listen");
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                       : reinterpret_cast<sockaddr_in&>(address).sin_port);
    // Started last, because `serve` reads `listener_` and the test may read `port_` as soon as the
    // constructor returns.
    thread_ = std::thread([this] { serve(); });
}

update_peer::~update_peer()
{
    // Running `stop` again is harmless: the thread is no longer joinable and `listener_` is
    // already -1.
    stop();
}

void peer_gate::open()
{
    std::lock_guard<std::mutex> lock(mutex);
    opened = true;
    opened_or_stopping.notify_all();
}

bool peer_gate::is_open()
{
    std::lock_guard<std::mutex> lock(mutex);
    return opened;
}

void update_peer::stop()
{
    // Setting the flag under the gate's mutex means `answer` cannot test its wait predicate, find
    // it false, and then miss this notify.
    if (peer_gate* gate = script_.hold_last_chunk) {
        std::lock_guard<std::mutex> lock(gate->mutex);
        stopping_ = true;
        gate->opened_or_stopping.notify_all();
    }
    stopping_ = true;
    // Joined before the listener closes, so `serve` never polls or accepts on a closed descriptor.
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        close(listener_);
    listener_ = -1;
}

std::string update_peer::request() const
{
    return request_;
}

void update_peer::serve()
{
    while (wait_readable(listener_, stopping_)) {
        // Connections are served one by one: a second client stays in the listen queue until the
        // first one's `answer` returns.
        int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0)
            continue;
        // Counted before answering, so connections closed or reset at accept are counted too.
        ++connections_;
        answer(connection);
        close(connection);
    }
    // A client whose connect() succeeded sits in the listen queue whether or
    // not this thread ran since: on a busy machine the client can connect,
    // give up and end, and the test stop the peer, all before this thread
    // gets back from its last poll. Those connections count too.
    fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
    // Non-blocking, so `accept` fails once the queue is empty instead of waiting; these late
    // connections are closed without an answer.
    for (int connection; (connection = accept(listener_, nullptr, nullptr)) >= 0;) {
        ++connections_;
        close(connection);
    }
}

static void reset_on_close(int connection)
{
    // Linger on with a zero time-out makes the later `close` send a reset instead of a normal
    // close.
    linger abortive{1, 0};
    setsockopt(connection, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

void update_peer::answer(int connection)
{
    if (script_.reset_at_accept)
        reset_on_close(connection);
    if (script_.reset_at_accept || script_.close_at_accept)
        return;
    char buffer[18];
    while (request_.size() < sizeof buffer && wait_readable(connection, stopping_)) {
        // Asks only for what is missing from 18, so `request_` never grows past 18: after 10
        // bytes, at most 8 more are read. Because `request_` is kept across connections, a later
        // connection reads nothing once 18 bytes are held.
        ssize_t got = recv(connection, buffer, sizeof buffer - request_.size(), 0);
        if (got <= 0)
            break;
        request_.append(buffer, static_cast<size_t>(got));
    }
    // Set even when fewer than 18 bytes came, for example when the client closed early.
    request_received_ = true;
    int on = 1;
    // Disables Nagle's algorithm, so each small chunk goes out at once instead of waiting to be
    // merged with the next.
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    do {
        for (const std::string& chunk : script_.chunks) {
            // The address comparison picks out the last element. With `repeat_chunks` the last
            // chunk waits on every round, but once the gate is open it stays open.
            if (script_.hold_last_chunk && &chunk == &script_.chunks.back()) {
                peer_gate& gate = *script_.hold_last_chunk;
                std::unique_lock<std::mutex> lock(gate.mutex);
                gate.opened_or_stopping.wait(lock, [&] { return gate.opened || stopping_; });
            }
            // With `MSG_NOSIGNAL`, a send to a closed client fails instead of raising SIGPIPE. A
            // failed send ends the answer, so the stall and the final reset are skipped.
            if (stopping_ || send(connection, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0)
                return;
            // Give the client time to take each chunk in a receive of its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(script_.chunk_pause_ms));
        }
    } while (script_.repeat_chunks);
    if (script_.stall_after_chunks) {
        while (!stopping_)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reached only when every chunk was sent. The reset happens when `serve` closes the
    // connection.
    if (script_.reset_after_chunks)
        reset_on_close(connection);
}
