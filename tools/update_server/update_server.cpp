#include "update_server.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "update_request_check.hpp"

namespace update_server_detail {

using asio::ip::tcp;

namespace {

address_key key_of(const asio::ip::address& address)
{
    std::uint64_t high = 0, low = 0;
    if (address.is_v4()) {
        low = 0xFFFF00000000ULL | address.to_v4().to_uint();
    } else {
        asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
        if (address.to_v6().is_v4_mapped()) {
            low = 0xFFFF00000000ULL | asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_uint();
        } else {
            // One IPv6 client commonly holds a whole /64.
            for (int i = 0; i < 8; ++i)
                high = high << 8 | bytes[i];
        }
    }
    return {high, low};
}

std::string text_of(const tcp::endpoint& peer)
{
    std::string address = peer.address().to_string();
    if (peer.address().is_v6())
        address = "[" + address + "]";
    return address + ":" + std::to_string(peer.port());
}

// A socket closed so that the client sees a failed receive, never an
// orderly end that could pass for a whole (or an empty) reply.
void reset(tcp::socket& socket)
{
    asio::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

char discarded[4096];  // what clients send after their request; read only to be dropped

}  // namespace

// One client's connection, from its accept to its close. The server keeps it
// in one of its lists (waiting for the request, busy, finished); its pending
// handlers keep it alive.
class session : public std::enable_shared_from_this<session> {
public:
    enum class phase : std::uint8_t { waiting, busy, finished, closed };

    session(tcp::socket socket, const tcp::endpoint& peer, update_server& server)
        : socket_(std::move(socket)), server_(server), peer_(peer),
          started_(std::chrono::steady_clock::now())
    {
    }

    // The socket is non-blocking from its accept on.
    void start() { read_request(); }

    // Called by the server.
    void time_out()
    {
        if (phase_ == phase::waiting)
            return refuse_with_reset("idle time-out, no request");
        if (phase_ == phase::busy)
            return cut("cut, the client took nothing for " +
                       std::to_string(server_.settings_.idle_timeout_seconds) + " s,");
        close_quietly();
    }
    void evict()
    {
        if (phase_ == phase::waiting)
            return refuse_with_reset("evicted to make room: waited longest without a request");
        close_quietly();
    }
    void shut_out()
    {
        if (phase_ == phase::waiting)
            return refuse_with_reset("server stopping");
        if (phase_ == phase::busy)
            return cut("cut by shutdown");
        close_quietly();
    }

    address_key key() const { return key_of(peer_.address()); }

    session* prev = nullptr;
    session* next = nullptr;
    std::uint32_t deadline = 0;
    std::int8_t list = -1;  // which of the server's lists holds it
    bool holds_address_slot = true;
    phase phase_ = phase::waiting;

private:
    template <class Body>
    void guarded(Body&& body)
    {
        try {
            body();
        } catch (const std::exception& error) {
            fail(std::string("internal error: ") + error.what());
        } catch (...) {
            fail("internal error");
        }
    }

    // The client may connect long before it asks: its owner is still deciding.
    // (Asio tries the read at once and, when nothing is there yet, waits for
    // the socket without a further system call.)
    void read_request()
    {
        socket_.async_read_some(
            asio::buffer(request_ + received_, sizeof request_ - received_),
            [self = shared_from_this()](asio::error_code error, std::size_t got) {
                if (self->phase_ != phase::waiting || error == asio::error::operation_aborted)
                    return;
                self->guarded([&] { self->take_request_bytes(error, got); });
            });
    }

    void take_request_bytes(const asio::error_code& error, std::size_t got)
    {
        if (error == asio::error::eof)
            return refuse_with_close("closed before a whole request");
        if (error)
            return refuse_with_reset(error.message());
        received_ = static_cast<std::uint8_t>(received_ + got);
        if (received_ < sizeof request_)
            return read_request();
        answer_request();
    }

    void answer_request()
    {
        request_verdict verdict = judge_update_request(request_);
        if (!verdict.accepted)
            return refuse_with_close(verdict.refusal);
        memcpy(serial_, verdict.serial_number.data(), sizeof serial_);
        phase_ = phase::busy;
        server_.move_to(this, update_server::busy_list);
        image_answer answer = server_.images_.find(verdict.serial_number);
        if (answer.what != image_answer::kind::checking)
            return take_answer(std::move(answer));
        server_.images_.when_checked(answer.image, [self = shared_from_this()](image_answer later) {
            if (self->phase_ != phase::busy)
                return;
            self->guarded([&] { self->take_answer(std::move(later)); });
        });
    }

