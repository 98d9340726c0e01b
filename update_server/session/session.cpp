#include "session/session.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "session/update_request_check.hpp"
#include "session/look_again_rounds.hpp"

namespace update_server_detail {

using asio::ip::tcp;

namespace {

// The most a finished reply may have left unacknowledged for the server's
// shared looks; a larger rest waits on its socket.
constexpr std::size_t looked_at_again_most = 128 * 1024;

// Its close then sends a reset.
void close_with_reset(int fd)
{
    linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

}  // namespace

void reset(int fd)
{
    close_with_reset(fd);
    close(fd);
}

namespace {

// The kernel's tcp_info goes on past the C library's: its byte counts
// (Linux 4.1 and later) follow the pacing rates.
struct tcp_info_with_bytes {
    tcp_info known;
    std::uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
};
static_assert(offsetof(tcp_info_with_bytes, pacing_rate) == 104, "the kernel's layout");

char discarded[4096];  // what clients send after their request; read only to be dropped

bool would_block()
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// What a read that got `got` bytes says, as the event loop's reads say it.
asio::error_code receive_error(ssize_t got)
{
    if (got == 0)
        return asio::error::eof;
    if (got < 0)
        return asio::error_code(errno, asio::system_category());
    return {};
}

}  // namespace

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
                   std::to_string(context_.limits.idle_timeout_seconds) + " s,");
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

template <class Body>
void session::guarded(Body&& body)
{
    try {
        body();
    } catch (const std::exception& error) {
        fail(std::string("internal error: ") + error.what());
    } catch (...) {
        fail("internal error");
    }
}

// A balancer's connection: its PROXY header first, then the client's
// request, which may have come in the same read.
void session::read_proxy_header()
{
    if (!header_)
        header_.reset(new unsigned char[proxy_header_most]);
    ssize_t got =
        recv(fd_, header_.get() + header_received_, proxy_header_most - header_received_, 0);
    if (got < 0 && would_block())
        return read_when_readable(&session::read_proxy_header);
    take_proxy_header_bytes(receive_error(got), got > 0 ? static_cast<std::size_t>(got) : 0);
}

void session::take_proxy_header_bytes(const asio::error_code& error, std::size_t got)
{
    if (error && header_received_ == 0)
        return health_check_ended();  // the balancer's check: connected, then closed
    if (error == asio::error::eof)
        return refuse_with_close("closed before a whole request");
    if (error)
        return refuse_with_reset(error.message());
    header_received_ += got;
    bytes_read_ += got;
    proxy_header header = parse_proxy_header(header_.get(), header_received_);
    if (header.state == proxy_header::status::incomplete)
        return read_proxy_header();
    if (header.state == proxy_header::status::invalid) {
        count(request_outcome::malformed);
        return refuse_with_close(header.problem);
    }
    std::size_t rest = std::min(header_received_ - header.length, sizeof request_);
    memcpy(request_, header_.get() + header.length, rest);
    received_ = static_cast<std::uint8_t>(rest);
    header_.reset();
    if (!header.names_client) {
        health_check_ = true;  // the balancer's own connection: it keeps its address
    } else {
        context_.admission.forget_address(slot_);
        peer_ = tcp::endpoint(header.client, header.client_port);
        key_ = key_of(peer_.address());
        if (const char* refusal = context_.admission.claim_address(slot_, key_, context_.now_ms()))
            return refuse_with_reset(refusal);
    }
    if (received_ < sizeof request_)
        return read_request();
    answer_request();
}

// The client may connect long before it asks: its owner is still deciding.
// Most ask at once, and a request not there at the accept is mostly there
// a moment later. When the server is about to look at other sessions again
// anyway (replies waiting for their acknowledgement), it looks for this
// request with them before the event loop is told of the socket. (A look of
// its own, a timer and a wake-up for one request, cost more than the event.)
void session::read_request()
{
    ssize_t got = recv(fd_, request_ + received_, sizeof request_ - received_, 0);
    if (got < 0 && would_block() && received_ == 0 && !request_looked_for_again_ &&
        context_.look_again.any_due()) {
        request_looked_for_again_ = true;
        return context_.look_again.add(shared_from_this(), 0);
    }
    if (got < 0 && would_block())
        return read_when_readable(&session::read_request);
    take_request_bytes(receive_error(got), got > 0 ? static_cast<std::size_t>(got) : 0);
}

// Reads again once the socket has something to tell: bytes, an end or an
// error, which the read itself then reports.
void session::read_when_readable(void (session::*read)())
{
    watched().async_wait(tcp::socket::wait_read,
                         [self = shared_from_this(), read](asio::error_code error) {
                             if (self->phase_ != phase::waiting ||
                                 error == asio::error::operation_aborted)
                                 return;
                             self->guarded([&] { (self.get()->*read)(); });
                         });
}

void session::take_request_bytes(const asio::error_code& error, std::size_t got)
{
    if (error && health_check_ && received_ == 0)
        return health_check_ended();
    if (error == asio::error::eof)
        return refuse_with_close("closed before a whole request");
    if (error)
        return refuse_with_reset(error.message());
    received_ = static_cast<std::uint8_t>(received_ + got);
    bytes_read_ += got;
    if (received_ < sizeof request_)
        return read_request();
    answer_request();
}

void session::answer_request()
{
    request_verdict verdict = judge_update_request(request_);
    if (!verdict.accepted) {
        count(request_outcome::malformed);
        return refuse_with_close(verdict.refusal);
    }
    memcpy(serial_, verdict.serial_number.data(), sizeof serial_);
    if (!context_.unknown_limit.allows(network_of(key()), context_.now_ms())) {
        // Summarised by the server's sweep, a line a network.
        ++context_.counters.unknown_rate_refused;
        return end(true);
    }
    if (const char* refusal = context_.admission.download_refusal_for(key())) {
        context_.log.limited(text_of(peer_) + " serial " + serial() + " refused: " + refusal,
                             std::string("refused: ") + refusal);
        return end(true);
    }
    phase_ = phase::busy;
    move_to(busy_list);
    image_answer answer = context_.images.find(verdict.serial_number);
    if (answer.what != image_answer::kind::checking)
        return take_answer(std::move(answer));
    image_ = answer.image;
    waiting_check_ = true;
    context_.images.when_checked(image_, [self = shared_from_this()](image_answer later) {
        self->waiting_check_ = false;
        if (self->phase_ != phase::busy)
            return;
        self->guarded([&] { self->take_answer(std::move(later)); });
    });
}

void session::take_answer(image_answer answer)
{
    if (answer.what == image_answer::kind::failed) {
        count(request_outcome::failed);
        context_.log.limited(text_of(peer_) + " serial " + serial() + ": " + answer.reason +
                                 "; connection reset",
                             (answer.kind.empty() ? answer.reason : answer.kind) +
                                 "; connection reset",
                             server_log::error);
        return end(true);
    }
    if (answer.what == image_answer::kind::none) {
        bool damaged = answer.reason == "damaged image";
        count(damaged ? request_outcome::damaged : request_outcome::no_image);
        if (!damaged)
            context_.unknown_limit.spend(network_of(key()), context_.now_ms());
        context_.log.limited(text_of(peer_) + " serial " + serial() + ": " + answer.reason,
                             answer.kind.empty() ? answer.reason : answer.kind);
        image_.reset();  // a damaged version is kept by the store alone
        return finish();
    }
    image_ = std::move(answer.image);
    sending_since_ms_ = window_start_ms_ = context_.now_ms();
    send_more();
}

// The first call hands over a first flight of 8 KiB only, and the rest
// follows at once (an image of up to 256 KiB goes in one call: its reply
// fits the first windows, and a call fewer costs less). On loopback the
// client's acknowledgement of the first flight comes back within that first
// call, so the rest is cut into segments for the window the client has
// opened meanwhile. Handed over in one call, a 1 MiB image went out in
// segments sized for the initial window, the client's window grew more
// slowly, and 200 clients got a sixth less throughput. On a real link the
// first round trip carries more than 8 KiB anyway.
void session::send_more()
{
    constexpr std::size_t first_flight = 8 * 1024, in_one_call_most = 256 * 1024;
    std::size_t size = static_cast<std::size_t>(image_->stamp.size);
    bool first_call = sent_ == 0 && size > in_one_call_most;
    // Otherwise the socket's buffer bounds what one call takes.
    std::size_t want = first_call ? std::min(size, first_flight) : size - sent_;
    off_t offset = static_cast<off_t>(sent_);
    ssize_t sent = want == 0 ? 0 : sendfile(fd_, image_->fd, &offset, want);
    if (sent > 0) {
        sent_ += static_cast<std::size_t>(sent);
        context_.counters.bytes_sent += static_cast<unsigned long long>(sent);
        move_to(busy_list);  // its time-out starts again
        if (first_call && static_cast<std::size_t>(sent) == want && sent_ < size)
            return send_more();
        if (sent_ == size)
            return await_acknowledgement(static_cast<std::size_t>(sent));
        return wait_writable();
    }
    if (sent == 0 && want == 0)
        return confirm_whole();
    if (sent == 0)
        return image_changed();  // the file got shorter in place
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return wait_writable();
    std::string why = strerror(errno);
    count(request_outcome::cut);
    context_.log.limited(text_of(peer_) + " serial " + serial() + ": client gone mid-reply (" +
                             why + "), sent " + std::to_string(sent_) + " of " +
                             std::to_string(image_->stamp.size) + " bytes",
                         "client gone mid-reply");
    end(true);
}

void session::wait_writable()
{
    watched().async_wait(tcp::socket::wait_write,
                         [self = shared_from_this()](asio::error_code error) {
                             if (error || self->phase_ != phase::busy)
                                 return;
                             self->guarded([&] { self->send_more(); });
                         });
}

// The whole image is handed over, but until the client has acknowledged
// it the socket still refers to the file's pages, and a write into the file
// could reach the client in a retransmission. So the close in order waits
// for the send queue to drain, and then the file must still hold the bytes
// judged. A client that takes nothing meanwhile is cut by the idle time-out
// as any other.
//
// A client near enough acknowledges a small rest within a millisecond or
// two, so the looks at it are the server's, shared by every reply due for a
// look at the same time (a timer a round, no event per socket): after 0.1,
// 0.2, 0.4, 0.8 and 1.6 ms. A reply still not acknowledged then, or with
// more than 128 KiB left, waits on its socket, which costs nothing however
// long it takes. Right after the last call the client can't have
// acknowledged much of it, so no look is taken then when the sizes alone
// tell the way: a reply of up to 128 KiB goes to the first shared look, and
// one whose last call handed over more waits on its socket at once.
void session::await_acknowledgement(std::size_t last_call)
{
    if (sent_ <= looked_at_again_most || last_call > looked_at_again_most)
        return look_again_or_wait(last_call);
    confirm_whole();
}

void session::confirm_whole()
{
    connection_look look = look_at_connection();
    if (look.unacknowledged > 0 && look.closed)
        return gone_before_acknowledging();
    if (look.unacknowledged > 0)
        return look_again_or_wait(look.unacknowledged);
    if (!still_the_version(*image_))
        return image_changed();
    complete(look.unread);
}

// The server's next shared look while it has looks left for the reply (the
// first only for a small rest), else the wait on its socket.
void session::look_again_or_wait(std::size_t unacknowledged)
{
    constexpr unsigned shared_looks = look_again_rounds::rounds;
    unsigned looks = acknowledgement_looks_;
    if (looks < shared_looks && (looks > 0 || unacknowledged <= looked_at_again_most)) {
        acknowledgement_looks_ = static_cast<std::uint8_t>(looks + 1);
        return context_.look_again.add(shared_from_this(), looks);
    }
    acknowledgement_looks_ = shared_looks;
    wait_acknowledged(unacknowledged);
}

void session::look_again()
{
    if (phase_ == phase::waiting)
        guarded([&] { read_request(); });
    else if (phase_ == phase::busy && image_ && !waiting_check_)
        guarded([&] { confirm_whole(); });
}

// One call tells all the wait for the acknowledgement needs: what the
// client has not acknowledged yet; whether it is gone (a client that reset
// the connection never acknowledges the rest); and whether it sent more
// than its request, which the close must then read first.
session::connection_look session::look_at_connection()
{
    connection_look look;
    tcp_info_with_bytes info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return look;  // not a TCP socket after all: nothing to wait for
    look.closed = info.known.tcpi_state == TCP_CLOSE;
    if (length < sizeof info) {
        look.unacknowledged = held_by_socket();  // a kernel without the byte counts
        return look;
    }
    look.unacknowledged = sent_ - std::min<std::size_t>(sent_, info.bytes_acked);
    look.unread = info.bytes_received != bytes_read_;
    return look;
}

void session::gone_before_acknowledging()
{
    count(request_outcome::cut);
    context_.log.limited(text_of(peer_) + " serial " + serial() +
                             ": client gone mid-reply (reset before it acknowledged the end), "
                             "sent " + std::to_string(sent_) + " of " +
                             std::to_string(image_->stamp.size) + " bytes",
                         "client gone mid-reply");
    end(true);
}

// No event tells of an empty send queue, but one tells of room in it: with
// the send buffer shrunk to its least (nothing more is to be written), the
// socket counts as writable again only once all but a last few hundred bytes
// are acknowledged. The poll notes that it is not writable now, so that the
// kernel reports the room when acknowledgements make it (with more than a
// few KiB left it can't be, and the wait's registration notes it as well).
// What is left after that is looked at again after 50 us, then twice as long
// each time up to 50 ms.
void session::wait_acknowledged(std::size_t unacknowledged)
{
    if (acknowledged_wait_.count() == 0) {
        acknowledged_wait_ = std::chrono::microseconds(1);
        int least = 1;
        pollfd entry{fd_, POLLOUT, 0};
        bool surely_not_writable = unacknowledged > 16 * 1024;
        if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &least, sizeof least) == 0 &&
            (surely_not_writable || poll(&entry, 1, 0) == 0))
            return watched().async_wait(tcp::socket::wait_write,
                                        [self = shared_from_this()](asio::error_code error) {
                                            if (error || self->phase_ != phase::busy)
                                                return;
                                            self->guarded([&] { self->confirm_whole(); });
                                        });
    }
    constexpr std::chrono::microseconds first_look{50}, longest_wait{50000};
    if (!acknowledged_timer_)
        acknowledged_timer_.reset(new asio::steady_timer(socket_.get_executor()));
    acknowledged_wait_ = std::min(longest_wait, std::max(first_look, acknowledged_wait_ * 2));
    acknowledged_timer_->expires_after(acknowledged_wait_);
    acknowledged_timer_->async_wait([self = shared_from_this()](asio::error_code error) {
        if (error || self->phase_ != phase::busy)
            return;
        self->guarded([&] { self->confirm_whole(); });
    });
}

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

