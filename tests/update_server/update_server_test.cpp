// vellor_update_server over real loopback sockets.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/update_run_fixture.h"
#include "hex_image.h"
#include "server_process.h"
#include "update_requests.h"

class update_server_test : public update_run_test {
protected:
    void SetUp() override
    {
        update_run_test::SetUp();
        images_ = scratch_.file("images");
        mkdir(images_.c_str(), 0755);
        write_file(images_ + "/06123456.hex", small_image_);
    }

    std::string images_;
    const std::string small_image_ = make_hex_image(3);
};

TEST_F(update_server_test, serves_the_image_whole_however_the_request_arrives)
{
    std::string large_image = make_hex_image(20000);  // about 900 KiB
    write_file(images_ + "/07654321.hex", large_image);
    server_process server(VELLOR_SERVER_BINARY, images_);
    std::string request = update_request_for(" 07654321");
    // The last: bytes after the request, unread when the reply is done, so
    // that closing at once would reset the connection and cut the reply.
    for (const auto& pieces : std::vector<std::vector<std::string>>{
             {request},
             {request.substr(0, 1), request.substr(1, 5), request.substr(6)},
             {request + "\r\n"}}) {
        fetch_result result = fetch_image(server.port(), pieces);
        EXPECT_TRUE(result.closed_by_server);
        EXPECT_TRUE(result.reply == large_image) << result.reply.size() << " bytes";
    }
    server.stop();
    EXPECT_NE(server.log().find("127.0.0.1:"), std::string::npos);
    EXPECT_NE(server.log().find("serial 07654321, sent " + std::to_string(large_image.size()) +
                                " bytes"),
              std::string::npos)
        << server.log();
    EXPECT_NE(server.log().find(": complete"),
              std::string::npos)
        << server.log();
}

