#pragma once
// The metrics as Prometheus scrapes them: GET /metrics over HTTP/1.x on a
// listen address of its own (--metrics-listen), served on the server's event
// loop. A few scrapers at a time, each given a few seconds; one answer per
// connection.
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <string>

// "HOST:PORT" or "[IPV6]:PORT" into its parts; false when it is neither.
bool split_listen_address(const std::string& text, std::string& host, std::string& port);

class metrics_endpoint {
public:
    // Listens at once; throws std::runtime_error naming the address at fault.
    metrics_endpoint(asio::io_context& io, const std::string& listen_address,
                     std::function<std::string()> text);
    asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }
    // A reload: the new server listens at the address; scrapes under way end.
    void stop_listening();

    struct scrape;

private:
    void accept_next();

    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer backoff_;
    std::function<std::string()> text_;
    std::shared_ptr<int> open_scrapes_ = std::make_shared<int>(0);
};
