// --min-rate judges what the client has received, not what the server has
// put into its own socket buffer: a client that reads steadily above the
// minimum is never cut, however large the buffers between them, and one
// that stops taking its reply is. (Through HAProxy: haproxy_test.cpp.)
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "hex_image.h"
#include "private_network.h"
#include "program_run.h"
#include "server_process.h"
#include "slow_reader.h"
#include "update_requests.h"

namespace {

class download_rate_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        images_ = scratch_.file("images");
        mkdir(images_.c_str(), 0755);
        write_file(images_ + "/07000001.hex", make_hex_image(200000));  // about 9 MiB
    }
    scratch_directory scratch_;
    std::string images_;
    const std::string request_ = update_request_for(" 07000001");
};

}  // namespace

// Time-outs run in tenths of a second here: a --rate-window of 2 lasts 200 ms.
const std::string time_unit_ms = "100";
constexpr std::chrono::milliseconds time_unit{100};

// The server's socket buffer grows to megabytes, and the kernel calls it
// writable again only once a third of it has drained: at 16 KB/s that is a
// minute and more with nothing written. The client reads for four windows.
void expect_a_steady_client_is_not_cut(const std::string& images, const std::string& request,
                                       std::size_t bytes_per_second)
{
    server_process server(VELLOR_SERVER_BINARY, images,
                          {"--rate-window", "2", "--time-unit-ms", time_unit_ms});
    // Its windows are shorter than the image's check.
    ASSERT_TRUE(server.wait_for_log("images folder ")) << server.log();
    int fd = connect_loopback_from("127.0.0.2", server.port(), 16384);
    ASSERT_GE(fd, 0);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    slow_read result = read_steadily(fd, bytes_per_second, 8 * time_unit);
    close(fd);
    EXPECT_FALSE(result.ended) << "cut after " << result.received << " bytes\n" << server.log();
    // Three quarters of what it meant to read.
    EXPECT_GT(result.received, bytes_per_second * 6 * time_unit.count() / 1000);
    server.stop();
    EXPECT_EQ(server.log().find("too slow"), std::string::npos) << server.log();
}

TEST_F(download_rate_test, a_client_reading_steadily_above_the_minimum_is_not_cut)
{
    expect_a_steady_client_is_not_cut(images_, request_, 16 * 1024);
}

// The same at 3 KB/s over a link with an Ethernet MTU (a network of the
// test's own, whose loopback has one) rather than the host loopback's 64 KiB.
TEST_F(download_rate_test, a_client_reading_steadily_over_an_ethernet_link_is_not_cut)
{
    ENTER_PRIVATE_NETWORK(network);
    expect_a_steady_client_is_not_cut(images_, request_, 3 * 1024);
}

// Once its average since the first byte falls below the minimum (what the
// buffers between them took counts for it until then): it reads at twice the
// minimum for a window (500 ms), then stops.
TEST_F(download_rate_test, a_client_that_stops_taking_its_reply_is_cut)
{
    server_process server(VELLOR_SERVER_BINARY, images_,
                          {"--rate-window", "5", "--min-rate", "65536", "--time-unit-ms",
                           time_unit_ms});
    // Its windows are shorter than the image's check.
    ASSERT_TRUE(server.wait_for_log("images folder ")) << server.log();
    int fd = connect_loopback_from("127.0.0.2", server.port(), 16384);
    ASSERT_GE(fd, 0);
    send(fd, request_.data(), request_.size(), MSG_NOSIGNAL);
    slow_read first = read_steadily(fd, 128 * 1024, 5 * time_unit);
    EXPECT_FALSE(first.ended);
    EXPECT_EQ(server.log().find("too slow"), std::string::npos) << server.log();
    // It stalls until the cut comes.
    ASSERT_TRUE(server.wait_for_log("cut, too slow: ")) << server.log();
    slow_read after = read_steadily(fd, 1 << 30, std::chrono::seconds(5));
    close(fd);
    EXPECT_TRUE(after.ended && after.reset) << server.log();
    server.stop();
}
