// vellor_bench: the client side of the update server benchmarks, on the same
// event library as the server, in one thread. On a small machine it is what
// bounds the throughput, so `load` reports its own CPU per MiB as well.
//
//   vellor_bench image BYTES                 writes an Intel HEX image of about BYTES to stdout
//   vellor_bench request SERIAL              writes the 18-byte request for SERIAL to stdout
//   vellor_bench load --port P --serial S --clients C --seconds T [--idle N] [--expect-bytes B]
//                     [--http PATH] [--server-pid PID ...]
//   vellor_bench idle --port P --serial S --idle N --server-pid PID [--repeat R]
//   vellor_bench distinct --port P --first SERIAL --count N --clients C [--expect-bytes B]
//                     [--http] [--server-pid PID ...]
//
// `distinct` asks for N distinct images once each, serial numbers SERIAL,
// SERIAL+1..., C clients at a time (with --http: the paths /SERIAL.hex), as
// a deployment asks: every request the first for its image.
//
// `load --http PATH` asks an HTTP server for PATH instead (HTTP/1.0, so that
// it closes after each reply): the same client, connection per download and
// read until close, for both servers. The idle connections come from many
// loopback addresses (127.1.0.0/16), 50 each, as many clients' would.
#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>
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
        int client = i / 50;
        asio::ip::address_v4::bytes_type source = {127, 1, static_cast<unsigned char>(client / 250),
                                                   static_cast<unsigned char>(1 + client % 250)};
        idle.emplace_back(io);
        idle.back().open(tcp::v4());
        idle.back().bind(tcp::endpoint(asio::ip::address_v4(source), 0));
        idle.back().connect(server);
    }
    return idle;
}

// User and system CPU time of this process so far.
double own_cpu_seconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system CPU time of the processes so far, in clock ticks.
long long cpu_ticks(const std::vector<int>& pids)
{
    long long ticks = 0;
    for (int pid : pids) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t end_of_name = text.rfind(')');
        if (end_of_name == std::string::npos)
            continue;
        std::istringstream fields(text.substr(end_of_name + 2));
        std::string field;
        for (int i = 0; i < 13 && fields >> field; ++i) {
            if (i == 11 || i == 12)
                ticks += std::stoll(field);
        }
    }
    return ticks;
}

// Time on a CPU of the processes' threads so far, in nanoseconds (the
// scheduler's own count: finer than clock ticks, for short runs).
long long cpu_nanoseconds(const std::vector<int>& pids)
{
    long long total = 0;
    for (int pid : pids) {
        std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* listing = opendir(tasks.c_str());
        if (!listing)
            continue;
        while (dirent* entry = readdir(listing)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
            long long on_cpu = 0;
            if (stat >> on_cpu)
                total += on_cpu;
        }
        closedir(listing);
    }
    return total;
}

// Busy time of all the machine's cores so far, in clock ticks: user,
// nice, system, interrupts and the kernel's deferred network work, whichever
// process (or none) they ran beside.
long long machine_busy_ticks()
{
    std::ifstream stat("/proc/stat");
    std::string name;
    long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    if (!(stat >> name >> user >> nice >> system >> idle >> iowait >> irq >> softirq) || name != "cpu")
        return 0;
    return user + nice + system + irq + softirq;
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
    return values[index];
}

