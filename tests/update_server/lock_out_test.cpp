// Floods of connections that never ask, from one address and from many: a
// client that sends its request promptly is served through them. And the
// options and passed sockets that would let the server start wrong are
// refused by name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hex_image.h"
#include "one_image_folder.h"
#include "private_network.h"
#include "program_run.h"
#include "server_process.h"
#include "update_requests.h"
#include "wait_until.h"

namespace {

using steady = std::chrono::steady_clock;

const std::string good_image = make_hex_image(3);

// Owners connect, each from a network of its own, and take their time at
// the prompt while 600 idle connections churn at the cap from one network, a
// new client address each time; then they ask. How many are served.
int owners_served_through_a_churn(const std::string& server_address,
                                  const std::vector<std::string>& options,
                                  const std::string& images,
                                  std::function<std::string(int)> owner_address,
                                  std::function<std::string(int)> churn_address)
{
    server_process server(VELLOR_SERVER_BINARY, images, options);
    int port = server.port();
    const std::string request = update_request_for(" 06123456");
    std::vector<int> owners;
    for (int i = 0; i < 5; ++i)
        owners.push_back(connect_from(owner_address(i), server_address, port));
    std::atomic<bool> stop{false};
    std::atomic<int> churned{0};
    std::thread churn([&] {
        std::vector<int> held;
        for (int n = 0; !stop && n < 5000; ++n) {
            int fd = connect_from(churn_address(n), server_address, port);
            if (fd >= 0)
                held.push_back(fd);
            if (held.size() > 30) {
                close(held.front());
                held.erase(held.begin());
            }
            churned = n + 1;
            // A pace the server's accepts keep up with: flat out, the churn
            // closes its connections before the server has taken them.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int fd : held)
            close(fd);
    });
    // The owners decide.
    EXPECT_TRUE(wait_until([&] { return churned >= 600; }, std::chrono::seconds(60)));
    int served = 0;
    for (int fd : owners) {
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string reply;
        served += read_to_end(fd, reply) && reply == good_image;
        close(fd);
    }
    stop = true;
    churn.join();
    server.stop();
    std::string log = server.log();
    EXPECT_NE(log.find("evicted to make room: its network held the most connections"),
              std::string::npos)
        << log;
    return served;
}

class lock_out_test : public one_image_folder {
protected:
    void TearDown() override
    {
        for (int fd : flood_)
            close(fd);
    }
    // Opens `count` idle connections from 127.0.x.y addresses, `per_address` each.
    void flood(int count, int per_address, int first_host = 1)
    {
        for (int i = 0; i < count; ++i) {
            int host = first_host + i / per_address;
            std::string source =
                "127.0." + std::to_string(1 + host / 250) + "." + std::to_string(1 + host % 250);
            int fd = connect_loopback_from(source.c_str(), port_);
            if (fd >= 0)
                flood_.push_back(fd);
        }
    }
    std::vector<int> flood_;
    int port_ = 0;
    const std::string request_ = update_request_for(" 06123456");
};

}  // namespace

TEST_F(lock_out_test, serves_a_prompt_client_through_a_flood_from_one_address)
{
    server_process server(VELLOR_SERVER_BINARY, images_, {"--max-per-address", "50"});
    port_ = server.port();
    flood(300, 300);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(fetch_image_from("127.0.0.2", port_, {request_}).reply, good_image) << i;
    // The flooding address itself gets no more.
    fetch_result more = fetch_image_from("127.0.1.2", port_, {request_});
    EXPECT_FALSE(more.closed_by_server);
    EXPECT_EQ(more.reply, "");
    server.stop();
    EXPECT_NE(server.log().find("refused: too many connections from this address"),
              std::string::npos);
    // The flood is summarised, not logged a line a connection.
    size_t lines = 0;
    for (char c : server.log())
        lines += c == '\n';
    EXPECT_LT(lines, 200u) << server.log();
}

TEST_F(lock_out_test, serves_a_prompt_client_through_a_flood_from_many_addresses)
{
    server_process server(VELLOR_SERVER_BINARY, images_,
                          {"--max-connections", "100", "--max-per-address", "4"});
    port_ = server.port();
    flood(400, 4);
    // Flooders that keep coming back, from ever new addresses.
    std::atomic<bool> stop{false};
    std::thread again([&] {
        for (int round = 0; !stop; ++round) {
            std::vector<int> more;
            for (int i = 0; i < 50 && !stop; ++i) {
                std::string source = "127.0.3." + std::to_string(1 + (round * 50 + i) % 250);
                int fd = connect_loopback_from(source.c_str(), port_);
                if (fd >= 0)
                    more.push_back(fd);
            }
            for (int fd : more)
                close(fd);
        }
    });
    int served = 0;
    for (int i = 0; i < 50; ++i)
        served += fetch_image_from("127.0.0.2", port_, {request_}).reply == good_image;
    stop = true;
    again.join();
    EXPECT_EQ(served, 50);
    // Flood connections were closed to make room, with a reset.
    int reset = 0;
    for (int fd : flood_) {
        char byte;
        reset += recv(fd, &byte, 1, MSG_DONTWAIT) == -1 && errno == ECONNRESET;
    }
    EXPECT_GE(reset, 300);
    server.stop();
    EXPECT_NE(server.log().find("evicted to make room: "), std::string::npos);
}

// Owners take their time at the prompt: vellor_update connects first and
// sends its request once the owner said yes. A churn of idle connections
// from a few addresses at the global cap takes room from those addresses,
// not from the owners.
TEST_F(lock_out_test, owners_at_their_prompt_keep_their_connection_through_a_churn)
{
    server_process server(VELLOR_SERVER_BINARY, images_, {"--max-connections", "60"});
    port_ = server.port();
    std::vector<int> owners;
    for (int i = 1; i <= 5; ++i)
        owners.push_back(connect_loopback_from(("127.0.5." + std::to_string(i)).c_str(), port_));
    std::atomic<bool> stop{false};
    std::atomic<int> churned{0};
    std::vector<std::thread> churn;
    for (int address = 1; address <= 4; ++address)
        churn.emplace_back([&, address] {
            std::string source = "127.0.6." + std::to_string(address);
            std::vector<int> held;
            while (!stop && churned < 20000) {
                int fd = connect_loopback_from(source.c_str(), port_);
                if (fd >= 0)
                    held.push_back(fd), ++churned;
                if (held.size() > 30) {
                    close(held.front());
                    held.erase(held.begin());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // as above
            }
            for (int fd : held)
                close(fd);
        });
    // The owners decide.
    EXPECT_TRUE(wait_until([&] { return churned >= 4000; }, std::chrono::seconds(60)));
    for (int fd : owners) {
        send(fd, request_.data(), request_.size(), MSG_NOSIGNAL);
        std::string reply;
        EXPECT_TRUE(read_to_end(fd, reply));
        EXPECT_EQ(reply, good_image);
        close(fd);
    }
    stop = true;
    for (std::thread& thread : churn)
        thread.join();
    EXPECT_GT(churned, 200);
    server.stop();
    EXPECT_NE(server.log().find("evicted to make room: its address held the most connections"),
              std::string::npos)
        << server.log();
}

// The churn comes from one /24, a new address each time: the owners, each
// in a /24 of its own, keep their connections.
TEST_F(lock_out_test, owners_keep_their_connection_through_a_churn_of_new_addresses_of_one_network)
{
    int served = owners_served_through_a_churn(
        "127.0.0.1", {"--max-connections", "20"}, images_,
        [](int i) { return "127.0." + std::to_string(10 + i) + ".1"; },
        [](int n) { return "127.0.6." + std::to_string(1 + n % 250); });
    EXPECT_EQ(served, 5);
}

// The same with a new /64 each time from one IPv6 /48, in a network of the
// test's own where every address of fd00::/16 is local.
TEST_F(lock_out_test, owners_keep_their_connection_through_a_churn_of_new_prefixes_of_one_ipv6_network)
{
    ENTER_PRIVATE_NETWORK(network);
    char text[64];
    int served = owners_served_through_a_churn(
        "::1", {"--bind", "::1", "--max-connections", "20"}, images_,
        [&](int i) {
            snprintf(text, sizeof text, "fd00:%x::1", 2 + i);  // a /48 each
            return std::string(text);
        },
        [&](int n) {
            snprintf(text, sizeof text, "fd00:1:0:%x::1", n % 65536);  // a /64 each
            return std::string(text);
        });
    EXPECT_EQ(served, 5);
}

// Slow downloads (above --min-rate) from two addresses of one network hold
// every slot: a newcomer from another network takes the place of one of
// them, and the owners are served while the downloaders keep coming back.
TEST_F(lock_out_test, slow_downloads_from_one_network_cannot_hold_every_slot)
{
    write_file(images_ + "/07000001.hex", make_hex_image(200000));  // about 9 MiB
    server_process server(VELLOR_SERVER_BINARY, images_, {"--max-connections", "20"});
    port_ = server.port();
    std::atomic<bool> stop{false};
    std::atomic<int> downloading{0};
    std::thread downloaders([&] {
        const std::string request = update_request_for(" 07000001");
        std::vector<int> held;
        for (int round = 0; !stop && round < 1000; ++round) {
            // Whoever was cut comes back, up to ten downloads an address.
            while (held.size() < 20) {
                std::string source = "127.0.7." + std::to_string(1 + held.size() % 2);
                int fd = connect_loopback_from(source.c_str(), port_, 4096);
                if (fd < 0)
                    break;
                send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                held.push_back(fd);
            }
            // 1400 bytes a second each.
            for (auto at = held.begin(); at != held.end();) {
                char slice[140];
                ssize_t got = recv(*at, slice, sizeof slice, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    close(*at);
                    at = held.erase(at);
                } else {
                    ++at;
                }
            }
            downloading = static_cast<int>(held.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int fd : held)
            close(fd);
    });
    EXPECT_TRUE(wait_until([&] { return downloading == 20; })) << downloading;
    int served = 0;
    for (int i = 0; i < 15; ++i)
        served += fetch_image_from(("127.0.0." + std::to_string(2 + i)).c_str(), port_,
                                   {request_})
                      .reply == good_image;
    stop = true;
    downloaders.join();
    EXPECT_EQ(served, 15);
    server.stop();
    EXPECT_NE(server.log().find("cut to make room: its network held the most connections"),
              std::string::npos)
        << server.log();
}

// A download still waiting for its image's check can be the one cut to make
// room: it ends there, and the server serves on. (Its wait held the session's
// last owner, which the cut let go of while the session was still ending.)
TEST_F(lock_out_test, a_download_waiting_for_its_image_check_is_cut_to_make_room)
{
    // The image, just written, is checked only after a minute; the stop
    // cuts the other one at once.
    server_process server(VELLOR_SERVER_BINARY, images_,
                          {"--max-connections", "2", "--settle-time", "60000",
                           "--drain-timeout", "0"});
    port_ = server.port();
    std::vector<int> waiting;
    for (const char* source : {"127.0.8.1", "127.0.8.2"}) {
        waiting.push_back(connect_loopback_from(source, port_));
        send(waiting.back(), request_.data(), request_.size(), MSG_NOSIGNAL);
    }
    // The newcomer, from another network, takes the place of one of them.
    int newcomer = connect_loopback_from("127.0.9.1", port_);
    EXPECT_TRUE(server.wait_for_log("cut to make room: its network held the most connections, "
                                    "before its image was ready"))
        << server.log();
    EXPECT_TRUE(server.running()) << server.log();
    close(newcomer);
    for (int fd : waiting)
        close(fd);
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// Requesters that never read and come back whenever they are cut: each
// address has its share of downloads, a download too slow is cut with a
// reset, and a prompt client is served all along.
TEST_F(lock_out_test, never_reading_requesters_cannot_hold_every_slot)
{
    std::string large = make_hex_image(200000);  // about 9 MiB, more than the sockets hold
    write_file(images_ + "/07000001.hex", large);
    server_process server(VELLOR_SERVER_BINARY, images_,
                          {"--max-connections", "20", "--max-downloads-per-address", "4",
                           "--min-rate", "65536", "--rate-window", "1", "--time-unit-ms", "100"});
    port_ = server.port();
    ASSERT_TRUE(fetch_image(port_, {update_request_for(" 07000001")}).reply == large);
    std::atomic<bool> stop{false};
    std::atomic<int> cut_with_reset{0}, cut_in_order{0};
    std::vector<std::thread> requesters;
    for (int address = 1; address <= 3; ++address)
        requesters.emplace_back([&, address] {
            std::string source = "127.0.7." + std::to_string(address);
            std::string request = update_request_for(" 07000001");
            std::vector<int> held;
            for (int round = 0; !stop && round < 2000; ++round) {
                int fd = connect_loopback_from(source.c_str(), port_, 4096);
                if (fd >= 0) {
                    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                    held.push_back(fd);
                }
                // Whoever was cut is replaced by a new one.
                for (auto at = held.begin(); at != held.end();) {
                    tcp_info info{};
                    socklen_t length = sizeof info;
                    getsockopt(*at, IPPROTO_TCP, TCP_INFO, &info, &length);
                    if (info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_CLOSE_WAIT) {
                        ++(info.tcpi_state == TCP_CLOSE ? cut_with_reset : cut_in_order);
                        close(*at);
                        at = held.erase(at);
                    } else {
                        ++at;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            for (int fd : held)
                close(fd);
        });
    // Every address has its share of downloads.
    EXPECT_TRUE(server.wait_for_log("refused: too many downloads from this address"))
        << server.log();
    // The prompt client asks across a few rate windows (100 ms each) of
    // downloads cut and replaced.
    int served = 0, asked = 0;
    auto deadline = steady::now() + std::chrono::seconds(3);
    for (; asked < 50 && steady::now() < deadline; ++asked) {
        int cuts = cut_with_reset;
        served += fetch_image_from("127.0.0.2", port_, {request_}).reply == good_image;
        // The next ask once a requester has been cut (and replaced) meanwhile.
        wait_until([&] { return cut_with_reset > cuts || steady::now() >= deadline; },
                   std::chrono::seconds(3));
    }
    EXPECT_TRUE(wait_until([&] { return cut_with_reset > 0; }));
    stop = true;
    for (std::thread& thread : requesters)
        thread.join();
    EXPECT_GT(asked, 10);
    EXPECT_EQ(served, asked);
    EXPECT_GT(cut_with_reset, 0);
    EXPECT_EQ(cut_in_order, 0);
    server.stop();
    std::string log = server.log();
    EXPECT_NE(log.find("refused: too many downloads from this address"), std::string::npos) << log;
    EXPECT_NE(log.find("cut, too slow: "), std::string::npos) << log;
}

TEST(update_server_options, refuses_to_start_naming_what_is_wrong)
{
    scratch_directory scratch;
    std::string images = scratch.file("images");
    mkdir(images.c_str(), 0755);
    std::string a_file = scratch.file("a_file");
    write_file(a_file, "");
    struct {
        std::vector<std::string> arguments;
        const char* named;
    } cases[] = {
        {{"--idle-timeout", "9223372037"}, "--idle-timeout"},
        {{"--idle-timeout", "0"}, "--idle-timeout"},
        {{"--idle-timeout", "-5"}, "--idle-timeout"},
        {{"--port", "70000"}, "--port"},
        {{"--port", "-1"}, "--port"},
        {{"--max-connections", "0"}, "--max-connections"},
        {{"--max-connections", "99999999999"}, "--max-connections"},
        {{"--max-per-address", "-1"}, "--max-per-address"},
        {{"--max-image-size", "0"}, "--max-image-size"},
        {{"--max-image-size", "1e99"}, "--max-image-size"},
        {{"--drain-timeout", "86400"}, "--drain-timeout"},
        {{"--drain-timeout", "x"}, "--drain-timeout"},
        {{"--max-downloads-per-address", "-1"}, "--max-downloads-per-address"},
        {{"--min-rate", "-1"}, "--min-rate"},
        {{"--rate-window", "0"}, "--rate-window"},
        {{"--max-download-time", "86401"}, "--max-download-time"},
        {{"--unknown-rate", "-1"}, "--unknown-rate"},
        {{"--unknown-rate", "1000001"}, "--unknown-rate"},
        {{"--unknown-burst", "0"}, "--unknown-burst"},
        {{"--unknown-rate-per-address", "-1"}, "--unknown-rate-per-address"},
        {{"--unknown-rate-per-address", "1000001"}, "--unknown-rate-per-address"},
        {{"--unknown-burst-per-address", "0"}, "--unknown-burst-per-address"},
        {{"--bind", "no-such-host.invalid"}, "--bind"},
        {{"--bind", "192.0.2.1"}, "--bind"},  // not an address of this machine
        {{"--images", scratch.file("missing")}, "missing"},
        {{"--images", a_file}, "a_file"},
    };
    for (const auto& c : cases) {
        program_call call;
        call.arguments = {VELLOR_SERVER_BINARY, "--port", "0"};
        if (c.arguments[0] != "--images")
            call.arguments.insert(call.arguments.end(), {"--images", images});
        call.arguments.insert(call.arguments.end(), c.arguments.begin(), c.arguments.end());
        call.directory = scratch.path;
        call.time_limit_seconds = 20;
        program_result result = run_program(call);
        EXPECT_TRUE(result.exited()) << c.arguments[0] << " " << c.arguments[1];
        EXPECT_NE(result.exit_code(), 0) << c.arguments[0] << " " << c.arguments[1];
        bool named = result.errors.find(c.named) != std::string::npos ||
                     result.output.find(c.named) != std::string::npos;
        EXPECT_TRUE(named) << c.arguments[0] << " " << c.arguments[1] << ": " << result.output << result.errors;
    }
}

// Clients of a Unix socket have no address to be logged, capped and limited
// by, and would all count as one: a Unix socket passed as systemd passes it
// (descriptor 3, LISTEN_FDS, LISTEN_PID) is refused, by its name.
TEST(update_server_options, refuses_a_passed_unix_socket_naming_it)
{
    scratch_directory scratch;
    std::string images = scratch.file("images");
    mkdir(images.c_str(), 0755);
    std::string abstract_name = "vellor-test-" + std::to_string(getpid());
    const std::string only_tcp = "only TCP sockets are served";
    const std::string bind_refused = "--bind and --port are not used where systemd passes";
    struct {
        std::string name;  // a leading NUL: an abstract name
        std::string named;
        std::vector<std::string> options;
        const std::string& why;
    } cases[] = {
        {scratch.file("vellor.sock"), "a Unix socket (" + scratch.file("vellor.sock") + ")", {},
         only_tcp},
        {std::string(1, '\0') + abstract_name, "a Unix socket (@" + abstract_name + ")", {},
         only_tcp},
        // --bind and --port are refused beside any passed socket, a Unix one
        // too, whose address is no IP address to show.
        {scratch.file("vellor.sock"), "(a Unix socket)", {"--bind", "127.0.0.1", "--port", "0"},
         bind_refused},
    };
    for (const auto& c : cases) {
        int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(c.name.size(), sizeof address.sun_path) << c.named;
        memcpy(address.sun_path, c.name.data(), c.name.size());
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + c.name.size() +
                                                  (c.name[0] != '\0'));
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0) << c.named;
        ASSERT_EQ(listen(listener, 64), 0);
        std::string log = scratch.file("server.log");
        pid_t pid = fork();
        if (pid == 0) {
            dup2(listener, 3);
            int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log_fd, 2);
            std::vector<std::string> arguments = {VELLOR_SERVER_BINARY, "--images", images};
            arguments.insert(arguments.end(), c.options.begin(), c.options.end());
            exec_program(arguments, {"LISTEN_FDS=1", "LISTEN_PID=" + std::to_string(getpid())});
        }
        close(listener);
        int status = 0;
        bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        std::string logged = read_file(log);
        EXPECT_TRUE(ended) << c.named << ": still serving\n" << logged;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << c.named << "\n" << logged;
        EXPECT_NE(logged.find(c.named), std::string::npos) << logged;
        EXPECT_NE(logged.find(c.why), std::string::npos) << logged;
        unlink(c.name.c_str());
    }
}

TEST(update_server_options, help_explains_the_lock_out_policy)
{
    program_call call;
    call.arguments = {VELLOR_SERVER_BINARY, "--help"};
    scratch_directory scratch;
    call.directory = scratch.path;
    program_result result = run_program(call);
    EXPECT_EQ(result.exit_code(), 0);
    for (const char* named :
         {"--max-per-address", "--max-connections", "waited longest", "holding the most idle",
          "--max-downloads-per-address", "--min-rate", "--max-download-time", "--drain-timeout",
          "--max-image-size", "rename", "single link", "another mount", "SIGHUP", "ignored",
          "127.0.0.1 and ::1", "IPv4 /24, IPv6 /48", "its newest download", "--unknown-rate",
          "--unknown-burst", "whether its image exists or not", "acknowledged",
          "--unknown-rate-per-address", "--unknown-burst-per-address", "walking alone"})
        EXPECT_NE(result.output.find(named), std::string::npos) << named;
}
