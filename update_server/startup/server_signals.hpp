#pragma once
// The signals the server answers: SIGTERM or SIGINT drain it (a second one
// cuts what is left); SIGHUP, SIGUSR1 and SIGUSR2, which would end it by
// default with no word and its downloads closed in order as if they were
// whole, are logged and ignored, as it has nothing to reload.
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

class update_server;

class server_signals {
public:
    server_signals(asio::io_context& io, update_server& server, unsigned drain_timeout_seconds);

private:
    void wait_for_stop();
    void wait_for_ignored();

    update_server& server_;
    unsigned drain_timeout_seconds_;
    asio::signal_set stop_;
    asio::signal_set ignored_;
};
