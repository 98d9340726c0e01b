/*
 * Writes the server's start-up log lines. log_listening names the listening addresses, the images
 * folder and, when metrics are served, their URL. log_setting_warnings then reports an ignored
 * --cache-size and a descriptor limit below --max-connections. Both write to the server's own log,
 * so they need a built update_server.
 */
#include "startup/startup_summary.hpp"

#include "observe/metrics_endpoint.hpp"
#include "startup/descriptor_limit.hpp"
#include "update_server.hpp"

namespace {

void log_metrics_address(server_log& log, const metrics_endpoint& metrics)
{
    asio::ip::tcp::endpoint at = metrics.local_endpoint();
    std::string text = at.address().to_string();
    // An IPv6 address is put in brackets so that the port after the colon stays apart, e.g.
    // [::1]:9100 rather than ::1:9100.
    if (at.address().is_v6())
        text = "[" + text + "]";
    log.line_at(server_log::notice, "metrics on http://%s:%u/metrics", text.c_str(), at.port());
}

void warn_of_descriptor_limit(server_log& log, unsigned max_connections)
{
    // A limit that equals the cap is the operator's choice (LimitNOFILE= set
    // to --max-connections): at it, a newcomer makes room as at the cap, so
    // only a limit below the cap is worth a word.
    if (descriptor_limit() >= max_connections)
        return;
    // Example: a limit of 1024 with --max-connections 10000 gives this line, and a limit of 10000
    // gives none. The cast matches the %llu in the format.
    log.line_at(server_log::warning,
                "warning: the descriptor limit (%llu) is below --max-connections (%u) and what "
                "the server needs besides",
                static_cast<unsigned long long>(descriptor_limit()), max_connections);
}

}  // namespace

void log_listening(update_server& server, const server_settings& settings,
                   const startup_facts& facts)
{
    server_log& log = server.log();
    log.line_at(server_log::notice, "vellor_update_server %s listening on %s, images in %s",
                facts.version, server.listening().c_str(), settings.images_directory.c_str());
    if (facts.metrics)
        log_metrics_address(log, *facts.metrics);
}

void log_setting_warnings(update_server& server, const server_settings& settings,
                          const startup_facts& facts)
{
    server_log& log = server.log();
    if (facts.unused_cache_size)
        log.line_at(server_log::warning,
                    "--cache-size is no longer used: images are sent straight from their files "
                    "and no copies are kept; the option (%s) is ignored",
                    facts.unused_cache_size->c_str());
    warn_of_descriptor_limit(log, settings.max_connections);
}
