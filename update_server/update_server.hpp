#pragma once
// The update server: one request of 18 bytes per connection, answered by the
// image for the serial number it names, or by closing without a word. This
// part accepts, admits (admission decides who, and whom to close to make
// room; this part closes them), runs the once-a-second sweep and stops;
// net/listener.hpp listens, and session/ serves each connection through the
// view of the server session_context.hpp gives it.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "admission/admission.hpp"
#include "images/image_store.hpp"
#include "net/proxy_header.hpp"
#include "observe/server_log.hpp"
#include "observe/server_metrics.hpp"
#include "admission/unknown_serial_limit.hpp"
#include "session/session_context.hpp"

namespace update_server_detail {
class session;
}

struct server_settings {
    std::string bind_host = "::";  // IPv6 and IPv4 on one socket
    unsigned port = 888;
    std::string images_directory = "images";
    unsigned idle_timeout_seconds = 600;
    unsigned max_connections = 10000;
    unsigned max_per_address = 100;            // 0: no cap per address
    unsigned max_downloads_per_address = 10;   // 0: no cap per address
    unsigned min_rate = 1024;                  // bytes a second, judged per window; 0: none
    unsigned rate_window_seconds = 20;
    unsigned max_download_seconds = 300;       // 0: no limit
    long long max_image_size = 64LL * 1024 * 1024;
    unsigned image_settle_milliseconds = 1000;  // image_store_tuning.hpp
    std::string verdict_cache;  // the file the image verdicts are kept in; empty: none
    unsigned drain_timeout_seconds = 30;
    // How long a second of the four time-outs above (and of the metrics
    // requests') lasts, and the time between the sweeps that end them; only
    // tests shorten it, so that they run in milliseconds (the hidden
    // --time-unit-ms).
    unsigned time_unit_ms = 1000;
    // Requests naming no image, per network a second and at once; 0: no limit.
    unsigned unknown_rate = 5;
    unsigned unknown_burst = 50;
    // The same per client address, within its network's.
    unsigned unknown_rate_per_address = 1;
    unsigned unknown_burst_per_address = 20;
    // Balancers whose PROXY header names the client (--proxy-from).
    std::vector<address_range> proxy_from;
    // Listening sockets systemd passed (socket activation): served instead
    // of --bind and --port.
    std::vector<int> passed_sockets;
};


class update_server {
public:
    // Opens the images folder and starts listening; throws std::runtime_error
    // with a message that names the option or folder at fault.
    update_server(asio::io_context& io, const server_settings& settings);
    ~update_server();

    // The first address it listens on; listening() names them all.
    asio::ip::tcp::endpoint local_endpoint() const { return acceptors_.front().local_endpoint(); }
    std::string listening() const;
    // SIGTERM: stop accepting, let the downloads in progress end within the
    // drain time-out, cut the rest; the event loop then stops. A second call
    // cuts at once.
    void drain();
    server_log& log() { return log_; }
    // A reload: the listening sockets, for the new server to take over.
    std::vector<int> listening_sockets();
    // Before the process forks: no thread of the server's runs any more.
    void stop_image_checks() { images_.stop(); }
    // After a reload handed the listening sockets on: accept no more, let the
    // connections already taken end here (within the drain time-out), then
    // stop.
    void finish_after_hand_over();
    // What a scrape of the metrics shows now.
    metrics_snapshot metrics() const;

private:
    using session = update_server_detail::session;
    using list_id = update_server_detail::list_id;

    void accept_next(asio::ip::tcp::acceptor& acceptor);
    void accept_all();
    void close_acceptors();
    void admit(int fd, bool ipv6, const asio::ip::tcp::endpoint& peer);
    void sweep();
    void once_a_second();
    void arm_sweep();
    void stop_now();
    std::size_t open_connections() const;
    void summarise_unknown_refusals();
    // Closes the connection admission chose to make room; false when none may go.
    bool make_room(const update_server_detail::address_key& newcomer);
    void shut_out(update_server_detail::list_id list);

    std::uint64_t now_ms() const;
    // `seconds` of the settings' time-outs, in milliseconds.
    std::uint64_t timer_ms(unsigned seconds) const;
    void session_ended(update_server_detail::slot_id slot);

    asio::io_context& io_;
    server_settings settings_;
    server_log log_;
    std::vector<asio::ip::tcp::acceptor> acceptors_;
    asio::steady_timer sweep_timer_;
    asio::steady_timer drain_timer_;
    update_server_detail::admission_policy admission_;
    // The session of each admission slot in use.
    std::vector<session*> by_slot_;
    update_server_detail::unknown_serial_limit unknown_limit_;
    image_store images_;
    std::chrono::steady_clock::time_point started_;
    std::uint64_t last_once_a_second_ms_ = 0;
    bool draining_ = false;
    bool handed_over_ = false;
    bool stopped_ = false;
    std::vector<asio::ip::tcp::acceptor*> paused_acceptors_;
    server_counters counters_;
    // What each session sees of the server.
    update_server_detail::session_context session_context_;
};
