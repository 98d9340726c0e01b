// The deployment for more than one machine's worth of clients, on this
// machine: HAProxy in TCP mode with health checks, configured by
// update_server/deploy/haproxy.cfg, in front of two vellor_update_server instances that
// share one images folder. All on loopback, bounded in time.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hex_image.h"
#include "metrics_scrape.h"
#include "program_run.h"
#include "server_process.h"
#include "private_network.h"
#include "slow_reader.h"
#include "update_requests.h"
#include "wait_until.h"

namespace {

using steady = std::chrono::steady_clock;

std::string find_haproxy()
{
    for (const char* candidate : {"/usr/sbin/haproxy", "/usr/bin/haproxy", "/usr/local/sbin/haproxy"})
        if (access(candidate, X_OK) == 0)
            return candidate;
    return "";
}

int free_loopback_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// HAProxy in the foreground, run with our configuration; its log goes to
// `log_file`.
struct haproxy_process {
    // `test_config`: a file of the test's own read after ours (a stats
    // socket, say), if given.
    haproxy_process(const std::string& binary, const std::vector<std::string>& environment,
                    const std::string& log_file, const std::string& test_config = "")
    {
        pid = fork();
        if (pid == 0) {
            for (const std::string& setting : environment)
                putenv(const_cast<char*>(setting.c_str()));
            freopen(log_file.c_str(), "w", stdout);
            if (test_config.empty())
                execl(binary.c_str(), binary.c_str(), "-db", "-f", VELLOR_HAPROXY_CONFIG,
                      static_cast<char*>(nullptr));
            else
                execl(binary.c_str(), binary.c_str(), "-db", "-f", VELLOR_HAPROXY_CONFIG, "-f",
                      test_config.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~haproxy_process()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
};

// Asks through the balancer until it serves `image` (10 s at most).
bool serving(int frontend, const std::string& request, const std::string& image,
             const haproxy_process& balancer)
{
    return wait_until([&] {
        return waitpid(balancer.pid, nullptr, WNOHANG) != 0 ||
               fetch_image(frontend, {request}).reply == image;
    }) && waitpid(balancer.pid, nullptr, WNOHANG) == 0;
}

// The other end has closed or reset the connection (or has sent something).
bool ended(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 1;
}

}  // namespace

TEST(haproxy_deployment, two_instances_behind_haproxy_serve_on_when_one_dies)
{
    std::string haproxy = find_haproxy();
    if (haproxy.empty())
        GTEST_SKIP() << "haproxy is not installed (scripts/install-packages installs it)";
    scratch_directory scratch;
    std::string images = scratch.file("images");
    mkdir(images.c_str(), 0755);
    std::vector<std::string> serials = {"06000001", "06000002", "07000003"};
    std::vector<std::string> contents = {make_hex_image(10), make_hex_image(3000),
                                         make_hex_image(25000)};
    for (size_t i = 0; i < serials.size(); ++i)
        write_file(images + "/" + serials[i] + ".hex", contents[i]);
    // As the template unit runs them: the client's address from the PROXY
    // header; the caps per client are the balancer's.
    const std::vector<std::string> options = {"--max-per-address", "0",
                                              "--max-downloads-per-address", "0",
                                              "--proxy-from", "127.0.0.1"};
    server_process first(VELLOR_SERVER_BINARY, images, options);
    server_process second(VELLOR_SERVER_BINARY, images, options);
    int frontend = free_loopback_port();
    haproxy_process balancer(
        haproxy, {"VELLOR_FRONTEND=127.0.0.1:" + std::to_string(frontend),
                  "VELLOR_FRONTEND_V6=::1:" + std::to_string(frontend),
                  "VELLOR_SERVER_1=127.0.0.1:" + std::to_string(first.port()),
                  "VELLOR_SERVER_2=127.0.0.1:" + std::to_string(second.port()),
                  "VELLOR_CHECK_INTERVAL=200ms", "VELLOR_HAPROXY_LOG=stdout"},
        scratch.file("haproxy.log"));
    auto request = [&](size_t i) { return update_request_for((" " + serials[i]).c_str()); };
    auto started = steady::now();
    while (fetch_image(frontend, {request(0)}).reply != contents[0]) {
        ASSERT_LT(steady::now() - started, std::chrono::seconds(10)) << "haproxy did not start";
        ASSERT_EQ(waitpid(balancer.pid, nullptr, WNOHANG), 0) << "haproxy ended";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // The instances log the client's own address, which HAProxy's
    // connection from 127.0.0.1 stands for; the health checks go unlogged.
    ASSERT_EQ(fetch_image_from("127.0.0.23", frontend, {request(1)}).reply, contents[1]);
    const std::string client_line = "127.0.0.23:";
    auto logged_by_an_instance = [&] {
        std::string both = first.log() + second.log();
        size_t at = both.find(client_line);
        return at != std::string::npos &&
               both.substr(at, both.find('\n', at) - at).find(": complete") != std::string::npos;
    };
    // HAProxy logs a connection once both of its sides have closed, which may
    // come after the instance's line.
    auto logged_by_haproxy = [&] {
        return read_file(scratch.file("haproxy.log")).find(client_line) != std::string::npos;
    };
    wait_until([&] { return logged_by_an_instance() && logged_by_haproxy(); });
    EXPECT_TRUE(logged_by_an_instance()) << first.log() << second.log();
    EXPECT_EQ((first.log() + second.log()).find("refused"), std::string::npos)
        << first.log() << second.log();
    EXPECT_TRUE(logged_by_haproxy()) << read_file(scratch.file("haproxy.log"));

    // The balancer takes IPv6 clients too, on a socket of their own.
    EXPECT_EQ(fetch_image_v6(frontend, request(2)).reply, contents[2]);
    wait_until([&] { return (first.log() + second.log()).find("[::1]:") != std::string::npos; });
    EXPECT_NE((first.log() + second.log()).find("[::1]:"), std::string::npos)
        << first.log() << second.log();

    // An image replaced by rename is served by both instances, directly and
    // through the balancer.
    std::string replacement = make_hex_image(11);
    write_file(images + "/.next", replacement);
    ASSERT_EQ(rename((images + "/.next").c_str(), (images + "/" + serials[0] + ".hex").c_str()), 0);
    contents[0] = replacement;
    // (Directly from another address than the balancer's: no PROXY header.)
    EXPECT_EQ(fetch_image_from("127.0.0.5", first.port(), {request(0)}).reply, replacement);
    EXPECT_EQ(fetch_image_from("127.0.0.5", second.port(), {request(0)}).reply, replacement);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(fetch_image(frontend, {request(0)}).reply, replacement) << i;

    // Load through the balancer; one instance killed in the middle of it,
    // once both have served some of it, and the load goes on until enough
    // downloads have started after HAProxy's checks found the instance gone.
    struct download {
        steady::duration began;
        bool whole;
    };
    std::mutex downloads_mutex;
    std::vector<download> downloads;
    constexpr int clients = 8;
    auto load_start = steady::now();
    std::atomic<bool> load_over{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            for (size_t n = c; !load_over; ++n) {
                size_t which = n % serials.size();
                auto began = steady::now() - load_start;
                fetch_result result = fetch_image(frontend, {request(which)});
                bool whole = result.closed_by_server && result.reply == contents[which];
                std::lock_guard<std::mutex> lock(downloads_mutex);
                downloads.push_back({began, whole});
            }
        });
    // Downloads an instance logged whole after the first `from` characters of its log.
    auto completed_since = [](server_process& instance, std::size_t from) {
        std::string log = instance.log();
        std::size_t complete = 0;
        for (std::size_t at = log.find(": complete", from); at != std::string::npos;
             at = log.find(": complete", at + 1))
            ++complete;
        return complete;
    };
    const std::size_t first_before = first.log().size(), second_before = second.log().size();
    EXPECT_TRUE(wait_until([&] {
        return completed_since(first, first_before) >= 4 &&
               completed_since(second, second_before) >= 4;
    }));
    auto killed_at = steady::now() - load_start;
    kill(first.pid(), SIGKILL);
    // A second is HAProxy's time to find it gone; what starts later must succeed.
    auto started_a_second_after_the_kill = [&] {
        std::lock_guard<std::mutex> lock(downloads_mutex);
        int count = 0;
        for (const download& d : downloads)
            count += d.began > killed_at + std::chrono::seconds(1);
        return count;
    };
    EXPECT_TRUE(wait_until([&] { return started_a_second_after_the_kill() >= 2 * clients; },
                           std::chrono::seconds(20)));
    load_over = true;
    for (std::thread& thread : threads)
        thread.join();

    int failed = 0, after_kill = 0, failed_after_kill = 0, before_kill = 0;
    for (const download& d : downloads) {
        failed += !d.whole;
        before_kill += d.began < killed_at && d.whole;
        if (d.began > killed_at + std::chrono::seconds(1)) {
            ++after_kill;
            failed_after_kill += !d.whole;
        }
    }
    printf("%zu downloads, %d failed, %d started a second after the kill\n", downloads.size(),
           failed, after_kill);
    EXPECT_GT(before_kill, 0);
    // Only the downloads the dead instance was serving are lost: at most one a client.
    EXPECT_LE(failed, clients);
    EXPECT_GT(after_kill, 0);
    EXPECT_EQ(failed_after_kill, 0);
    EXPECT_TRUE(second.running());
    EXPECT_EQ(fetch_image(frontend, {request(2)}).reply, contents[2]);
}

// HAProxy takes the instance's reply as fast as its buffers allow and hands
// it on at the client's pace: an owner on a 16 KB/s link is not cut for
// being slow (the instance judges what HAProxy has taken from it), over
// rate windows of 200 ms, until it has 100,000 bytes. In a network of the
// test's own, whose loopback has an Ethernet link's MTU.
TEST(haproxy_deployment, a_client_on_a_slow_link_is_not_cut)
{
    std::string haproxy = find_haproxy();
    if (haproxy.empty())
        GTEST_SKIP() << "haproxy is not installed (scripts/install-packages installs it)";
    ENTER_PRIVATE_NETWORK(network);
    scratch_directory scratch;
    std::string images = scratch.file("images");
    mkdir(images.c_str(), 0755);
    write_file(images + "/07000001.hex", make_hex_image(200000));  // about 9 MiB
    server_process instance(VELLOR_SERVER_BINARY, images,
                            {"--max-per-address", "0", "--max-downloads-per-address", "0",
                             "--proxy-from", "127.0.0.1", "--rate-window", "2", "--time-unit-ms",
                             "100"});
    int frontend = free_loopback_port();
    std::string at = "127.0.0.1:" + std::to_string(instance.port());
    haproxy_process balancer(haproxy,
                             {"VELLOR_FRONTEND=127.0.0.1:" + std::to_string(frontend),
                              "VELLOR_SERVER_1=" + at, "VELLOR_SERVER_2=" + at,
                              "VELLOR_CHECK_INTERVAL=200ms", "VELLOR_HAPROXY_LOG=stdout"},
                             scratch.file("haproxy.log"));
    std::string small_request = update_request_for(" 07000002");  // no such image
    auto started = steady::now();
    for (;;) {
        fetch_result probe = fetch_image(frontend, {small_request});
        if (probe.closed_by_server)
            break;
        ASSERT_LT(steady::now() - started, std::chrono::seconds(10)) << "haproxy did not start";
        ASSERT_EQ(waitpid(balancer.pid, nullptr, WNOHANG), 0) << "haproxy ended";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int fd = connect_loopback_from("127.0.0.24", frontend, 16384);
    ASSERT_GE(fd, 0);
    std::string request = update_request_for(" 07000001");
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    slow_read result = read_steadily(fd, 16 * 1024, std::chrono::seconds(20), 100001);
    close(fd);
    EXPECT_FALSE(result.ended) << "cut after " << result.received << " bytes\n" << instance.log();
    EXPECT_GT(result.received, 100000u);
    instance.stop();
    EXPECT_EQ(instance.log().find("too slow"), std::string::npos) << instance.log();
}

namespace {

// The whole reply to a request from `source` (either family) through the
// balancer's address of that family.
std::string fetched_from(const std::string& source, int port, const std::string& request)
{
    bool v6 = source.find(':') != std::string::npos;
    int fd = connect_from(source, v6 ? "::1" : "127.0.0.1", port);
    if (fd < 0)
        return "";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    read_to_end(fd, reply);
    close(fd);
    return reply;
}

// One network holds idle connections up to the balancer's maxconn, one
// connection from each of `attackers`; owners from other networks must be
// served. (Scaled down from the shipped 9000 and 900 to 200 and 20.)
void one_network_cannot_fill_the_balancer(const std::vector<std::string>& attackers,
                                          const std::vector<std::string>& owners)
{
    std::string haproxy = find_haproxy();
    if (haproxy.empty())
        GTEST_SKIP() << "haproxy is not installed (scripts/install-packages installs it)";
    scratch_directory scratch;
    std::string images = scratch.file("images");
    mkdir(images.c_str(), 0755);
    std::string image = make_hex_image(40);
    write_file(images + "/06000001.hex", image);
    const std::vector<std::string> options = {"--max-per-address", "0",
                                              "--max-downloads-per-address", "0",
                                              "--proxy-from", "127.0.0.1",
                                              "--metrics-listen", "127.0.0.1:0"};
    server_process first(VELLOR_SERVER_BINARY, images, options);
    server_process second(VELLOR_SERVER_BINARY, images, options);
    int frontend = free_loopback_port();
    const int maxconn = static_cast<int>(attackers.size()), per_network = maxconn / 10;
    haproxy_process balancer(
        haproxy, {"VELLOR_FRONTEND=127.0.0.1:" + std::to_string(frontend),
                  "VELLOR_FRONTEND_V6=::1:" + std::to_string(frontend),
                  "VELLOR_SERVER_1=127.0.0.1:" + std::to_string(first.port()),
                  "VELLOR_SERVER_2=127.0.0.1:" + std::to_string(second.port()),
                  "VELLOR_HAPROXY_MAXCONN=" + std::to_string(maxconn),
                  "VELLOR_HAPROXY_PER_NETWORK=" + std::to_string(per_network),
                  "VELLOR_CHECK_INTERVAL=200ms", "VELLOR_HAPROXY_LOG=stdout"},
        scratch.file("haproxy.log"));
    const std::string request = update_request_for(" 06000001");
    ASSERT_TRUE(serving(frontend, request, image, balancer)) << "haproxy did not start";

    std::vector<int> held;
    for (const std::string& attacker : attackers) {
        int fd = connect_from(attacker, attacker.find(':') != std::string::npos ? "::1" : "127.0.0.1",
                              frontend);
        ASSERT_GE(fd, 0) << attacker;
        held.push_back(fd);
    }
    // Each of them is either passed on to an instance, where it waits for its
    // request, or turned away by the balancer.
    auto waiting = [](server_process& instance) {
        std::string status;
        return sample(scrape(metrics_port(instance), "/metrics", status),
                      "vellor_update_server_connections{phase=\"waiting\"}");
    };
    long long passed_on = 0, turned_away = 0;
    EXPECT_TRUE(wait_until([&] {
        passed_on = waiting(first) + waiting(second);
        turned_away = 0;
        for (int fd : held)
            turned_away += ended(fd);
        return passed_on + turned_away == maxconn;
    })) << passed_on << " passed on, " << turned_away << " turned away";
    EXPECT_LE(passed_on, per_network);

    for (const std::string& owner : owners)
        ASSERT_TRUE(fetched_from(owner, frontend, request) == image) << owner << " was not served";
    for (int fd : held)
        close(fd);
}

}  // namespace

// Two addresses of one /24, each within the cap of 100 an address.
TEST(haproxy_deployment, one_ipv4_network_cannot_fill_the_balancer)
{
    std::vector<std::string> attackers(100, "127.0.7.1"), owners;
    attackers.insert(attackers.end(), 100, "127.0.7.2");
    for (int i = 0; i < 10; ++i)
        owners.push_back("127.0." + std::to_string(10 + i) + ".1");
    one_network_cannot_fill_the_balancer(attackers, owners);
}

// 200 /64s of one /48, each a client of its own, in a network of the
// test's own where every address of fd00::/16 is local.
TEST(haproxy_deployment, one_ipv6_network_cannot_fill_the_balancer)
{
    ENTER_PRIVATE_NETWORK(network);
    std::vector<std::string> attackers, owners;
    char address[64];
    for (int i = 0; i < 200; ++i) {
        snprintf(address, sizeof address, "fd00:1:2:%x::1", i);
        attackers.push_back(address);
    }
    for (int i = 0; i < 10; ++i) {
        snprintf(address, sizeof address, "fd00:3:%x::1", i);
        owners.push_back(address);
    }
    one_network_cannot_fill_the_balancer(attackers, owners);
}

// Instances that can't start: the balancer, finding none up, resets its
// clients rather than closing in order, which vellor_update would read as
// no image for its serial number.
TEST(haproxy_deployment, with_no_instance_up_a_client_sees_a_failed_connection)
{
    std::string haproxy = find_haproxy();
    if (haproxy.empty())
        GTEST_SKIP() << "haproxy is not installed (scripts/install-packages installs it)";
    scratch_directory scratch;
    int frontend = free_loopback_port();
    haproxy_process balancer(
        haproxy, {"VELLOR_FRONTEND=127.0.0.1:" + std::to_string(frontend),
                  "VELLOR_FRONTEND_V6=::1:" + std::to_string(frontend),
                  "VELLOR_SERVER_1=127.0.0.1:" + std::to_string(free_loopback_port()),
                  "VELLOR_SERVER_2=127.0.0.1:" + std::to_string(free_loopback_port()),
                  "VELLOR_CHECK_INTERVAL=200ms", "VELLOR_HAPROXY_LOG=stdout"},
        scratch.file("haproxy.log"));
    ASSERT_TRUE(wait_until([&] {
        return read_file(scratch.file("haproxy.log")).find("has no server available") !=
               std::string::npos;
    })) << read_file(scratch.file("haproxy.log"));
    for (int i = 0; i < 3; ++i) {
        fetch_result result = fetch_image(frontend, {update_request_for(" 06000001")});
        EXPECT_TRUE(result.connected);
        EXPECT_FALSE(result.closed_by_server) << i;
    }
}

namespace {

// The balancer's own count of the sessions it holds with a server of the
// instances' backend (its stats socket's "show stat", column scur).
long long sessions_with(const std::string& stats_socket, const std::string& server)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", stats_socket.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    const std::string command = "show stat\n";
    send(fd, command.data(), command.size(), MSG_NOSIGNAL);
    std::string table;
    read_to_end(fd, table);
    close(fd);
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');)
            fields.push_back(cell);
        if (fields.size() > 4 && fields[0] == "vellor_update_servers" && fields[1] == server)
            return std::stoll(fields[4]);
    }
    return -1;
}

// Someone listens on 127.0.0.1:port (a LISTEN line of /proc/net/tcp).
bool listening_on(int port)
{
    std::ifstream table("/proc/net/tcp");
    char local[32];
    snprintf(local, sizeof local, "0100007F:%04X", port);
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A")
            return true;
    }
    return false;
}

// An instance of the packaged template whose server can't start (a bad
// option in its options file), as the template leaves its port: where the
// template binds its own (--port %i), nothing listens there; where a socket
// unit holds the port, systemd's listening socket completes every handshake
// while nobody accepts, until systemd gives up the start and closes it.
class instance_that_cannot_start {
public:
    instance_that_cannot_start(const std::string& images, const std::string& log)
    {
        port_ = free_loopback_port();
        bool binds_its_own_port =
            read_file(VELLOR_TEMPLATE_UNIT).find("--port %i") != std::string::npos;
        if (!binds_its_own_port) {
            // (No other process started here, HAProxy above all, may keep it open.)
            held_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(port_));
            bind(held_, reinterpret_cast<sockaddr*>(&address), sizeof address);
            listen(held_, 4096);
        }
        pid_t pid = fork();
        if (pid == 0) {
            int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log_fd, 2);
            std::vector<std::string> arguments = {VELLOR_SERVER_BINARY, "--images", images,
                                                  "--max-connections", "0"};
            std::vector<std::string> settings;
            if (binds_its_own_port) {
                arguments.insert(arguments.end(), {"--bind", "127.0.0.1", "--port",
                                                   std::to_string(port_)});
            } else {
                dup2(held_, 3);
                settings = {"LISTEN_FDS=1", "LISTEN_PID=" + std::to_string(getpid())};
            }
            exec_program(arguments, settings);
        }
        waitpid(pid, &status_, 0);
    }
    ~instance_that_cannot_start() { give_up(); }
    int port() const { return port_; }
    bool start_failed() const { return WIFEXITED(status_) && WEXITSTATUS(status_) != 0; }
    // systemd gives up the start (its start limit) and closes the socket it held.
    void give_up()
    {
        if (held_ >= 0)
            close(held_);
        held_ = -1;
    }

private:
    int port_ = 0;
    int held_ = -1;
    int status_ = -1;
};

}  // namespace

