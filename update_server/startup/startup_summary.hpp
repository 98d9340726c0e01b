#pragma once
// The log lines the server starts with: where it listens and serves its
// metrics, and what in its setting the operator should know of.
#include <string>

class metrics_endpoint;
class update_server;
struct server_settings;

struct startup_facts {
    const char* version;
    const metrics_endpoint* metrics;  // null: none served
    const std::string* unused_cache_size;  // --cache-size, when given
};

// Where it listens and serves its metrics.
void log_listening(update_server& server, const server_settings& settings,
                   const startup_facts& facts);
// What in its setting the operator should know of.
void log_setting_warnings(update_server& server, const server_settings& settings,
                          const startup_facts& facts);
