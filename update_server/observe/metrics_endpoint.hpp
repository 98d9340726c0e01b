#pragma once
// The metrics as Prometheus scrapes them: GET /metrics over HTTP/1.x on a
// listen address of its own (--metrics-listen), served on the server's event
// loop. A few scrapers at a time, each given a few seconds; one answer per
// connection. When every slot is taken, the connection that has been
// silent longest makes room for the newcomer, so that silent connections
// can't keep a scrape out.
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>

// "HOST:PORT" or "[IPV6]:PORT" into its parts; false when it is neither.
bool split_listen_address(const std::string& text, std::string& host, std::string& port);

class metrics_endpoint {
public:
    // Listens at once; throws std::runtime_error naming the address at fault.
    // `second`: how long a second of its time-outs lasts (the server's time
    // unit, which tests shorten).
    metrics_endpoint(asio::io_context& io, const std::string& listen_address,
                     std::function<std::string()> text,
                     std::chrono::milliseconds second = std::chrono::seconds(1));
    asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }
    // A reload: the new server listens at the address; scrapes under way end.
    void stop_listening();

    struct scrape;
    // The connections open, and of them those still silent (no whole
    // request header yet), oldest first.
    struct slots {
        int open = 0;
        std::list<scrape*> silent;
    };

private:
    void accept_next();
    void take(asio::ip::tcp::socket socket);
    static bool request_waiting(asio::ip::tcp::socket& socket);

    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer backoff_;
    std::function<std::string()> text_;
    std::chrono::milliseconds second_;
    std::shared_ptr<slots> slots_ = std::make_shared<slots>();
};