    void take_answer(image_answer answer)
    {
        if (answer.what == image_answer::kind::failed) {
            server_.log_.line("%s serial %s: %s; connection reset", text_of(peer_).c_str(),
                              serial().c_str(), answer.reason.c_str());
            return end(true);
        }
        if (answer.what == image_answer::kind::none) {
            server_.log_.limited(text_of(peer_) + " serial " + serial() + ": " + answer.reason,
                                 answer.kind.empty() ? answer.reason : answer.kind);
            return finish();
        }
        image_ = std::move(answer.image);
        send_more();
    }

    // The first call hands over a first flight of 8 KiB only, and the rest
    // follows at once. On loopback the client's acknowledgement of the first
    // flight comes back within that first call, so the rest is cut into
    // segments for the window the client has opened meanwhile. Handed over in
    // one call, a 1 MiB image went out in segments sized for the initial
    // window, the client's window grew more slowly, and 200 clients got a
    // sixth less throughput. On a real link the first round trip carries more
    // than 8 KiB anyway.
    void send_more()
    {
        constexpr std::size_t first_flight = 8 * 1024;
        std::size_t size = static_cast<std::size_t>(image_->stamp.size);
        bool first_call = sent_ == 0;
        // Otherwise the socket's buffer bounds what one call takes.
        std::size_t want = first_call ? std::min(size, first_flight) : size - sent_;
        off_t offset = static_cast<off_t>(sent_);
        ssize_t sent = want == 0 ? 0 : sendfile(socket_.native_handle(), image_->fd, &offset, want);
        if (sent > 0) {
            sent_ += static_cast<std::size_t>(sent);
            server_.move_to(this, update_server::busy_list);  // its time-out starts again
            if (first_call && static_cast<std::size_t>(sent) == want && sent_ < size)
                return send_more();
            // What went out must be what was checked: a file written to while
            // it is sent is never passed off as a whole image.
            if (!image_->unchanged())
                return changed_while_sent();
            if (sent_ == size)
                return complete();
            return wait_writable();
        }
        if (sent == 0 && want == 0)
            return complete();
        if (sent == 0)
            return changed_while_sent();  // the file got shorter
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return wait_writable();
        std::string why = strerror(errno);
        server_.log_.limited(text_of(peer_) + " serial " + serial() + ": client gone mid-reply (" +
                                 why + "), sent " + std::to_string(sent_) + " of " +
                                 std::to_string(image_->stamp.size) + " bytes",
                             "client gone mid-reply");
        end(true);
    }

    void wait_writable()
    {
        socket_.async_wait(tcp::socket::wait_write,
                           [self = shared_from_this()](asio::error_code error) {
                               if (error || self->phase_ != phase::busy)
                                   return;
                               self->guarded([&] { self->send_more(); });
                           });
    }

    void changed_while_sent()
    {
        server_.log_.line("%s serial %s: image changed while it was sent, cut after %zu of %lld "
                          "bytes; connection reset (replace images by rename)",
                          text_of(peer_).c_str(), serial().c_str(), sent_,
                          static_cast<long long>(image_->stamp.size));
        end(true);
    }

    void complete()
    {
        double taken =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        server_.log_.line("%s serial %s, sent %zu bytes in %.3f s: complete", text_of(peer_).c_str(),
                          serial().c_str(), sent_, taken);
        image_.reset();
        finish();
    }

    // Ends the reply. A close with unread bytes in the socket would be sent
    // as a reset, and a reset can make the client drop the end of the reply
    // it has not read yet. A client that sent nothing after its request (as
    // vellor_update does) is closed at once, and its reply follows in order;
    // one that sent more is read until it closes.
    void finish()
    {
        ssize_t got = recv(socket_.native_handle(), discarded, sizeof discarded, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EINTR))
            return close_quietly();  // nothing more came (EAGAIN), or the client is gone
        phase_ = phase::finished;
        server_.move_to(this, update_server::finished_list);
        server_.release_address(this);  // a finished reply holds no slot of its address
        asio::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        wait_for_close();
    }

    void wait_for_close()
    {
        socket_.async_read_some(asio::buffer(discarded),
                                [self = shared_from_this()](asio::error_code error, std::size_t) {
                                    if (self->phase_ != phase::finished ||
                                        error == asio::error::operation_aborted)
                                        return;
                                    if (error)
                                        return self->close_quietly();
                                    self->wait_for_close();
                                });
    }

