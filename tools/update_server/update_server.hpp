#pragma once
// The update server: one request of 18 bytes per connection, answered by the
// image for the serial number it names, or by closing without a word.
#include <asio.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include "image_store.hpp"

struct server_settings {
    std::string bind_address = "0.0.0.0";
    unsigned short port = 888;
    std::string images_directory = "images";
    std::chrono::seconds idle_timeout{600};
    std::size_t max_connections = 10000;
};

class update_server {
public:
    update_server(asio::io_context& io, const server_settings& settings);

    asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }
    void stop();

    // For the sessions.
    image_store& images() { return images_; }
    std::chrono::seconds idle_timeout() const { return settings_.idle_timeout; }
    void session_ended() { --active_connections_; }
    void log_connection(const std::string& peer, const std::string& outcome, std::size_t bytes_sent,
                        std::chrono::steady_clock::duration duration);

private:
    void accept_next();
    void refuse(asio::ip::tcp::socket socket);

    asio::io_context& io_;
    server_settings settings_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer accept_retry_;
    image_store images_;
    std::size_t active_connections_ = 0;
};
