#pragma once
// The update server: one request of 18 bytes per connection, answered by the
// image for the serial number it names, or by closing without a word.
//
// Who gets a connection when they are scarce: each client address (IPv6: its
// /64) may hold at most max_per_address connections, and at the global cap
// the connections that have waited longest without sending a request are
// closed to make room for the newest. A client that sends its request
// promptly is therefore served through any flood of idle connections.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "image_store.hpp"
#include "server_log.hpp"

struct server_settings {
    std::string bind_host = "0.0.0.0";
    unsigned port = 888;
    std::string images_directory = "images";
    unsigned idle_timeout_seconds = 600;
    unsigned max_connections = 10000;
    unsigned max_per_address = 100;  // 0: no cap per address
    long long max_image_size = 64LL * 1024 * 1024;
    long long cache_size = 256LL * 1024 * 1024;
    unsigned drain_timeout_seconds = 30;
};

namespace update_server_detail {
class session;
struct session_list {
    session* head = nullptr;
    session* tail = nullptr;
    std::size_t size = 0;
    void push_back(session* s);
    void remove(session* s);
};
struct address_key {
    std::uint64_t high, low;
    bool operator==(const address_key& other) const
    {
        return high == other.high && low == other.low;
    }
};
struct address_key_hash {
    std::size_t operator()(const address_key& key) const
    {
        return std::hash<std::uint64_t>()(key.high * 0x9E3779B97F4A7C15ULL ^ key.low);
    }
};
}  // namespace update_server_detail

class update_server {
public:
    // Opens the images folder and starts listening; throws std::runtime_error
    // with a message that names the option or folder at fault.
    update_server(asio::io_context& io, const server_settings& settings);
    ~update_server();

    asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }
    // SIGTERM: stop accepting, let the downloads in progress end within the
    // drain time-out, cut the rest; the event loop then stops. A second call
    // cuts at once.
    void drain();
    server_log& log() { return log_; }

private:
    friend class update_server_detail::session;
    using session = update_server_detail::session;
    using session_list = update_server_detail::session_list;
    enum list_id { waiting_list, busy_list, finished_list, list_count };

    void accept_next();
    void admit(int fd, const asio::ip::tcp::endpoint& peer);
    bool make_room();
    void sweep();
    void arm_sweep();
    void stop_now();

    // For the sessions.
    std::uint32_t now_seconds() const;
    void move_to(session* s, list_id list);
    void session_ended(session* s);
    void release_address(session* s);

    asio::io_context& io_;
    server_settings settings_;
    server_log log_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer sweep_timer_;
    asio::steady_timer drain_timer_;
    image_store images_;
    std::chrono::steady_clock::time_point started_;
    session_list lists_[list_count];
    std::size_t connections_ = 0;
    std::unordered_map<update_server_detail::address_key, unsigned,
                       update_server_detail::address_key_hash>
        per_address_;
    bool draining_ = false;
    bool stopped_ = false;
    bool accept_paused_ = false;
};
