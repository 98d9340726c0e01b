#pragma once
// The signals the server answers: SIGTERM or SIGINT drain it (a second one
// cuts what is left); SIGHUP reloads it (startup/hand_over.hpp); SIGUSR1 and
// SIGUSR2, which would end it by default with no word and its downloads
// closed in order as if they were whole, are logged and ignored.
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <string>
#include <vector>

#include "service/systemd.hpp"

class metrics_endpoint;
class update_server;

// What a reload needs: the server's own command line and where its
// listening sockets came from.
struct reload_facts {
    std::vector<std::string> own_arguments;
    inherited_sockets origin;
    metrics_endpoint* metrics;  // null: none served
};

class server_signals {
public:
    server_signals(asio::io_context& io, update_server& server, unsigned drain_timeout_seconds,
                   reload_facts reload);

private:
    void wait_for_stop();
    void wait_for_reload();
    void wait_for_ignored();

    asio::io_context& io_;
    update_server& server_;
    unsigned drain_timeout_seconds_;
    reload_facts reload_;
    asio::signal_set stop_;
    asio::signal_set reload_signal_;
    asio::signal_set ignored_;
};
