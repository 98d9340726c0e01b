#include "startup/serving.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "net/listener.hpp"
#include "observe/metrics_endpoint.hpp"
#include "service/systemd.hpp"
#include "startup/descriptor_limit.hpp"
#include "startup/options_check.hpp"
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
                                                update_server& server, const char* version,
                                                std::chrono::milliseconds second)
{
    if (listen.empty())
        return nullptr;
    const double start_time = seconds_since_epoch();
    return std::make_unique<metrics_endpoint>(io, listen, [&server, start_time, version] {
        metrics_snapshot snapshot = server.metrics();
        snapshot.process_start_time = start_time;
        return metrics_text(snapshot, version);
    }, second);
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

// A passed socket's address as the refusal below names it. A Unix socket's
// address is longer than any IP endpoint's and is not one.
std::string passed_socket_text(int fd)
{
    sockaddr_storage address;
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return "a socket that can't be named";
    if (address.ss_family == AF_UNIX)
        return "a Unix socket";
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6)
        return "a socket of address family " + std::to_string(address.ss_family);
    asio::ip::tcp::endpoint endpoint;
    std::size_t size = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    memcpy(endpoint.data(), &address, std::min<std::size_t>(length, size));
    return update_server_detail::address_text(endpoint) + ":" + std::to_string(endpoint.port());
}

// A passed socket listens on the very address --bind and --port name (a
// template instance's own port, passed by the socket unit of a package from
// before the instances bound their own, at the reload that upgrades it).
bool listens_where_they_say(int fd, const server_settings& settings)
{
    sockaddr_storage address;
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (address.ss_family != AF_INET && address.ss_family != AF_INET6))
        return false;
    asio::ip::tcp::endpoint endpoint;
    std::size_t size = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    memcpy(endpoint.data(), &address, std::min<std::size_t>(length, size));
    asio::io_context io;
    asio::error_code error;
    asio::ip::tcp::resolver resolver(io);
    auto named = resolver.resolve(settings.bind_host, std::to_string(settings.port),
                                  asio::ip::tcp::resolver::passive |
                                      asio::ip::tcp::resolver::numeric_service,
                                  error);
    return !error && std::any_of(named.begin(), named.end(), [&](const auto& entry) {
        return entry.endpoint() == endpoint;
    });
}

// Where systemd passes the sockets, the operator's --bind and --port would
// go unheeded: the server would listen where they don't say.
std::string listen_options_conflict(const inherited_sockets& sockets, bool listen_options_given,
                                    const server_settings& settings)
{
    if (sockets.fds.empty() || sockets.bound_by_server || !listen_options_given)
        return "";
    if (std::all_of(sockets.fds.begin(), sockets.fds.end(),
                    [&](int fd) { return listens_where_they_say(fd, settings); }))
        return "";
    std::string where;
    for (int fd : sockets.fds)
        where += (where.empty() ? "" : ", ") + passed_socket_text(fd);
    return listen_options_refusal(where, sockets.socket_unit);
}

}  // namespace

int serve(server_settings settings, const serving_options& options)
{
    std::signal(SIGPIPE, SIG_IGN);
    // The server a reload left finishing its connections is a child of this
    // one: no zombie once it ends.
    std::signal(SIGCHLD, SIG_IGN);
    raise_descriptor_limit();
    inherited_sockets sockets = sockets_from_systemd();
    std::string conflict =
        listen_options_conflict(sockets, options.listen_options_given, settings);
    if (!conflict.empty()) {
        log_failure_before_start("vellor_update_server: " + conflict);
        return 1;
    }
    settings.passed_sockets = sockets.fds;
    // Else it binds its own, which a reload passes on as such.
    sockets.bound_by_server = sockets.bound_by_server || sockets.fds.empty();
    asio::io_context io(1);
    std::unique_ptr<update_server> server;
    std::unique_ptr<metrics_endpoint> metrics;
    try {
        server = std::make_unique<update_server>(io, settings);
        metrics = serve_metrics(io, options.metrics_listen, *server, options.version,
                                std::chrono::milliseconds(settings.time_unit_ms));
    } catch (const std::exception& error) {
        log_failure_before_start(std::string("vellor_update_server: ") + error.what());
        return 1;
    }
    server_signals signals(io, *server, settings.drain_timeout_seconds,
                           {options.arguments, sockets, metrics.get()});
    // A reload blocks SIGHUP across its exec: the handler takes one sent meanwhile.
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    sigprocmask(SIG_UNBLOCK, &hangup, nullptr);
    startup_facts facts{options.version, metrics.get(), options.cache_size};
    log_listening(*server, settings, facts);
    tell_systemd_ready(server->listening());
    log_setting_warnings(*server, settings, facts);
    run_until_stopped(io, server->log());
    server.reset();
    return 0;
}
