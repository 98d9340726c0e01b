// The ways a connection ends, each logged and counted once.
#include "session/session.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/connection_reset.hpp"
#include "session/socket_calls.hpp"

namespace update_server_detail {

using asio::ip::tcp;

namespace {

char discarded[4096];  // what clients send after their request; read only to be dropped

}  // namespace

// Written into in place while it was sent: what the client got may be a
// mix of two versions, so the download ends with a reset.
void session::image_changed()
{
    count(request_outcome::cut);
    context_.log.line("%s serial %s: its image changed while it was sent, after %zu of %lld "
                      "bytes; connection reset",
                      text_of(peer_).c_str(), serial().c_str(), sent_,
                      static_cast<long long>(image_->stamp.size));
    end(true);
}

void session::complete(bool unread)
{
    count(request_outcome::complete);
    // Whole milliseconds, printed as integers: formatting a floating-point
    // number took about as long as the rest of the line.
    auto taken = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - started_)
                     .count();
    long long milliseconds = (taken + 500) / 1000;
    context_.log.line("%s serial %s, sent %zu bytes in %lld.%03lld s: complete",
                      text_of(peer_).c_str(), serial().c_str(), sent_, milliseconds / 1000,
                      milliseconds % 1000);
    image_.reset();
    if (!unread)
        return close_quietly();
    finish();
}

// Ends the reply. A close with unread bytes in the socket would be sent
// as a reset, and a reset can make the client drop the end of the reply
// it has not read yet. A client that sent nothing after its request (as
// vellor_update does) is closed at once, and its reply follows in order;
// one that sent more is read until it closes.
void session::finish()
{
    ssize_t got = recv(fd_, discarded, sizeof discarded, 0);
    if (got == 0 || (got < 0 && errno != EINTR))
        return close_quietly();  // nothing more came (EAGAIN), or the client is gone
    phase_ = phase::finished;
    move_to(finished_list);
    context_.admission.release_address(slot_);  // a finished reply holds no slot of its address
    shutdown(fd_, SHUT_WR);
    wait_for_close();
}

// A read a wake-up, so that a client that keeps sending can't hold the loop.
void session::wait_for_close()
{
    watched().async_wait(tcp::socket::wait_read,
                         [self = shared_from_this()](asio::error_code error) {
                             if (self->phase_ != phase::finished ||
                                 error == asio::error::operation_aborted)
                                 return;
                             if (error)
                                 return self->close_quietly();
                             ssize_t got = recv(self->fd_, discarded, sizeof discarded, 0);
                             if (got == 0 || (got < 0 && !would_block()))
                                 return self->close_quietly();
                             self->guarded([&] { self->wait_for_close(); });
                         });
}

void session::cut(const std::string& why)
{
    count(request_outcome::cut);
    if (image_ && !waiting_check_)
        context_.log.line("%s serial %s: %s after %zu of %lld bytes; connection reset",
                          text_of(peer_).c_str(), serial().c_str(), why.c_str(), sent_,
                          static_cast<long long>(image_->stamp.size));
    else
        context_.log.line("%s serial %s: %s before its image was ready; connection reset",
                          text_of(peer_).c_str(), serial().c_str(), why.c_str());
    end(true);
}

void session::fail(const std::string& why)
{
    if (phase_ == phase::closed)
        return;
    count(request_outcome::failed);
    context_.log.line_at(server_log::error, "%s %s; connection reset", text_of(peer_).c_str(),
                          why.c_str());
    end(true);
}

void session::refuse_with_close(const std::string& why)
{
    context_.log.limited(text_of(peer_) + " refused: " + why, "refused: " + why);
    finish();
}

void session::refuse_with_reset(const std::string& why)
{
    context_.log.limited(text_of(peer_) + " refused: " + why, "refused: " + why);
    end(true);
}

// Not a request: neither logged nor counted.
void session::health_check_ended()
{
    counted_ = true;
    close_quietly();
}

void session::end(bool with_reset)
{
    if (phase_ == phase::closed)
        return;
    // A session waiting for its image's check is owned by that wait alone
    // when the server ends it (a cut, an eviction): it lives to the end here.
    std::shared_ptr<session> self = shared_from_this();
    phase_ = phase::closed;
    count(request_outcome::no_request);  // ended before any other word
    if (waiting_check_) {
        waiting_check_ = false;
        context_.images.stop_waiting(image_);
    }
    if (acknowledged_timer_)
        acknowledged_timer_->cancel();
    image_.reset();
    if (with_reset)
        close_with_reset(fd_);
    asio::error_code ignored;
    if (socket_.is_open())
        socket_.close(ignored);
    else
        close(fd_);
    fd_ = -1;
    context_.ended(slot_);
}

}  // namespace update_server_detail
