#pragma once

// What the command line asks for: an update, or only the usage or the
// version.
enum class run_request { update, usage, version };

struct run_options {
    bool trace_enabled;
    long long server_port;  // only its low 16 bits are the TCP port
    run_request request;
};

constexpr long long default_server_port = 888;

// Reads -d (USB traces) and -p <port> from the command line, in any order and
// number, and the first of -h, --help, -?, /? (usage) and --version, each as
// a whole argument; every other argument is ignored.
run_options read_options(int argc, const char* const argv[]);

// Prints what read_options asked for instead of an update; the version comes
// with the update server that the build and the options name.
void print_usage();
void print_version(const run_options& options);