// What the client has received: bytes handed to the socket less those
// it still holds, sent or not, unacknowledged.
std::size_t session::delivered()
{
    return sent_ - std::min(sent_, held_by_socket());
}

// Bytes handed to the socket that the client has not acknowledged yet,
// sent or not (none when it can't tell).
std::size_t session::held_by_socket()
{
    int held = 0;
    if (ioctl(fd_, SIOCOUTQ, &held) != 0 || held < 0)
        return 0;
    return static_cast<std::size_t>(held);
}

// The rate is judged by what the client has received: the socket's buffer
// grows to megabytes, and the kernel calls it writable again only once a
// third of it has drained, so that what was written stands still for a
// minute and more under a client that reads at 16 KB/s. A balancer between
// them passes the reply on in bursts, for the same reason on its own side:
// a window that saw too little is forgiven while the download's average
// since its first byte still makes the minimum.
void session::check_progress(std::uint64_t now_ms)
{
    if (phase_ != phase::busy || !image_ || waiting_check_)
        return;
    const session_limits& settings = context_.limits;
    if (settings.max_download_seconds != 0 &&
        now_ms - sending_since_ms_ >= settings.max_download_seconds * 1000ULL)
        return cut("cut, too slow: not complete within --max-download-time " +
                   std::to_string(settings.max_download_seconds) + " s,");
    std::size_t received = delivered();
    if (received > last_delivered_) {
        last_delivered_ = received;
        move_to(busy_list);  // taking its reply: its time-out starts again
    }
    if (settings.min_rate == 0 || now_ms - window_start_ms_ < settings.rate_window_seconds * 1000ULL)
        return;
    std::uint64_t window_minimum =
        static_cast<std::uint64_t>(settings.min_rate) * settings.rate_window_seconds;
    std::uint64_t since_start_ms = now_ms - sending_since_ms_;
    std::uint64_t moved = received - window_delivered_;
    if (moved < window_minimum &&
        received * 1000ULL < static_cast<std::uint64_t>(settings.min_rate) * since_start_ms)
        return cut("cut, too slow: " + std::to_string(moved) + " bytes received in " +
                   std::to_string(settings.rate_window_seconds) + " s, " +
                   std::to_string(received) + " in " + std::to_string(since_start_ms / 1000) +
                   " s since its start, below --min-rate " + std::to_string(settings.min_rate) +
                   ",");
    window_start_ms_ = now_ms;
    window_delivered_ = received;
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
    phase_ = phase::closed;
    count(request_outcome::refused);  // ended before any other word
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

namespace update_server_detail {

void session::count(request_outcome outcome)
{
    if (counted_)
        return;
    counted_ = true;
    count_request(context_.counters, outcome);
}

}  // namespace update_server_detail
