/*
 * Serves the metrics text over HTTP on a listening socket of its own. The constructor binds and
 * listens, then starts accept_next, which hands each accepted socket to take and arms the next
 * accept. take admits a scrape only when a slot is free; when all are taken, the oldest silent
 * connection with no bytes waiting gives up its slot first. Each scrape owns its socket and timer,
 * is kept alive by the shared pointers its pending handlers capture, and reads until a blank line,
 * then answers once and closes. The slots record is shared by shared_ptr between the endpoint and
 * every scrape, so each scrape can update the open count and silent list itself.
 */
#include "observe/metrics_endpoint.hpp"

#include "observe/metrics_request.hpp"

#include <asio/buffer.hpp>
#include <asio/write.hpp>

#include <sys/ioctl.h>

#include <stdexcept>

using asio::ip::tcp;

namespace {

// Connections that stay silent must not starve the scrapes: many slots, the
// longest silent one giving way to a newcomer, a short time for the
// request's header, a longer one for taking the answer.
constexpr int most_scrapes = 64;
// Checked after each chunk is appended, so a request can grow past this by up to one chunk before
// the 431 reply.
constexpr std::size_t most_request = 8192;
// Both time-outs count in units of `second`, so a test that shortens it shortens them too.
constexpr int header_seconds = 2;
constexpr int answer_seconds = 10;

// Every reply declares its body's length and closes the connection. Extra headers must each end in
// CR LF. For example, a 404 with body "GET /metrics\n" gets Content-Length 13.
std::string response(const char* status, const std::string& body, const char* headers = "")
{
    return std::string("HTTP/1.1 ") + status +
           "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + headers + "Connection: close\r\n\r\n" + body;
}

// The answer to a whole request header.
std::string answer_to(const std::string& request, const std::function<std::string()>& text)
{
    // text() runs only for a metrics answer. A HEAD request computes it too, so its Content-Length
    // is that of the real body; answer then cuts the body.
    switch (judge_metrics_request(request)) {
    case metrics_answer::metrics:
        return response("200 OK", text());
    case metrics_answer::method_not_allowed:
        return response("405 Method Not Allowed", "GET /metrics\n", "Allow: GET, HEAD\r\n");
    case metrics_answer::not_found:
        return response("404 Not Found", "GET /metrics\n");
    case metrics_answer::bad_request:
        break;
    }
    // bad_request falls through to here, with an empty body.
    return response("400 Bad Request", "");
}

}  // namespace

// The constructor counts the connection as open and appends it at the end of the silent list,
// which keeps the list oldest first. silent_at lets it leave the list without a search. `text`
// refers to the endpoint's own function.
struct metrics_endpoint::scrape : std::enable_shared_from_this<scrape> {
    scrape(tcp::socket socket, std::function<std::string()>& text,
           std::shared_ptr<metrics_endpoint::slots> slots, std::chrono::milliseconds second)
        : socket(std::move(socket)), timer(this->socket.get_executor()), text(text),
          slots(std::move(slots)), second(second)
    {
        // `this->` is needed because the `slots` parameter, already moved from, hides the member.
        ++this->slots->open;
        silent_at = this->slots->silent.insert(this->slots->silent.end(), this);
    }
    // Leaves the silent list and gives back its slot, unless give_way already gave it back.
    ~scrape()
    {
        spoke();
        if (holds_slot)
            --slots->open;
    }

    // Its request header is whole: it no longer gives way to a newcomer.
    void spoke()
    {
        // The list's end() marks "not in the list", so calling this twice does no harm.
        if (silent_at != slots->silent.end())
            slots->silent.erase(silent_at);
        silent_at = slots->silent.end();
    }

    // Closed to make room; its handlers end it.
    void give_way()
    {
        // The slot is counted free at once, so take can admit the newcomer right away. Closing
        // fails the pending read, whose handler cancels the timer; that drops the last references
        // and destroys the scrape.
        spoke();
        holds_slot = false;
        --slots->open;
        asio::error_code ignored;
        socket.close(ignored);
    }

    void start()
    {
        // The header must arrive within header_seconds; once it is whole, the timer is re-armed
        // for the answer.
        time_out_after(header_seconds * second);
        read_more();
    }

    void time_out_after(std::chrono::milliseconds time)
    {
        // Re-arming cancels any earlier wait, whose handler then sees an error and does nothing.
        timer.expires_after(time);
        // Expiry closes the socket, which makes the pending read or write fail and so ends the
        // scrape. The captured self keeps the scrape alive until the wait ends.
        timer.async_wait([self = shared_from_this()](asio::error_code error) {
            if (!error) {
                asio::error_code ignored;
                self->socket.close(ignored);
            }
        });
    }

    void read_more()
    {
        socket.async_read_some(asio::buffer(chunk), [self = shared_from_this()](
                                                        asio::error_code error, std::size_t got) {
            // On any read failure (a close included), cancelling the timer releases its handler's
            // reference, so the scrape is destroyed.
            if (error) {
                self->timer.cancel();
                return;
            }
            self->request.append(self->chunk, got);
            // A bare LF LF also ends the header.
            if (self->request.find("\r\n\r\n") == std::string::npos &&
                self->request.find("\n\n") == std::string::npos) {
                if (self->request.size() > most_request)
                    return self->answer(response("431 Request Header Fields Too Large", ""));
                return self->read_more();
            }
            // The whole header is in, so this connection no longer gives way to a newcomer.
            self->spoke();
            self->time_out_after(answer_seconds * self->second);
            self->answer(answer_to(self->request, self->text));
        });
    }

