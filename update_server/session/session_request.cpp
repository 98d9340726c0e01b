// The request: read as it comes, judged, and answered by the image store.
#include "session/session.hpp"

#include <sys/socket.h>

#include <cstring>

#include "session/socket_calls.hpp"
#include "session/update_request_check.hpp"

namespace update_server_detail {

using asio::ip::tcp;

// The client may connect long before it asks: its owner is still deciding.
void session::read_request()
{
    // Reads only what is still missing of the fixed-size request, so any bytes beyond it stay in
    // the socket.
    ssize_t got = recv(fd_, request_ + received_, sizeof request_ - received_, 0);
    // would_block also covers EINTR, so an interrupted call waits for readiness instead of failing
    // the connection.
    if (got < 0 && would_block())
        return read_when_readable(&session::read_request);
    take_request_bytes(receive_error(got), got > 0 ? static_cast<std::size_t>(got) : 0);
}

// Reads again once the socket has something to tell: bytes, an end or an
// error, which the read itself then reports.
void session::read_when_readable(void (session::*read)())
{
    // The wait only signals readiness, and the read named by read then runs again. Capturing
    // shared_from_this keeps the session alive until the callback.
    watched().async_wait(tcp::socket::wait_read,
                         [self = shared_from_this(), read](asio::error_code error) {
                             // A session that has left the waiting phase ignores the wakeup. Other
                             // wait errors still run the read, whose recv then reports the error
                             // itself.
                             if (self->phase_ != phase::waiting ||
                                 error == asio::error::operation_aborted)
                                 return;
                             self->guarded([&] { (self.get()->*read)(); });
                         });
}

void session::take_request_bytes(const asio::error_code& error, std::size_t got)
{
    // Only the balancer's own connection (health_check_ is set while reading the PROXY header)
    // that sent no request byte ends as a health check; any other error refuses.
    if (error && health_check_ && received_ == 0)
        return health_check_ended();
    if (error == asio::error::eof)
        return refuse_with_close("closed before a whole request");
    if (error)
        return refuse_with_reset(error.message());
    // At most sizeof request_ (18) bytes are ever held, so the sum fits the uint8_t.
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
    // The unknown-serial limit is checked here but spent only when no image exists (take_answer),
    // so clients asking for real images never use it up.
    if (!context_.unknown_limit.allows(key(), context_.now_ms())) {
        // Summarised by the server's sweep, a line an address or network.
        ++context_.counters.unknown_rate_refused;
        count(request_outcome::refused);
        return end(true);
    }
    if (const char* refusal = context_.admission.download_refusal_for(key())) {
        count(request_outcome::refused);
        context_.log.limited(text_of(peer_) + " serial " + serial() + " refused: " + refusal,
                             std::string("refused: ") + refusal);
        return end(true);
    }
    // The phase turns busy before the lookup, because check_progress and the when_checked callback
    // act only on busy sessions; entering busy_list starts the time-out.
    phase_ = phase::busy;
    move_to(busy_list);
    image_answer answer = context_.images.find(verdict.serial_number);
    if (answer.what != image_answer::kind::checking)
        return take_answer(std::move(answer));
    // While the store checks, image_ holds the image under check, and waiting_check_ makes
    // check_progress skip the rate rule, since nothing has been sent yet.
    image_ = answer.image;
    waiting_check_ = true;
    context_.images.when_checked(image_, [self = shared_from_this()](image_answer later) {
        // Cleared even when the session has ended meanwhile, so the flag always reflects the
        // pending check.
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
        // A damaged image does not spend the unknown-serial limit: the serial exists.
        bool damaged = answer.why == image_answer::cause::damaged;
        count(damaged ? request_outcome::damaged : request_outcome::no_image);
        if (!damaged)
            context_.unknown_limit.spend(key(), context_.now_ms());
        context_.log.limited(text_of(peer_) + " serial " + serial() + ": " + answer.reason,
                             answer.kind.empty() ? answer.reason : answer.kind);
        image_.reset();  // a damaged version is kept by the store alone
        return finish();
    }
    image_ = std::move(answer.image);
    // Both marks start together, so the rate rule's first window and total time are measured from
    // the first send.
    sending_since_ms_ = window_start_ms_ = context_.now_ms();
    send_more();
}

}  // namespace update_server_detail