    void cut(const std::string& why)
    {
        if (image_)
            server_.log_.line("%s serial %s: %s after %zu of %lld bytes; connection reset",
                              text_of(peer_).c_str(), serial().c_str(), why.c_str(), sent_,
                              static_cast<long long>(image_->stamp.size));
        else
            server_.log_.line("%s serial %s: %s before its image was ready; connection reset",
                              text_of(peer_).c_str(), serial().c_str(), why.c_str());
        end(true);
    }

    void fail(const std::string& why)
    {
        if (phase_ == phase::closed)
            return;
        server_.log_.line("%s %s; connection reset", text_of(peer_).c_str(), why.c_str());
        end(true);
    }

    void refuse_with_close(const std::string& why)
    {
        server_.log_.limited(text_of(peer_) + " refused: " + why, "refused: " + why);
        finish();
    }

    void refuse_with_reset(const std::string& why)
    {
        server_.log_.limited(text_of(peer_) + " refused: " + why, "refused: " + why);
        end(true);
    }

    void close_quietly() { end(false); }

    void end(bool with_reset)
    {
        if (phase_ == phase::closed)
            return;
        phase_ = phase::closed;
        image_.reset();
        if (with_reset) {
            reset(socket_);
        } else {
            asio::error_code ignored;
            socket_.close(ignored);
        }
        server_.session_ended(this);
    }

    std::string serial() const { return std::string(serial_, sizeof serial_); }

    tcp::socket socket_;
    update_server& server_;
    tcp::endpoint peer_;
    std::chrono::steady_clock::time_point started_;
    image_ref image_;
    std::size_t sent_ = 0;
    unsigned char request_[18] = {};
    std::uint8_t received_ = 0;
    char serial_[8] = {};
};

void session_list::push_back(session* s)
{
    s->prev = tail;
    s->next = nullptr;
    (tail ? tail->next : head) = s;
    tail = s;
    ++size;
}

void session_list::remove(session* s)
{
    (s->prev ? s->prev->next : head) = s->next;
    (s->next ? s->next->prev : tail) = s->prev;
    s->prev = s->next = nullptr;
    --size;
}

}  // namespace update_server_detail

using asio::ip::tcp;
using update_server_detail::session;

namespace {

tcp::acceptor listen_on(asio::io_context& io, const server_settings& settings)
{
    asio::error_code error;
    tcp::resolver resolver(io);
    auto found = resolver.resolve(settings.bind_host, std::to_string(settings.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, error);
    if (error || found.empty())
        throw std::runtime_error("--bind " + settings.bind_host + ": cannot resolve (" +
                                 error.message() + ")");
    tcp::endpoint endpoint = found.begin()->endpoint();
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), error);
    if (!error)
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        throw std::runtime_error("--bind " + settings.bind_host + " --port " +
                                 std::to_string(settings.port) + ": cannot listen on " +
                                 endpoint.address().to_string() + " (" + error.message() + ")");
    return acceptor;
}

int open_images_folder(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || faccessat(fd, ".", R_OK | X_OK, AT_EACCESS) != 0) {
        std::string why = strerror(errno);
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("--images " + path + ": cannot read the images folder (" + why +
                                 ")");
    }
    return fd;
}

}  // namespace

update_server::update_server(asio::io_context& io, const server_settings& settings)
    : io_(io), settings_(settings), log_(io), acceptor_(listen_on(io, settings)), sweep_timer_(io),
      drain_timer_(io),
      images_(io, log_, settings.images_directory, open_images_folder(settings.images_directory),
              settings.max_image_size, settings.cache_size),
      started_(std::chrono::steady_clock::now())
{
    acceptor_.non_blocking(true);
    accept_next();
    arm_sweep();
}

update_server::~update_server()
{
    images_.stop();
    log_.flush_at_exit();
}

std::uint32_t update_server::now_seconds() const
{
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_)
            .count());
}

// Takes every waiting connection at once, non-blocking from the start.
void update_server::accept_next()
{
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](asio::error_code error) {
        if (error == asio::error::operation_aborted || draining_)
            return;
        // A few at a time, so that the closes and requests of those already
        // taken are seen between them.
        for (int taken = 0; !error && taken < 16; ++taken) {
            sockaddr_storage peer;
            socklen_t length = sizeof peer;
            int fd = accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                // Out of descriptors, most likely: make room, or wait for some to be freed.
                std::string why = strerror(errno);
                log_.limited("accept failed: " + why, "accept failed: " + why);
                if (make_room())
                    continue;
                accept_paused_ = true;  // the sweep starts it again
                return;
            }
            tcp::endpoint endpoint;
            memcpy(endpoint.data(), &peer, std::min<std::size_t>(length, sizeof peer));
            try {
                admit(fd, endpoint);
            } catch (const std::exception& failure) {
                log_.line("%s refused: internal error: %s",
                          update_server_detail::text_of(endpoint).c_str(), failure.what());
            }
        }
        accept_next();
    });
}