    // Also reached from the 431 path, hence its own spoke(). For HEAD, everything after the blank
    // line that ends the reply's headers is cut. response always writes that blank line, so the
    // search cannot fail.
    void answer(std::string reply)
    {
        spoke();
        if (request.compare(0, 5, "HEAD ") == 0)
            reply.erase(reply.find("\r\n\r\n") + 4);
        // Kept in the member so the bytes outlive the asynchronous write.
        this->reply = std::move(reply);
        // Whether the write succeeds or fails, the socket is shut and closed and the timer
        // cancelled, so no handler keeps the scrape alive.
        asio::async_write(socket, asio::buffer(this->reply),
                          [self = shared_from_this()](asio::error_code, std::size_t) {
                              asio::error_code ignored;
                              self->socket.shutdown(tcp::socket::shutdown_both, ignored);
                              self->socket.close(ignored);
                              self->timer.cancel();
                          });
    }

    tcp::socket socket;
    asio::steady_timer timer;
    std::function<std::string()>& text;
    std::shared_ptr<metrics_endpoint::slots> slots;
    std::chrono::milliseconds second;
    std::list<scrape*>::iterator silent_at;
    bool holds_slot = true;
    char chunk[1024];
    std::string request;
    std::string reply;
};

// Splits at the last colon so a bracketed IPv6 address keeps its inner colons: "[::1]:9100" gives
// "::1" and "9100". "::1:9100" is refused because the host has colons but no brackets.
bool split_listen_address(const std::string& text, std::string& host, std::string& port)
{
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.front() == '[') {
        if (host.back() != ']')
            return false;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return false;  // an IPv6 address goes in brackets
    }
    // The port is known to be non-empty and all digits before stoul runs, so stoul cannot throw;
    // "0" is accepted.
    return !host.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
           port.size() <= 5 && std::stoul(port) <= 65535;
}

// The host may be a name; only the first result is used. Every failure throws before any
// connection is accepted.
metrics_endpoint::metrics_endpoint(asio::io_context& io, const std::string& listen_address,
                                   std::function<std::string()> text,
                                   std::chrono::milliseconds second)
    : acceptor_(io), backoff_(io), text_(std::move(text)), second_(second)
{
    std::string host, port;
    if (!split_listen_address(listen_address, host, port))
        throw std::runtime_error("--metrics-listen " + listen_address +
                                 ": not HOST:PORT (an IPv6 address in brackets)");
    asio::error_code error;
    tcp::resolver resolver(io);
    auto found = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service,
                                  error);
    if (error || found.empty())
        throw std::runtime_error("--metrics-listen " + listen_address + ": cannot resolve (" +
                                 error.message() + ")");
    tcp::endpoint endpoint = found.begin()->endpoint();
    acceptor_.open(endpoint.protocol(), error);
    if (!error)
        acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        acceptor_.bind(endpoint, error);
    if (!error)
        acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        throw std::runtime_error("--metrics-listen " + listen_address + ": cannot listen (" +
                                 error.message() + ")");
    accept_next();
}

// Closing aborts the pending accept and cancelling stops a waiting retry; scrapes already admitted
// are left to their own timers.
void metrics_endpoint::stop_listening()
{
    asio::error_code ignored;
    acceptor_.close(ignored);
    backoff_.cancel();
}

void metrics_endpoint::accept_next()
{
    acceptor_.async_accept([this](asio::error_code error, tcp::socket socket) {
        // A closed acceptor ends the loop: nothing is armed again.
        if (error == asio::error::operation_aborted || !acceptor_.is_open())
            return;
        if (error) {
            // Out of descriptors, most likely: try again in a while, not at once.
            backoff_.expires_after(std::chrono::seconds(1));
            // Waits one second with no accept pending, and resumes only if the acceptor is still
            // open, so at most one accept is ever outstanding.
            return backoff_.async_wait([this](asio::error_code error) {
                if (!error && acceptor_.is_open())
                    accept_next();
            });
        }
        take(std::move(socket));
        accept_next();
    });
}

// A connection whose request has arrived but not been read yet (the loop
// was busy accepting) is not silent: it doesn't give way.
bool metrics_endpoint::request_waiting(tcp::socket& socket)
{
    // FIONREAD gives the bytes received but not yet read. If the call fails, the connection counts
    // as having nothing waiting.
    int waiting = 0;
    return ioctl(socket.native_handle(), FIONREAD, &waiting) == 0 && waiting > 0;
}

// At most one silent connection gives way per newcomer, the oldest with nothing waiting. For
// example, with 64 open and the oldest silent one idle, it is closed (63 open) and the newcomer
// makes 64 again. If none qualifies, the newcomer is closed.
void metrics_endpoint::take(tcp::socket socket)
{
    if (slots_->open >= most_scrapes) {
        for (scrape* silent : slots_->silent)
            if (!request_waiting(silent->socket)) {
                silent->give_way();
                break;
            }
    }
    if (slots_->open >= most_scrapes) {
        asio::error_code ignored;
        socket.close(ignored);
        return;
    }
    // start() arms the timer and the read; their handlers hold the references that keep the scrape
    // alive once this temporary is gone.
    std::make_shared<scrape>(std::move(socket), text_, slots_, second_)->start();
}
