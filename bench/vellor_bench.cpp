// vellor_bench: the client side of the update server benchmarks, on the same
// event library as the server, so that the client isn't what is measured.
//
//   vellor_bench image BYTES                 writes an Intel HEX image of about BYTES to stdout
//   vellor_bench request SERIAL              writes the 18-byte request for SERIAL to stdout
//   vellor_bench load --port P --serial S --clients C --seconds T [--idle N] [--expect-bytes B]
//   vellor_bench idle --port P --serial S --idle N --server-pid PID [--repeat R]
#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hex_image.h"
#include "server/update_request.h"

namespace {

using steady = std::chrono::steady_clock;
using asio::ip::tcp;

std::string request_for(const std::string& serial_number)
{
    serial_record record{};
    record.bytes[0] = ' ';
    memcpy(record.bytes + 1, serial_number.data(), std::min<size_t>(8, serial_number.size()));
    char request[update_request_length + 1];
    encode_update_request(record, request);
    return std::string(request, update_request_length);
}

void write_image(long long bytes)
{
    // A data record takes 45 characters.
    std::string image = make_hex_image(std::max(1LL, bytes / 45));
    fwrite(image.data(), 1, image.size(), stdout);
}

void raise_descriptor_limit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::vector<tcp::socket> open_idle(asio::io_context& io, const tcp::endpoint& server, int count)
{
    std::vector<tcp::socket> idle;
    idle.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        idle.emplace_back(io);
        idle.back().connect(server);
    }
    return idle;
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
    return values[index];
}

// One client that downloads again and again until the deadline.
struct load_client : std::enable_shared_from_this<load_client> {
    load_client(asio::io_context& io, tcp::endpoint server, const std::string& request,
                steady::time_point deadline, long long expected_bytes, std::vector<double>& times,
                long long& bytes, long long& failed)
        : socket(io), server(server), request(request), deadline(deadline),
          expected_bytes(expected_bytes), times(times), bytes(bytes), failed(failed)
    {
    }
    void next()
    {
        if (steady::now() >= deadline)
            return;
        started = steady::now();
        received = 0;
        asio::error_code ignored;
        socket.close(ignored);
        socket.async_connect(server, [self = shared_from_this()](asio::error_code error) {
            if (error)
                return self->fail();
            asio::async_write(self->socket, asio::buffer(self->request),
                              [self](asio::error_code e, size_t) {
                                  if (e)
                                      return self->fail();
                                  self->read();
                              });
        });
    }
    void read()
    {
        socket.async_read_some(asio::buffer(buffer), [self = shared_from_this()](asio::error_code e,
                                                                                 size_t n) {
            self->received += static_cast<long long>(n);
            if (e == asio::error::eof && self->expected_bytes &&
                self->received != self->expected_bytes)
                return self->fail();
            if (e == asio::error::eof) {
                self->bytes += self->received;
                self->times.push_back(
                    std::chrono::duration<double, std::milli>(steady::now() - self->started)
                        .count());
                return self->next();
            }
            if (e)
                return self->fail();
            self->read();
        });
    }
    void fail()
    {
        ++failed;
        next();
    }
    tcp::socket socket;
    tcp::endpoint server;
    const std::string& request;
    steady::time_point deadline, started;
    long long expected_bytes;
    std::vector<double>& times;
    long long& bytes;
    long long& failed;
    long long received = 0;
    char buffer[256 * 1024];
};

int run_load(int port, const std::string& serial, int clients, int seconds, int idle_count,
             long long expected_bytes)
{
    raise_descriptor_limit();
    asio::io_context io(1);
    tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    std::vector<tcp::socket> idle = open_idle(io, server, idle_count);
    std::string request = request_for(serial);
    std::vector<double> times;
    long long bytes = 0, failed = 0;
    auto start = steady::now();
    auto deadline = start + std::chrono::seconds(seconds);
    for (int i = 0; i < clients; ++i)
        std::make_shared<load_client>(io, server, request, deadline, expected_bytes, times, bytes,
                                      failed)
            ->next();
    io.run();
    double elapsed = std::chrono::duration<double>(steady::now() - start).count();
    printf("downloads=%zu failed=%lld mib_per_s=%.1f p50_ms=%.2f p99_ms=%.2f idle=%d\n",
           times.size(), failed, bytes / 1048576.0 / elapsed, percentile(times, 0.5),
           percentile(times, 0.99), idle_count);
    return failed == 0 ? 0 : 1;
}

double fetch_once_ms(asio::io_context& io, const tcp::endpoint& server, const std::string& request)
{
    auto start = steady::now();
    tcp::socket socket(io);
    socket.connect(server);
    asio::write(socket, asio::buffer(request));
    char buffer[65536];
    asio::error_code error;
    while (!error)
        socket.read_some(asio::buffer(buffer), error);
    return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

long resident_kib(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

int run_idle(int port, const std::string& serial, int idle_count, int server_pid, int repeat)
{
    raise_descriptor_limit();
    asio::io_context io(1);
    tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    std::string request = request_for(serial);
    auto median_fetch = [&] {
        std::vector<double> times;
        for (int i = 0; i < repeat; ++i)
            times.push_back(fetch_once_ms(io, server, request));
        return percentile(times, 0.5);
    };
    median_fetch();  // warm the image cache
    long rss_before = resident_kib(server_pid);
    double without_idle = median_fetch();
    std::vector<tcp::socket> idle = open_idle(io, server, idle_count);
    double with_idle = median_fetch();
    long rss_with_idle = resident_kib(server_pid);
    printf("rss_kib_before=%ld rss_kib_with_idle=%ld fetch_ms_without_idle=%.3f "
           "fetch_ms_with_idle=%.3f idle=%d\n",
           rss_before, rss_with_idle, without_idle, with_idle, idle_count);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Client side of the vellor_update_server benchmarks"};
    app.require_subcommand(1);
    long long image_bytes = 0;
    app.add_subcommand("image", "write an Intel HEX image of about BYTES")
        ->add_option("bytes", image_bytes)
        ->required();
    std::string serial = "06123456";
    app.add_subcommand("request", "write the request for SERIAL")->add_option("serial", serial);
    int port = 888, clients = 200, seconds = 10, idle = 0, server_pid = 0, repeat = 50;
    CLI::App* load = app.add_subcommand("load", "download again and again from many clients");
    load->add_option("--port", port)->required();
    load->add_option("--serial", serial);
    load->add_option("--clients", clients);
    load->add_option("--seconds", seconds);
    load->add_option("--idle", idle);
    long long expected_bytes = 0;
    load->add_option("--expect-bytes", expected_bytes, "a download of another size counts as failed");
    CLI::App* idle_probe = app.add_subcommand("idle", "memory and latency beside idle connections");
    idle_probe->add_option("--port", port)->required();
    idle_probe->add_option("--serial", serial);
    idle_probe->add_option("--idle", idle);
    idle_probe->add_option("--server-pid", server_pid)->required();
    idle_probe->add_option("--repeat", repeat);
    CLI11_PARSE(app, argc, argv);

    try {
        if (app.got_subcommand("image"))
            write_image(image_bytes);
        else if (app.got_subcommand("request"))
            fwrite(request_for(serial).data(), 1, update_request_length, stdout);
        else if (app.got_subcommand("load"))
            return run_load(port, serial, clients, seconds, idle, expected_bytes);
        else
            return run_idle(port, serial, idle, server_pid, repeat);
    } catch (const std::exception& error) {
        fprintf(stderr, "vellor_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
