// The sweep's cuts of a download under way, through the built server with
// its shortest settings: one that takes longer than --max-download-time,
// however steadily it reads, and one whose client takes nothing for
// --idle-timeout. Both end with a reset and a log line that says why. A
// second of them lasts 100 ms here (--time-unit-ms).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "hex_image.h"
#include "program_run.h"
#include "server_process.h"
#include "slow_reader.h"
#include "update_requests.h"

namespace {

class download_cut_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        images_ = scratch_.file("images");
        mkdir(images_.c_str(), 0755);
        write_file(images_ + "/07000001.hex", make_hex_image(200000));  // about 9 MiB
    }

    // A client with a small window that has sent its request, once the
    // image is judged: the time-outs are shorter than its check.
    int ask(server_process& server)
    {
        if (!server.wait_for_log("images folder "))
            return -1;
        int fd = connect_loopback_from("127.0.0.2", server.port(), 16384);
        if (fd >= 0)
            send(fd, request_.data(), request_.size(), MSG_NOSIGNAL);
        return fd;
    }

    scratch_directory scratch_;
    std::string images_;
    const std::string request_ = update_request_for(" 07000001");
};

}  // namespace

TEST_F(download_cut_test, a_download_longer_than_the_max_download_time_is_cut)
{
    server_process server(VELLOR_SERVER_BINARY, images_,
                          {"--max-download-time", "1", "--min-rate", "0", "--time-unit-ms", "100"});
    int fd = ask(server);
    ASSERT_GE(fd, 0);
    // At 64 KB/s the image would take over two minutes; the reading ends
    // when the cut comes.
    slow_read result = read_steadily(fd, 64 * 1024, std::chrono::seconds(15));
    close(fd);
    EXPECT_TRUE(result.ended && result.reset) << server.log();
    EXPECT_GT(result.received, 0u);
    EXPECT_TRUE(server.wait_for_log("cut, too slow: not complete within --max-download-time 0.1 s"))
        << server.log();
    server.stop();
}

TEST_F(download_cut_test, a_download_whose_client_takes_nothing_is_cut_at_the_idle_timeout)
{
    server_process server(VELLOR_SERVER_BINARY, images_,
                          {"--idle-timeout", "1", "--min-rate", "0", "--time-unit-ms", "100"});
    int fd = ask(server);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(server.wait_for_log("cut, the client took nothing for 0.1 s")) << server.log();
    slow_read after = read_steadily(fd, 1 << 30, std::chrono::seconds(5));
    close(fd);
    EXPECT_TRUE(after.ended && after.reset) << server.log();
    server.stop();
    EXPECT_EQ(server.log().find("complete"), std::string::npos) << server.log();
}
