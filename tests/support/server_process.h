#pragma once
// vellor_update_server run as its own process on a loopback port, for a test.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class server_process {
public:
    // Starts the server on 127.0.0.1 with a port it picks, and waits until it
    // listens. `environment`: NAME=VALUE added to this process's for it.
    // Options "--bind" "" leave the server's own default address; without
    // --settle-time, images settle in 40 ms.
    server_process(const std::string& binary, const std::string& images_directory,
                   std::vector<std::string> options = {},
                   std::vector<std::string> environment = {});
    ~server_process();
    server_process(const server_process&) = delete;
    server_process& operator=(const server_process&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // How many descriptors it has open now.
    int open_descriptors() const;
    bool running();
    // Where each of its descriptors leads (readlink of /proc/PID/fd/N).
    std::vector<std::string> descriptor_targets() const;
    // Sends SIGTERM and waits; returns the wait status.
    int stop();
    // What it logged so far.
    std::string log();
    // Waits (10 s at most) until its log holds `text` after its first `from`
    // characters.
    bool wait_for_log(const std::string& text, std::size_t from = 0);
    // Waits (10 s at most) until `holds` is true of its log, looked at each
    // time the log grows.
    bool wait_for_log_where(const std::function<bool(const std::string&)>& holds);
    // While paused, nobody reads its standard error (a pipe that fills up).
    void pause_log(bool paused) { log_paused_ = paused; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::mutex log_mutex_;
    std::string log_;
    std::condition_variable log_grew_;
    std::atomic<bool> log_paused_{false};
    std::thread log_reader_;  // takes the log as it comes, so the server never waits on it
    int status_ = -1;
};

// A client of the update protocol: connects to 127.0.0.1:port, sends the
// request in the given pieces, reads until the server closes.
struct fetch_result {
    bool connected;
    std::string reply;
    bool closed_by_server;  // the read ended in an orderly close
};
fetch_result fetch_image(int port, const std::vector<std::string>& request_pieces);
// The same from another loopback address (127.0.0.0/8) as the client's.
fetch_result fetch_image_from(const char* source, int port,
                              const std::vector<std::string>& request_pieces);

// Reads to the end, `chunk` bytes at most a read with `pause_ms` between
// reads (a slow client); true when the end was an orderly close.
bool read_to_end(int fd, std::string& reply, int pause_ms = 0, std::size_t chunk = 65536);

// The same from ::1 to [::1]:port.
fetch_result fetch_image_v6(int port, const std::string& request);

// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(int port);
int connect_loopback_from(const char* source, int port, int receive_buffer = 0);
// A connection from `source` (IPv4 or IPv6, any address of a local range,
// also one no interface names) to `server`:port, or -1.
int connect_from(const std::string& source, const std::string& server, int port);
// A client with a small receive buffer, so that a large reply stays in
// flight until it reads.
int connect_small_window(int port, int receive_buffer);
