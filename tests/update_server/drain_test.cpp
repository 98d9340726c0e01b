// SIGTERM: no new connections, the downloads in progress finish within the
// drain time-out, the rest are cut (a reset, logged), and the exit status is
// 0, also under the sanitizers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hex_image.h"
#include "program_run.h"
#include "server_process.h"
#include "update_requests.h"

namespace {

using steady = std::chrono::steady_clock;

class drain_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        images_ = scratch_.file("images");
        mkdir(images_.c_str(), 0755);
        write_file(images_ + "/07000001.hex", large_image_);
    }
    // A download that has begun and goes slowly (a 4 KiB receive window);
    // -1 when its first byte never came.
    int begin_slow_download(int port)
    {
        int fd = connect_small_window(port, 4096);
        send(fd, request_.data(), request_.size(), MSG_NOSIGNAL);
        char first;
        if (recv(fd, &first, 1, MSG_PEEK) == 1)
            return fd;
        close(fd);
        return -1;
    }
    scratch_directory scratch_;
    std::string images_;
    const std::string large_image_ = make_hex_image(200000);  // about 9 MiB
    const std::string request_ = update_request_for(" 07000001");
};

}  // namespace

TEST_F(drain_test, lets_downloads_in_progress_finish_and_exits_0)
{
    // All of them from one address: beyond its usual share of downloads.
    server_process server(VELLOR_SERVER_BINARY, images_, {"--max-downloads-per-address", "0"});
    int port = server.port();
    int idle = connect_loopback(port);
    constexpr int clients = 20;
    std::vector<int> sockets;
    for (int i = 0; i < clients; ++i) {
        sockets.push_back(connect_small_window(port, 16384));
        send(sockets.back(), request_.data(), request_.size(), MSG_NOSIGNAL);
    }
    // Every download has begun.
    for (int fd : sockets) {
        char first;
        ASSERT_EQ(recv(fd, &first, 1, MSG_PEEK), 1);
    }
    int status = -1;
    std::thread stopper([&] { status = server.stop(); });
    std::atomic<int> whole{0};
    std::vector<std::thread> readers;
    // They take their replies once the server is draining: each is in
    // progress then, its client having received only what a 16 KiB window
    // holds, and the server still writing (9 MiB is more than the sockets hold).
    bool draining = server.wait_for_log("stopping: no new connections");
    EXPECT_TRUE(draining) << server.log();
    for (int fd : sockets)
        readers.emplace_back([&, fd] {
            std::string reply;
            whole += read_to_end(fd, reply) && reply == large_image_;
            close(fd);
        });
    for (std::thread& reader : readers)
        reader.join();
    // The idle connection is reset: its client sees a failure, not "no image".
    char byte;
    EXPECT_EQ(recv(idle, &byte, 1, 0), -1);
    close(idle);
    EXPECT_EQ(connect_loopback(port), -1);  // no longer accepting
    stopper.join();
    EXPECT_EQ(whole, clients);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << server.log();
    EXPECT_NE(server.log().find("stopping: no new connections; " + std::to_string(clients) +
                                " downloads may finish"),
              std::string::npos)
        << server.log();
    EXPECT_EQ(server.log().find("cut by shutdown"), std::string::npos) << server.log();
}

TEST_F(drain_test, cuts_and_logs_downloads_beyond_the_drain_timeout)
{
    server_process server(VELLOR_SERVER_BINARY, images_, {"--drain-timeout", "1", "--time-unit-ms", "100"});
    int stalled = begin_slow_download(server.port());
    ASSERT_GE(stalled, 0);
    auto started = steady::now();
    int status = server.stop();
    EXPECT_LT(steady::now() - started, std::chrono::seconds(10));
    std::string reply;
    EXPECT_FALSE(read_to_end(stalled, reply));  // a reset, not an orderly end
    EXPECT_LT(reply.size(), large_image_.size());
    close(stalled);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << server.log();
    EXPECT_NE(server.log().find("serial 07000001: cut by shutdown after"), std::string::npos)
        << server.log();
}

TEST_F(drain_test, a_second_signal_cuts_at_once)
{
    server_process server(VELLOR_SERVER_BINARY, images_);
    int stalled = begin_slow_download(server.port());
    ASSERT_GE(stalled, 0);
    kill(server.pid(), SIGTERM);
    ASSERT_TRUE(server.wait_for_log("stopping: no new connections")) << server.log();
    auto started = steady::now();
    int status = server.stop();  // the second SIGTERM
    EXPECT_LT(steady::now() - started, std::chrono::seconds(10));
    std::string reply;
    EXPECT_FALSE(read_to_end(stalled, reply));
    close(stalled);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(server.log().find("cut by shutdown"), std::string::npos) << server.log();
}

// SIGUSR1 and SIGUSR2 would end a process without a word, its downloads
// closed in order as if they were whole: the server logs them and goes on,
// and the download under way ends whole. (SIGHUP reloads: service_test.)
TEST_F(drain_test, logs_and_ignores_user_signals)
{
    server_process server(VELLOR_SERVER_BINARY, images_);
    int slow = begin_slow_download(server.port());
    ASSERT_GE(slow, 0);
    const std::pair<int, const char*> signals[] = {{SIGUSR1, "signal 10 (SIGUSR1): ignored"},
                                                   {SIGUSR2, "signal 12 (SIGUSR2): ignored"}};
    for (const auto& [signal_number, logged] : signals) {
        kill(server.pid(), signal_number);
        EXPECT_TRUE(server.wait_for_log(logged)) << server.log();
        EXPECT_TRUE(server.running()) << signal_number;
    }
    std::string reply;
    EXPECT_TRUE(read_to_end(slow, reply, 0, 16384));
    close(slow);
    EXPECT_TRUE(reply == large_image_) << reply.size() << " bytes";
    int status = server.stop();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
