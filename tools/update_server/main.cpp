// vellor_update_server: the reference update server for vellor_update.
#include <CLI/CLI.hpp>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>

#include "update_server.hpp"

// Idle clients are the normal case; let each have its descriptor.
static void raise_descriptor_limit()
{
    rlimit limit;
    // The soft limit is raised to the hard one only when it is lower; a failing setrlimit is
    // ignored, and the server runs with the limit it had.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int main(int argc, char** argv)
{
    server_settings settings;
    long idle_seconds = 600;
    CLI::App app{"Reference update server for vellor_update: answers each 18-byte request with "
                 "the image IMAGES/<serial number>.hex, or closes the connection when it has none."};
    app.add_option("--port", settings.port, "TCP port to listen on (0 picks a free one)")
        ->capture_default_str();
    app.add_option("--bind", settings.bind_address, "address to listen on")->capture_default_str();
    app.add_option("--images", settings.images_directory,
                   "directory of the images, one <8-character serial number>.hex each")
        ->capture_default_str();
    app.add_option("--idle-timeout", idle_seconds,
                   "seconds a connection may stay silent (waiting for its request, or not "
                   "taking its reply) before it is closed")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--max-connections", settings.max_connections,
                   "connections open at once; beyond them new connections are refused (closed "
                   "at once), the open ones are left alone")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    // On --help or a bad option, CLI11_PARSE returns from main with CLI11's exit code before
    // anything is opened.
    CLI11_PARSE(app, argc, argv);
    settings.idle_timeout = std::chrono::seconds(idle_seconds);

    // A send to a client that has already closed then fails with EPIPE instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    try {
        // The concurrency hint of 1 says a single thread runs the loop.
        asio::io_context io(1);
        update_server server(io, settings);
        asio::signal_set stop_signals(io, SIGINT, SIGTERM);
        // The handler runs from io.run() as an ordinary handler, not inside the signal, so it may
        // call into the server.
        stop_signals.async_wait([&server](asio::error_code, int signal_number) {
            fprintf(stderr, "stopping on signal %d\n", signal_number);
            server.stop();
        });
        // With --port 0 this reports the port the system actually picked.
        asio::ip::tcp::endpoint listening = server.local_endpoint();
        fprintf(stderr, "vellor_update_server listening on %s:%u, images in %s\n",
                listening.address().to_string().c_str(), listening.port(),
                settings.images_directory.c_str());
        io.run();
    } catch (const std::exception& error) {
        fprintf(stderr, "vellor_update_server: %s\n", error.what());
        return 1;
    }
    return 0;
}
