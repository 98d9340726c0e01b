#pragma once
// One client's connection, from its accept to its close: it reads the
// 18-byte request, looks up the image and sends it, or closes without a
// word. Admission keeps its slot in one of its lists (waiting for the
// request, busy, finished); its pending handlers keep it alive. Its jobs
// are filed apart: session_proxy_header.cpp, session_request.cpp,
// session_reply.cpp, session_acknowledgement.cpp, session_progress.cpp
// (download_rate_rule.hpp) and session_ending.cpp.
//
// The request is read in take_request_bytes() and judged in
// answer_request(). How a connection ends, each logged once:
//   complete      the whole image handed over and          complete()
//                 acknowledged, its file unchanged
//   no image      unknown serial number, damaged image     take_answer(), closed in order
//   malformed     not a request                             refuse_with_close()
//   trouble       the server's own (no descriptor left)     take_answer(), a reset
//   changed       its file written into during the send    image_changed(), a reset
//   cut           time-out, too slow, shutdown, client gone cut(), a reset
//   evicted       room made for a newer connection          evict(), a reset
//                 (a download too, when its network held the most)
//   refused       its address's share taken, or its network  answer_request(), a reset;
//                 asked for too many unknown serial numbers
//                 (--unknown-rate)
//                 before it was admitted                    update_server::admit()
//   no request    closed before a whole request: declined,   end(), a reset or in order
//                 walked away, its idle time-out, the server
//                 stopping
// Whatever cuts a download short ends it with a reset, never an orderly
// close that could pass for a whole (or an empty) reply.
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "admission/admission.hpp"
#include "images/image_store.hpp"
#include "net/client_address.hpp"
#include "net/proxy_header.hpp"
#include "observe/server_metrics.hpp"
#include "session/session_context.hpp"

namespace update_server_detail {

class session : public std::enable_shared_from_this<session> {
public:
    enum class phase : std::uint8_t { waiting, busy, finished, closed };

    // fd: the accepted socket, non-blocking; it is the session's from here on.
    // slot: its place in admission, from admit() on.
    session(int fd, bool ipv6, const asio::ip::tcp::endpoint& peer, slot_id slot,
            session_context& context);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    void start();

    // Called by the server.
    void time_out();
    void evict(const char* why);
    void shut_out();
    // Once a second while busy: cuts a download that moves too slowly.
    void check_progress(std::uint64_t now_ms);

    // From a balancer named by --proxy-from: its PROXY header comes first.
    bool behind_balancer = false;

private:
    // At the end of `list`, its time-out started anew.
    void move_to(list_id list);
    address_key key() const { return key_; }

    template <class Body>
    void guarded(Body&& body);

    void read_proxy_header();
    void take_proxy_header_bytes(const asio::error_code& error, std::size_t got);
    void read_request();
    void take_request_bytes(const asio::error_code& error, std::size_t got);
    void read_when_readable(void (session::*read)());
    void answer_request();
    void take_answer(image_answer answer);
    void send_more();
    void wait_writable();
    void await_acknowledgement(std::size_t last_call);
    void confirm_whole();
    struct connection_look {
        std::size_t unacknowledged = 0;
        bool closed = false;
        bool unread = true;  // bytes after the request, or not known
    };
    connection_look look_at_connection();
    void gone_before_acknowledging();
    void wait_acknowledged(std::size_t unacknowledged);
    void image_changed();
    // unread: the client may have sent more than its request.
    void complete(bool unread);
    void finish();
    void wait_for_close();
    std::size_t delivered();
    std::size_t held_by_socket();
    void cut(const std::string& why);
    void fail(const std::string& why);
    void refuse_with_close(const std::string& why);
    void refuse_with_reset(const std::string& why);
    void close_quietly() { end(false); }
    void end(bool with_reset);
    void health_check_ended();
    // Counts how the request ended, once (the first word holds).
    void count(request_outcome outcome);

    std::string serial() const { return std::string(serial_, sizeof serial_); }

    // The socket is the session's own until it has to wait for it; then
    // socket_ holds it too, for the event loop.
    asio::ip::tcp::socket& watched();
    int fd_;
    asio::ip::tcp::socket socket_;
    bool ipv6_;
    session_context& context_;
    slot_id slot_;
    asio::ip::tcp::endpoint peer_;
    address_key key_;  // the client it counts as: its PROXY header may name another
    std::chrono::steady_clock::time_point started_;
    image_ref image_;  // the image file, open, once its version is judged intact
    bool waiting_check_ = false;  // image_ is being checked, and this waits for it
    std::size_t sent_ = 0;
    std::uint64_t sending_since_ms_ = 0;
    std::uint64_t window_start_ms_ = 0;  // the download's rate is judged per window
    std::size_t window_delivered_ = 0;  // what the client had received at its start
    std::size_t last_delivered_ = 0;
    unsigned char request_[18] = {};
    std::uint8_t received_ = 0;
    std::uint64_t bytes_read_ = 0;  // all the client sent that was read: header and request
    char serial_[8] = {};
    bool counted_ = false;
    bool health_check_ = false;  // a balancer's connection that names no client
    std::unique_ptr<unsigned char[]> header_;  // a balancer's PROXY header, while it comes
    std::size_t header_received_ = 0;
    // Once the whole image is handed over: the wait for its acknowledgement.
    std::unique_ptr<asio::steady_timer> acknowledged_timer_;
    std::chrono::microseconds acknowledged_wait_{0};
    phase phase_ = phase::waiting;
};

template <class Body>
void session::guarded(Body&& body)
{
    try {
        body();
    } catch (const std::exception& error) {
        fail(std::string("internal error: ") + error.what());
    } catch (...) {
        fail("internal error");
    }
}

}  // namespace update_server_detail