// A client's next download: a new connection, its request sent, then the
// client's own read() takes the reply.
template <class Client>
void connect_and_ask(const std::shared_ptr<Client>& client)
{
    asio::error_code ignored;
    client->socket.close(ignored);
    client->socket.async_connect(client->server, [client](asio::error_code error) {
        if (error)
            return client->fail();
        asio::async_write(client->socket, asio::buffer(client->request),
                          [client](asio::error_code e, size_t) {
                              if (e)
                                  return client->fail();
                              client->read();
                          });
    });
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
        connect_and_ask(shared_from_this());
    }
    void read()
    {
        socket.async_read_some(asio::buffer(buffer), [self = shared_from_this()](asio::error_code e,
                                                                                 size_t n) {
            self->received += static_cast<long long>(n);
            if (e == asio::error::eof && self->expected_bytes &&
                (self->at_least ? self->received < self->expected_bytes
                                : self->received != self->expected_bytes))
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
    bool at_least = false;  // HTTP: the headers come on top
    char buffer[256 * 1024];
};

int run_load(int port, const std::string& serial, int clients, int seconds, int idle_count,
             long long expected_bytes, const std::string& http_path,
             const std::vector<int>& server_pids)
{
    raise_descriptor_limit();
    asio::io_context io(1);
    tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    std::vector<tcp::socket> idle = open_idle(io, server, idle_count);
    std::string request = http_path.empty() ? request_for(serial)
                                             : "GET " + http_path + " HTTP/1.0\r\n\r\n";
    std::vector<double> times;
    long long bytes = 0, failed = 0;
    long long ticks_before = cpu_ticks(server_pids);
    double own_before = own_cpu_seconds();
    auto start = steady::now();
    auto deadline = start + std::chrono::seconds(seconds);
    for (int i = 0; i < clients; ++i) {
        auto client = std::make_shared<load_client>(io, server, request, deadline, expected_bytes,
                                                    times, bytes, failed);
        client->at_least = !http_path.empty();
        client->next();
    }
    io.run();
    double elapsed = std::chrono::duration<double>(steady::now() - start).count();
    double cpu_seconds = static_cast<double>(cpu_ticks(server_pids) - ticks_before) /
                         static_cast<double>(sysconf(_SC_CLK_TCK));
    double mib = bytes / 1048576.0;
    double own_seconds = own_cpu_seconds() - own_before;
    printf("downloads=%zu failed=%lld mib_per_s=%.1f p50_ms=%.2f p99_ms=%.2f idle=%d "
           "server_cpu_us_per_mib=%.1f client_cpu_us_per_mib=%.1f\n",
           times.size(), failed, mib / elapsed, percentile(times, 0.5), percentile(times, 0.99),
           idle_count, mib > 0 ? cpu_seconds * 1e6 / mib : 0.0,
           mib > 0 ? own_seconds * 1e6 / mib : 0.0);
    return failed == 0 ? 0 : 1;
}

// One client of `distinct`: takes the next serial number until none is left.
struct distinct_client : std::enable_shared_from_this<distinct_client> {
    struct shared_state {
        long first, count, next = 0;
        bool http;
        long long expected_bytes;
        long long bytes = 0, failed = 0, done = 0;
    };
    distinct_client(asio::io_context& io, tcp::endpoint server, shared_state& state)
        : socket(io), server(server), state(state)
    {
    }
    void next()
    {
        if (state.next >= state.count)
            return;
        char serial[16];
        snprintf(serial, sizeof serial, "%08ld", state.first + state.next++);
        request = state.http ? "GET /" + std::string(serial) + ".hex HTTP/1.0\r\n\r\n"
                             : request_for(serial);
        received = 0;
        connect_and_ask(shared_from_this());
    }
    void read()
    {
        socket.async_read_some(asio::buffer(buffer), [self = shared_from_this()](asio::error_code e,
                                                                                 size_t n) {
            self->received += static_cast<long long>(n);
            if (e == asio::error::eof) {
                bool whole = self->state.http ? self->received >= self->state.expected_bytes
                                              : self->received == self->state.expected_bytes;
                if (!whole)
                    return self->fail();
                self->state.bytes += self->received;
                ++self->state.done;
                return self->next();
            }
            if (e)
                return self->fail();
            self->read();
        });
    }
    void fail()
    {
        ++state.failed;
        next();
    }
    tcp::socket socket;
    tcp::endpoint server;
    shared_state& state;
    std::string request;
    long long received = 0;
    char buffer[256 * 1024];
};

int run_distinct(int port, long first, long count, int clients, long long expected_bytes,
                 bool http, const std::vector<int>& server_pids)
{
    raise_descriptor_limit();
    asio::io_context io(1);
    tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    distinct_client::shared_state state{first, count, 0, http, expected_bytes};
    long long cpu_before = cpu_nanoseconds(server_pids), busy_before = machine_busy_ticks();
    auto start = steady::now();
    for (int i = 0; i < clients; ++i)
        std::make_shared<distinct_client>(io, server, state)->next();
    io.run();
    double elapsed = std::chrono::duration<double>(steady::now() - start).count();
    double cpu_seconds = static_cast<double>(cpu_nanoseconds(server_pids) - cpu_before) / 1e9;
    double busy_seconds = static_cast<double>(machine_busy_ticks() - busy_before) /
                          static_cast<double>(sysconf(_SC_CLK_TCK));
    double mib = static_cast<double>(state.bytes) / 1048576.0;
    printf("downloads=%lld failed=%lld wall_ms=%.1f mib=%.1f server_cpu_us_per_mib=%.1f "
           "machine_cpu_us_per_mib=%.1f\n",
           state.done, state.failed, elapsed * 1000, mib, mib > 0 ? cpu_seconds * 1e6 / mib : 0.0,
           mib > 0 ? busy_seconds * 1e6 / mib : 0.0);
    return state.failed == 0 ? 0 : 1;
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

int open_descriptors(int pid)
{
    int count = 0;
    std::string directory = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 65536 && count < 1000000; ++fd)
        count += access((directory + std::to_string(fd)).c_str(), F_OK) == 0;
    return count;
}

// With a peer (a second instance of the same server, with no idle
// connections), the request's time among the idle connections is measured
// alternately with the same request to the peer; without one, before and
// after the idle connections are opened.
int run_idle(int port, int peer_port, const std::string& serial, int idle_count, int server_pid,
             int repeat, const std::string& http_path)
{
    raise_descriptor_limit();
    asio::io_context io(1);
    auto endpoint_at = [](int p) {
        return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(p));
    };
    tcp::endpoint server = endpoint_at(port), peer = endpoint_at(peer_port);
    std::string request = http_path.empty() ? request_for(serial)
                                             : "GET " + http_path + " HTTP/1.0\r\n\r\n";
    // Median times of the server and, taking turns with it, of the peer.
    auto median_fetches = [&](bool with_peer) {
        std::vector<double> own, peers;
        for (int i = 0; i < repeat; ++i) {
            own.push_back(fetch_once_ms(io, server, request));
            if (with_peer)
                peers.push_back(fetch_once_ms(io, peer, request));
        }
        return std::make_pair(percentile(own, 0.5), percentile(peers, 0.5));
    };
    bool with_peer = peer_port != 0;
    median_fetches(with_peer);  // warm up
    long rss_before = resident_kib(server_pid);
    double before_idle = with_peer ? 0 : median_fetches(false).first;
    int descriptors_before = open_descriptors(server_pid);
    std::vector<tcp::socket> idle = open_idle(io, server, idle_count);
    // Until the server has taken them all (or 5 s).
    for (int i = 0; i < 50 && open_descriptors(server_pid) < descriptors_before + idle_count; ++i)
        usleep(100000);
    auto [with_idle, peer_time] = median_fetches(with_peer);
    double without_idle = with_peer ? peer_time : before_idle;
    long rss_with_idle = resident_kib(server_pid);
    printf("rss_kib_before=%ld rss_kib_with_idle=%ld bytes_per_idle=%.0f fetch_ms_without_idle=%.3f "
           "fetch_ms_with_idle=%.3f idle=%d\n",
           rss_before, rss_with_idle, (rss_with_idle - rss_before) * 1024.0 / idle_count,
           without_idle, with_idle, idle_count);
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
    std::string http_path;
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
    load->add_option("--http", http_path, "ask an HTTP server for this path instead");
    std::vector<int> server_pids;
    load->add_option("--server-pid", server_pids, "processes whose CPU time to measure");
    CLI::App* idle_probe = app.add_subcommand("idle", "memory and latency beside idle connections");
    idle_probe->add_option("--port", port)->required();
    idle_probe->add_option("--serial", serial);
    idle_probe->add_option("--idle", idle);
    idle_probe->add_option("--server-pid", server_pid)->required();
    idle_probe->add_option("--repeat", repeat);
    int peer_port = 0;
    idle_probe->add_option("--peer-port", peer_port,
                           "a second instance with no idle connections, to take turns with");
    idle_probe->add_option("--http", http_path, "ask an HTTP server for this path instead");
    CLI::App* distinct = app.add_subcommand("distinct", "distinct images asked for once each");
    long first = 6000000, count = 0;
    bool http = false;
    distinct->add_option("--port", port)->required();
    distinct->add_option("--first", first, "the first serial number, as a number");
    distinct->add_option("--count", count)->required();
    distinct->add_option("--clients", clients);
    distinct->add_option("--expect-bytes", expected_bytes, "each image's size");
    distinct->add_flag("--http", http, "ask an HTTP server for /SERIAL.hex instead");
    distinct->add_option("--server-pid", server_pids, "processes whose CPU time to measure");
    CLI11_PARSE(app, argc, argv);

    try {
        if (app.got_subcommand("image"))
            write_image(image_bytes);
        else if (app.got_subcommand("request"))
            fwrite(request_for(serial).data(), 1, update_request_length, stdout);
        else if (app.got_subcommand("distinct"))
            return run_distinct(port, first, count, clients, expected_bytes, http, server_pids);
        else if (app.got_subcommand("load"))
            return run_load(port, serial, clients, seconds, idle, expected_bytes, http_path,
                            server_pids);
        else
            return run_idle(port, peer_port, serial, idle, server_pid, repeat, http_path);
    } catch (const std::exception& error) {
        fprintf(stderr, "vellor_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
