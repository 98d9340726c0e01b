#pragma once

struct run_options {
    bool trace_enabled;
    long long server_port;  // only its low 16 bits are the TCP port
};

constexpr long long default_server_port = 888;

// Reads -d (USB traces) and -p <port> from the command line, in any order and
// number; every other argument is ignored.
run_options read_options(int argc, const char* const argv[]);
