#include "startup/server_signals.hpp"

#include <cstring>

#include "service/systemd.hpp"
#include "startup/hand_over.hpp"
#include "update_server.hpp"

namespace {

// What stopping may take after the drain: cutting what is left, the last
// log lines.
constexpr unsigned long long stop_time_beyond_drain_seconds = 10;

}  // namespace

server_signals::server_signals(asio::io_context& io, update_server& server,
                               unsigned drain_timeout_seconds, reload_facts reload)
    : io_(io), server_(server), drain_timeout_seconds_(drain_timeout_seconds),
      reload_(std::move(reload)), stop_(io, SIGINT, SIGTERM), reload_signal_(io, SIGHUP),
      ignored_(io, SIGUSR1, SIGUSR2)
{
    wait_for_stop();
    wait_for_reload();
    wait_for_ignored();
}

void server_signals::wait_for_stop()
{
    stop_.async_wait([this](asio::error_code error, int signal_number) {
        if (error)
            return;
        server_.log().line_at(server_log::notice, "signal %d (SIG%s): stopping", signal_number,
                              sigabbrev_np(signal_number));
        // Whatever --drain-timeout says, a drain is never killed.
        tell_systemd_stopping(drain_timeout_seconds_ + stop_time_beyond_drain_seconds);
        server_.drain();
        wait_for_stop();
    });
}

void server_signals::wait_for_reload()
{
    reload_signal_.async_wait([this](asio::error_code error, int) {
        if (error)
            return;
        server_command next = next_server_command(reload_.own_arguments);
        // In the child that finishes the connections taken, a second SIGHUP
        // has nothing to hand over.
        if (!hand_over(io_, server_, reload_.metrics, reload_.origin, next))
            wait_for_reload();
    });
}

void server_signals::wait_for_ignored()
{
    ignored_.async_wait([this](asio::error_code error, int signal_number) {
        if (error)
            return;
        server_.log().line("signal %d (SIG%s): ignored; SIGTERM stops the server", signal_number,
                           sigabbrev_np(signal_number));
        wait_for_ignored();
    });
}
