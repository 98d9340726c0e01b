// The reply: the image handed to the socket straight from its file.
#include "session/session.hpp"

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace update_server_detail {

using asio::ip::tcp;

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

}  // namespace update_server_detail