void update_server::admit(int fd, const tcp::endpoint& peer)
{
    tcp::socket socket(io_);
    asio::error_code error;
    socket.assign(peer.protocol(), fd, error);
    if (error) {
        close(fd);
        throw std::runtime_error(error.message());
    }
    update_server_detail::address_key key = update_server_detail::key_of(peer.address());
    if (settings_.max_per_address != 0) {
        auto counted = per_address_.find(key);
        if (counted != per_address_.end() && counted->second >= settings_.max_per_address) {
            log_.limited(update_server_detail::text_of(peer) +
                             " refused: too many connections from this address",
                         "refused: too many connections from one address");
            return update_server_detail::reset(socket);
        }
    }
    if (connections_ >= settings_.max_connections && !make_room()) {
        log_.limited(update_server_detail::text_of(peer) +
                         " refused: too many connections, all of them busy",
                     "refused: too many connections, all of them busy");
        return update_server_detail::reset(socket);
    }
    auto s = std::make_shared<session>(std::move(socket), peer, *this);
    ++per_address_[key];
    ++connections_;
    move_to(s.get(), waiting_list);
    s->start();
}

// Closes the connection that is worth least: one whose reply is complete and
// only waits for the client's close, else the one that has waited longest
// without a request.
bool update_server::make_room()
{
    for (list_id list : {finished_list, waiting_list}) {
        if (session* oldest = lists_[list].head) {
            oldest->evict();
            return true;
        }
    }
    return false;
}

void update_server::move_to(session* s, list_id list)
{
    if (s->list >= 0)
        lists_[s->list].remove(s);
    s->deadline = now_seconds() + settings_.idle_timeout_seconds;
    s->list = static_cast<std::int8_t>(list);
    lists_[list].push_back(s);
}

void update_server::release_address(session* s)
{
    if (!s->holds_address_slot)
        return;
    s->holds_address_slot = false;
    auto counted = per_address_.find(s->key());
    if (counted != per_address_.end() && --counted->second == 0)
        per_address_.erase(counted);
}

void update_server::session_ended(session* s)
{
    if (s->list >= 0)
        lists_[s->list].remove(s);
    s->list = -1;
    --connections_;
    release_address(s);
    if (draining_ && lists_[busy_list].size == 0)
        asio::post(io_, [this] { stop_now(); });
}

void update_server::arm_sweep()
{
    sweep_timer_.expires_after(std::chrono::seconds(1));
    sweep_timer_.async_wait([this](asio::error_code error) {
        if (error || stopped_)
            return;
        try {
            sweep();
        } catch (const std::exception& failure) {
            log_.line("sweep failed: %s", failure.what());
        }
        arm_sweep();
    });
}

// Once a second: time-outs (each list is in the order of its deadlines),
// the refusal summary, the images folder, a paused accept.
void update_server::sweep()
{
    std::uint32_t now = now_seconds();
    for (session_list& list : lists_) {
        while (list.head && list.head->deadline <= now)
            list.head->time_out();
    }
    log_.summarise_refusals();
    images_.revisit_directory();
    if (accept_paused_ && !draining_) {
        accept_paused_ = false;
        accept_next();
    }
}

void update_server::drain()
{
    if (draining_)
        return stop_now();
    draining_ = true;
    asio::error_code ignored;
    acceptor_.close(ignored);
    while (session* s = lists_[waiting_list].head)
        s->shut_out();
    while (session* s = lists_[finished_list].head)
        s->shut_out();
    std::size_t downloads = lists_[busy_list].size;
    log_.line("stopping: no new connections; %zu downloads may finish within %u s", downloads,
              settings_.drain_timeout_seconds);
    if (downloads == 0)
        return stop_now();
    drain_timer_.expires_after(std::chrono::seconds(settings_.drain_timeout_seconds));
    drain_timer_.async_wait([this](asio::error_code error) {
        if (!error)
            stop_now();
    });
}

void update_server::stop_now()
{
    if (stopped_)
        return;
    stopped_ = true;
    draining_ = true;
    asio::error_code ignored;
    acceptor_.close(ignored);
    for (session_list& list : lists_) {
        while (session* s = list.head)
            s->shut_out();
    }
    sweep_timer_.cancel();
    drain_timer_.cancel();
    images_.stop();
    log_.line("stopped");
    log_.flush_at_exit();
    io_.stop();
}
