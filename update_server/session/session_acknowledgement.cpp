// The wait for the client to acknowledge the whole reply before it counts
// as complete.
#include "session/session.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace update_server_detail {

using asio::ip::tcp;

namespace {

// The kernel's tcp_info goes on past the C library's: its byte counts
// (Linux 4.1 and later) follow the pacing rates.
struct tcp_info_with_bytes {
    tcp_info known;
    std::uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
};
static_assert(offsetof(tcp_info_with_bytes, pacing_rate) == 104, "the kernel's layout");

}  // namespace

// The whole image is handed over, but until the client has acknowledged
// it the socket still refers to the file's pages, and a write into the file
// could reach the client in a retransmission. So the close in order waits
// for the send queue to drain, and then the file must still hold the bytes
// judged. A client that takes nothing meanwhile is cut by the idle time-out
// as any other. Right after the last call the client can't have
// acknowledged much of it, so the reply waits on its socket at once.
void session::await_acknowledgement(std::size_t last_call)
{
    wait_acknowledged(last_call);
}

void session::confirm_whole()
{
    connection_look look = look_at_connection();
    if (look.unacknowledged > 0 && look.closed)
        return gone_before_acknowledging();
    if (look.unacknowledged > 0)
        return wait_acknowledged(look.unacknowledged);
    if (!still_the_version(*image_))
        return image_changed();
    complete(look.unread);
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

// Bytes handed to the socket that the client has not acknowledged yet,
// sent or not (none when it can't tell).
std::size_t session::held_by_socket()
{
    int held = 0;
    if (ioctl(fd_, SIOCOUTQ, &held) != 0 || held < 0)
        return 0;
    return static_cast<std::size_t>(held);
}

}  // namespace update_server_detail
