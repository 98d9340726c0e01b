#include "startup/serving.hpp"

#include <csignal>
#include <ctime>
#include <memory>

#include "observe/metrics_endpoint.hpp"
#include "service/systemd.hpp"
#include "startup/descriptor_limit.hpp"
#include "startup/server_signals.hpp"
#include "startup/startup_summary.hpp"
#include "update_server.hpp"

namespace {

double seconds_since_epoch()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

std::unique_ptr<metrics_endpoint> serve_metrics(asio::io_context& io, const std::string& listen,
                                                update_server& server, const char* version)
{
    if (listen.empty())
        return nullptr;
    const double start_time = seconds_since_epoch();
    return std::make_unique<metrics_endpoint>(io, listen, [&server, start_time, version] {
        metrics_snapshot snapshot = server.metrics();
        snapshot.process_start_time = start_time;
        return metrics_text(snapshot, version);
    });
}

// A failure outside a connection is logged and serving goes on.
void run_until_stopped(asio::io_context& io, server_log& log)
{
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& error) {
            log.line_at(server_log::error, "internal error: %s", error.what());
        } catch (...) {
            log.line_at(server_log::error, "internal error");
        }
    }
}

}  // namespace

int serve(server_settings settings, const serving_options& options)
{
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    settings.passed_sockets = sockets_from_systemd();
    asio::io_context io(1);
    std::unique_ptr<update_server> server;
    std::unique_ptr<metrics_endpoint> metrics;
    try {
        server = std::make_unique<update_server>(io, settings);
        metrics = serve_metrics(io, options.metrics_listen, *server, options.version);
    } catch (const std::exception& error) {
        log_failure_before_start(std::string("vellor_update_server: ") + error.what());
        return 1;
    }
    server_signals signals(io, *server, settings.drain_timeout_seconds);
    startup_facts facts{options.version, metrics.get(), options.cache_size};
    log_listening(*server, settings, facts);
    tell_systemd_ready(server->listening());
    log_setting_warnings(*server, settings, facts);
    run_until_stopped(io, server->log());
    server.reset();
    return 0;
}
