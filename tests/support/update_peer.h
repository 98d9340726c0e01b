#pragma once
// A stand-in update server on a loopback socket, scripted by each test.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The test's go-ahead for a chunk the peer holds back.
struct peer_gate {
    void open();
    bool is_open();
    std::mutex mutex;
    std::condition_variable opened_or_stopping;
    bool opened = false;
};

struct peer_script {
    std::vector<std::string> chunks;  // sent one by one, each in its own segment
    bool reset_at_accept = false;     // answer the connection with a reset at once
    bool reset_after_chunks = false;  // end with a reset instead of a close
    bool stall_after_chunks = false;  // keep the connection open, silent, until stopped
    bool close_at_accept = false;     // close the connection at once, before any request
    bool repeat_chunks = false;       // send the chunks again and again until the client goes
    int chunk_pause_ms = 20;          // between two chunks
    // When set, the last chunk waits until the gate is open.
    peer_gate* hold_last_chunk = nullptr;
};

class update_peer {
public:
    explicit update_peer(peer_script script, const char* bind_address = "127.0.0.1");
    ~update_peer();
    update_peer(const update_peer&) = delete;
    update_peer& operator=(const update_peer&) = delete;

    int port() const { return port_; }
    // The bytes the client sent before the peer answered (at most 18).
    std::string request() const;
    bool request_received() const { return request_received_; }
    int connections() const { return connections_; }
    void stop();

private:
    void serve();
    void answer(int connection);

    peer_script script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> request_received_{false};
    std::atomic<int> connections_{0};
    mutable std::atomic<bool> done_{false};
    std::string request_;
    std::thread thread_;
};
