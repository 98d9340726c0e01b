#pragma once
// The server's life after its options: its descriptors, its listeners (or
// systemd's), its metrics, its signals, its start-up lines, and the event
// loop until it stops.
#include <string>
#include <vector>

struct server_settings;

struct serving_options {
    std::string metrics_listen;     // empty: no metrics served
    const std::string* cache_size;  // --cache-size, when given
    const char* version;
    std::vector<std::string> arguments;  // its own command line, for a reload
    bool listen_options_given;            // --bind or --port
};

// The exit status.
int serve(server_settings settings, const serving_options& options);
