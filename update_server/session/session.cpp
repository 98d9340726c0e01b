// A session's start, and what the server tells it: a time-out, an eviction,
// the shutdown.
#include "session/session.hpp"

#include <unistd.h>

#include <stdexcept>

#include "observe/seconds_text.hpp"

namespace update_server_detail {

using asio::ip::tcp;

session::session(int fd, bool ipv6, const tcp::endpoint& peer, slot_id slot,
                 session_context& context)
    : fd_(fd), socket_(context.io), ipv6_(ipv6), context_(context), slot_(slot), peer_(peer),
      key_(key_of(peer.address())), started_(std::chrono::steady_clock::now())
{
}

session::~session()
{
    if (fd_ >= 0 && !socket_.is_open())
        close(fd_);
}

// The event loop learns of the socket only when it has to wait for it: a
// request that is there at the accept, answered by an image that fits in
// the socket's buffer, is served without it.
tcp::socket& session::watched()
{
    if (!socket_.is_open()) {
        asio::error_code error;
        socket_.assign(ipv6_ ? tcp::v6() : tcp::v4(), fd_, error);
        if (error)
            throw std::runtime_error("cannot watch the connection: " + error.message());
    }
    return socket_;
}

void session::move_to(list_id list)
{
    context_.admission.move_to(slot_, list, context_.now_ms());
}

void session::start()
{
    guarded([&] { behind_balancer ? read_proxy_header() : read_request(); });
}

void session::time_out()
{
    if (phase_ == phase::waiting)
        return refuse_with_reset("idle time-out, no request");
    if (phase_ == phase::busy)
        return cut("cut, the client took nothing for " +
                   seconds_text(context_.limits.idle_timeout_ms) + " s,");
    close_quietly();
}

void session::evict(const char* why)
{
    if (phase_ == phase::waiting) {
        count(request_outcome::evicted);
        return refuse_with_reset(std::string("evicted to make room: ") + why);
    }
    if (phase_ == phase::busy) {
        count(request_outcome::evicted);
        return cut(std::string("cut to make room: ") + why + ",");
    }
    close_quietly();
}

void session::shut_out()
{
    if (phase_ == phase::waiting)
        return refuse_with_reset("server stopping");
    if (phase_ == phase::busy)
        return cut("cut by shutdown");
    close_quietly();
}

void session::count(request_outcome outcome)
{
    if (counted_)
        return;
    counted_ = true;
    count_request(context_.counters, outcome);
}

}  // namespace update_server_detail
