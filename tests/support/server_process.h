#pragma once
// vellor_update_server run as its own process on a loopback port, for a test.
#include <sys/types.h>

#include <string>
#include <vector>

class server_process {
public:
    // Starts the server on 127.0.0.1 with a port it picks, and waits until it listens.
    server_process(const std::string& binary, const std::string& images_directory,
                   std::vector<std::string> options = {});
    ~server_process();
    server_process(const server_process&) = delete;
    server_process& operator=(const server_process&) = delete;

    int port() const { return port_; }
    bool running();
    // Sends SIGTERM and waits; returns the wait status.
    int stop();
    // What it logged so far.
    std::string log();

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int log_fd_ = -1;
    std::string log_;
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

// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(int port);