// An instance that can't start, behind HAProxy beside one that serves:
// every client gets its image or a failed connection (which vellor_update
// reports as such), never an orderly close without a reply, which it reads
// as no image for its serial number ("Wrong serial number!").
TEST(haproxy_deployment, an_instance_that_cannot_start_closes_no_client_in_order)
{
    std::string haproxy = find_haproxy();
    if (haproxy.empty())
        GTEST_SKIP() << "haproxy is not installed (scripts/install-packages installs it)";
    scratch_directory scratch;
    std::string images = scratch.file("images");
    mkdir(images.c_str(), 0755);
    std::string image = make_hex_image(40);
    write_file(images + "/06000001.hex", image);
    server_process serving_instance(VELLOR_SERVER_BINARY, images,
                                    {"--max-per-address", "0", "--max-downloads-per-address", "0",
                                     "--proxy-from", "127.0.0.1"});
    instance_that_cannot_start failing_instance(images, scratch.file("failing.log"));
    ASSERT_TRUE(failing_instance.start_failed()) << read_file(scratch.file("failing.log"));
    const std::string stats = scratch.file("stats.sock");
    write_file(scratch.file("stats.cfg"), "global\n    stats socket " + stats + " mode 600\n");
    int frontend = free_loopback_port();
    haproxy_process balancer(
        haproxy, {"VELLOR_FRONTEND=127.0.0.1:" + std::to_string(frontend),
                  "VELLOR_FRONTEND_V6=::1:" + std::to_string(frontend),
                  "VELLOR_SERVER_1=127.0.0.1:" + std::to_string(serving_instance.port()),
                  "VELLOR_SERVER_2=127.0.0.1:" + std::to_string(failing_instance.port()),
                  "VELLOR_CHECK_INTERVAL=200ms", "VELLOR_HAPROXY_LOG=stdout"},
        scratch.file("haproxy.log"), scratch.file("stats.cfg"));
    ASSERT_TRUE(wait_until([&] { return listening_on(frontend) && sessions_with(stats, "update1") == 0; }))
        << read_file(scratch.file("haproxy.log"));

    // Clients that hold their connections before asking, each placed by the
    // balancer before the next comes, so that the least loaded instance
    // alternates and the failing one is offered its share.
    constexpr int clients = 6;
    std::vector<int> connections;
    for (int i = 0; i < clients; ++i) {
        int fd = connect_loopback(frontend);
        ASSERT_GE(fd, 0);
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        connections.push_back(fd);
        EXPECT_TRUE(wait_until([&] {
            return sessions_with(stats, "update1") + sessions_with(stats, "update2") == i + 1;
        })) << i;
    }
    const std::string request = update_request_for(" 06000001");
    for (int fd : connections)
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    failing_instance.give_up();
    int served = 0;
    for (int fd : connections) {
        std::string reply;
        bool orderly = read_to_end(fd, reply);
        int error = orderly ? 0 : errno;
        close(fd);
        served += reply == image;
        EXPECT_FALSE(orderly && reply != image)
            << "an orderly close after " << reply.size() << " bytes\n"
            << read_file(scratch.file("haproxy.log"));
        EXPECT_NE(error, EAGAIN) << "no reply within 10 s";
    }
    EXPECT_GT(served, 0);
}