// Many clients at once, each sending its request a moment after its
// connect, some before the server has taken the connection and some after:
// the server looks for a late request again together with the replies
// waiting for their acknowledgement, and otherwise waits for its socket.
// Every reply comes whole, of every size (sent in one call, or a first
// flight and the rest), and ends in an orderly close.
TEST_F(update_server_test, serves_every_request_whenever_it_comes_after_the_connect)
{
    const std::vector<std::string> images{small_image_, make_hex_image(3000),
                                          make_hex_image(20000)};
    write_file(images_ + "/07000001.hex", images[1]);  // about 130 KiB
    write_file(images_ + "/07000002.hex", images[2]);  // about 900 KiB
    const char* serials[] = {" 06123456", " 07000001", " 07000002"};
    server_process server(VELLOR_SERVER_BINARY, images_);
    constexpr int clients = 8, each = 30;
    const int delays_us[] = {0, 20, 100, 300, 2000};
    std::atomic<int> whole{0};
    std::vector<std::string> failures(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            for (int i = 0; i < each; ++i) {
                int which = (c + i) % 3;
                int fd = connect_loopback(server.port());
                if (fd < 0) {
                    failures[c] += "no connection; ";
                    continue;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(delays_us[(c * 7 + i) % 5]));
                std::string request = update_request_for(serials[which]);
                send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                std::string reply;
                bool closed = read_to_end(fd, reply);
                close(fd);
                if (closed && reply == images[which])
                    ++whole;
                else
                    failures[c] += std::to_string(reply.size()) + " bytes of " +
                                   std::to_string(images[which].size()) + "; ";
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(whole.load(), clients * each);
    for (const std::string& failure : failures)
        EXPECT_EQ(failure, "");
}

TEST_F(update_server_test, closes_without_a_word_for_anything_but_a_known_serial_number)
{
    mkdir((images_ + "/06999999.hex").c_str(), 0755);
    std::mt19937 random(42);
    std::string noise(18, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    struct {
        std::string request;
        const char* logged;
    } cases[] = {
        {noise, "refused: undecodable request"},
        {update_request_for(" 08123456"), "refused: bad version digit"},
        {update_request_for(" 06../..1"), "refused: malformed serial record"},
        {update_request_for(" 06000001"), "serial 06000001: no image"},
        {update_request_for(" 06999999"), "serial 06999999: image not a regular file"},
        {update_request_for(" 06123456").substr(0, 10), "refused: closed before a whole request"},
    };
    server_process server(VELLOR_SERVER_BINARY, images_);
    for (const auto& c : cases) {
        fetch_result result;
        if (c.request.size() < 18) {
            int fd = connect_loopback(server.port());
            send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
            close(fd);
            result = {true, "", true};
        } else {
            result = fetch_image(server.port(), {c.request});
        }
        EXPECT_TRUE(result.closed_by_server) << c.logged;
        EXPECT_EQ(result.reply, "") << c.logged;
    }
    EXPECT_EQ(fetch_image(server.port(), {update_request_for(" 06123456")}).reply, small_image_);
    server.stop();
    for (const auto& c : cases)
        EXPECT_NE(server.log().find(c.logged), std::string::npos) << c.logged << "\n" << server.log();
}

TEST_F(update_server_test, goes_on_serving_beside_a_thousand_idle_connections)
{
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    server_process server(VELLOR_SERVER_BINARY, images_, {"--max-per-address", "2000"});
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
        int fd = connect_loopback(server.port());
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    EXPECT_EQ(fetch_image(server.port(), {update_request_for(" 06123456")}).reply, small_image_);
    // The idle ones still stand, and each is still served when it asks.
    std::string request = update_request_for(" 06123456");
    send(idle.front(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply(small_image_.size(), '\0');
    EXPECT_EQ(recv(idle.front(), reply.data(), reply.size(), MSG_WAITALL),
              static_cast<ssize_t>(small_image_.size()));
    EXPECT_EQ(reply, small_image_);
    for (int fd : idle)
        close(fd);
    EXPECT_TRUE(server.running());
}

TEST_F(update_server_test, clients_that_vanish_mid_reply_cost_nothing_but_their_socket)
{
    std::string large_image = make_hex_image(200000);  // about 9 MiB
    write_file(images_ + "/07654321.hex", large_image);
    server_process server(VELLOR_SERVER_BINARY, images_);
    std::string request = update_request_for(" 07654321");
    for (int i = 0; i < 5; ++i) {
        int fd = connect_loopback(server.port());
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char some[1024];
        ASSERT_GT(recv(fd, some, sizeof some, 0), 0);
        linger abortive{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        close(fd);
    }
    fetch_result result = fetch_image(server.port(), {request});
    EXPECT_TRUE(result.reply == large_image) << result.reply.size();
    EXPECT_TRUE(server.running());
    server.stop();
    EXPECT_NE(server.log().find("client gone mid-reply"), std::string::npos) << server.log();
}

// A silent connection ends in a reset, so that a client whose owner took too
// long sees a failed download, not "Wrong serial number!"; and never before
// its time-out, at whatever moment of a second it came.
TEST_F(update_server_test, resets_connections_that_stay_silent_too_long)
{
    server_process server(VELLOR_SERVER_BINARY, images_, {"--idle-timeout", "1"});
    std::vector<std::thread> silent;
    for (int offset_ms : {0, 330, 660})
        silent.emplace_back([&, offset_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(offset_ms));
            int fd = connect_loopback(server.port());
            auto connected = std::chrono::steady_clock::now();
            char byte;
            EXPECT_EQ(recv(fd, &byte, 1, 0), -1);
            EXPECT_EQ(errno, ECONNRESET);
            auto silent_for = std::chrono::steady_clock::now() - connected;
            EXPECT_GE(silent_for, std::chrono::seconds(1)) << offset_ms;
            EXPECT_LT(silent_for, std::chrono::seconds(4)) << offset_ms;
            close(fd);
        });
    for (std::thread& thread : silent)
        thread.join();
    EXPECT_EQ(fetch_image(server.port(), {update_request_for(" 06123456")}).reply, small_image_);
    server.stop();
    EXPECT_NE(server.log().find("refused: idle time-out, no request"), std::string::npos)
        << server.log();
}

// --bind with a name listens on every address of the name: with the hosts
// file Debian writes, localhost is ::1 and 127.0.0.1, and vellor_update,
// built for "localhost", reaches the server by either.
TEST_F(update_server_test, listens_on_every_address_of_the_bound_name)
{
    write_file(scratch_.file("hosts"), "127.0.0.1 localhost\n::1 localhost ip6-localhost\n");
    server_process server(VELLOR_SERVER_BINARY, images_, {"--bind", "localhost"},
                          {std::string("LD_PRELOAD=") + VELLOR_NSS_WRAPPER_LIBRARY,
                           "NSS_WRAPPER_HOSTS=" + scratch_.file("hosts"),
                           "ASAN_OPTIONS=verify_asan_link_order=0"});
    std::string port = std::to_string(server.port());
    EXPECT_NE(server.log().find("127.0.0.1:" + port), std::string::npos) << server.log();
    EXPECT_NE(server.log().find("[::1]:" + port), std::string::npos) << server.log();
    EXPECT_EQ(fetch_image(server.port(), {update_request_for(" 06123456")}).reply, small_image_);
    EXPECT_EQ(fetch_image_v6(server.port(), update_request_for(" 06123456")).reply, small_image_);
    program_result result = run(server.port(), "y\n6123456\ny\n");
    EXPECT_EQ(result.exit_code(), 0) << result.output;
    EXPECT_EQ(read_file(flashed_image()), small_image_);
}

// By default the server takes IPv6 and IPv4 on one socket; an IPv4 client
// is then the IPv4 address it is, in the log and in the caps per address
// (mapped into IPv6, every IPv4 client would fall into one /64).
TEST_F(update_server_test, listens_on_ipv6_and_ipv4_by_default_and_takes_ipv4_clients_as_ipv4)
{
    server_process server(VELLOR_SERVER_BINARY, images_, {"--bind", "", "--max-per-address", "1"});
    EXPECT_NE(server.log().find("listening on [::]:"), std::string::npos) << server.log();
    EXPECT_EQ(fetch_image_v6(server.port(), update_request_for(" 06123456")).reply, small_image_);
    int held = connect_loopback_from("127.0.0.5", server.port());
    ASSERT_GE(held, 0);
    EXPECT_EQ(fetch_image_from("127.0.0.6", server.port(), {update_request_for(" 06123456")}).reply,
              small_image_);
    close(held);
    for (int i = 0; i < 200 && server.log().find("127.0.0.6:") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(server.log().find("[::1]:"), std::string::npos) << server.log();
    EXPECT_NE(server.log().find("Z 127.0.0.6:"), std::string::npos) << server.log();
    EXPECT_EQ(server.log().find("::ffff:"), std::string::npos) << server.log();
}

// Socket activation: a listening socket handed over as systemd hands it
// (descriptor 3, LISTEN_FDS, LISTEN_PID) is served, wherever the server would
// listen by default (--bind or --port besides refuse the start: service_test).
TEST_F(update_server_test, serves_on_the_listening_socket_systemd_passes)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 64), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);
    std::string log = scratch_.file("server.log");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(listener, 3);
        int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log_fd, 2);
        exec_program({VELLOR_SERVER_BINARY, "--images", images_},
                     {"LISTEN_FDS=1", "LISTEN_PID=" + std::to_string(getpid())});
    }
    close(listener);
    // Connections made before the server runs wait in the socket's backlog.
    EXPECT_EQ(fetch_image(port, {update_request_for(" 06123456")}).reply, small_image_);
    for (int i = 0; i < 500 && read_file(log).find("127.0.0.1:" + std::to_string(port)) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(read_file(log).find("listening on 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << read_file(log);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(log);
}

// Standard error shared with other programs (a pipe here): the server never
// makes it non-blocking, so that a sibling writing to it isn't refused.
TEST_F(update_server_test, leaves_the_flags_of_a_shared_standard_error_alone)
{
    int shared[2];
    ASSERT_EQ(pipe(shared), 0);
    int flags_before = fcntl(shared[1], F_GETFL);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(shared[1], 2);
        execl(VELLOR_SERVER_BINARY, VELLOR_SERVER_BINARY, "--port", "0", "--bind", "127.0.0.1",
              "--images", images_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Its first line says it listens: logging has begun.
    std::string log;
    char buffer[4096];
    while (log.find("listening on") == std::string::npos) {
        ssize_t got = read(shared[0], buffer, sizeof buffer);
        ASSERT_GT(got, 0);
        log.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_EQ(fcntl(shared[1], F_GETFL), flags_before);
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_EQ(fcntl(shared[1], F_GETFL), flags_before);
    EXPECT_EQ(fcntl(shared[1], F_GETFL) & O_NONBLOCK, 0);
    close(shared[0]);
    close(shared[1]);
}

// The reply's end is logged when its last byte is handed over, not when the
// client gets round to closing.
TEST_F(update_server_test, logs_a_reply_complete_while_the_client_keeps_its_connection)
{
    server_process server(VELLOR_SERVER_BINARY, images_);
    int fd = connect_loopback(server.port());
    std::string request = update_request_for(" 06123456");
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply(small_image_.size(), '\0');
    ASSERT_EQ(recv(fd, reply.data(), reply.size(), MSG_WAITALL),
              static_cast<ssize_t>(reply.size()));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server.log().find(": complete") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(server.log().find("serial 06123456, sent " + std::to_string(small_image_.size()) +
                                " bytes"),
              std::string::npos)
        << server.log();
    close(fd);
}

// Standard error a pipe that nobody reads: serving goes on, and once the log
// is read again it says how many lines were dropped.
TEST_F(update_server_test, serves_on_while_nobody_reads_its_log)
{
    server_process server(VELLOR_SERVER_BINARY, images_);
    server.pause_log(true);
    std::string request = update_request_for(" 06123456");
    int served = 0;
    for (int i = 0; i < 5000; ++i)
        served += fetch_image(server.port(), {request}).reply == small_image_;
    EXPECT_EQ(served, 5000);
    server.pause_log(false);
    EXPECT_EQ(fetch_image(server.port(), {request}).reply, small_image_);
    EXPECT_TRUE(server.wait_for_log("log lines dropped"))
        << server.log().size() << " bytes: " << server.log().substr(server.log().size() - 500);
    EXPECT_TRUE(server.running());
}

TEST_F(update_server_test, vellor_update_flashes_exactly_the_served_image)
{
    server_process server(VELLOR_SERVER_BINARY, images_);
    program_result result = run(server.port(), "y\n6123456\ny\n");
    EXPECT_EQ(result.exit_code(), 0) << result.output;
    EXPECT_EQ(read_file(flashed_image()), small_image_);
    expect_no_temporary_files();

    result = run(server.port(), "y\n6000001\ny\n");
    EXPECT_EQ(result.output,
              banner + bootloader_prompt + serial_prompt + serial_shown("06000001") +
                  confirm_prompt + "Wrong serial number!\n");
}
