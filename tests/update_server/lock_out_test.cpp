// Floods of connections that never ask, from one address and from many: a
// client that sends its request promptly is served through them. And the
// options that would let the server start wrong are refused by name.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hex_image.h"
#include "program_run.h"
#include "server_process.h"
#include "update_requests.h"

namespace {

using steady = std::chrono::steady_clock;

const std::string good_image = make_hex_image(3);

class lock_out_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        images_ = scratch_.file("images");
        mkdir(images_.c_str(), 0755);
        write_file(images_ + "/06123456.hex", good_image);
    }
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
    scratch_directory scratch_;
    std::string images_;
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
    // The oldest of the flood were closed, with a reset.
    char byte;
    EXPECT_EQ(recv(flood_.front(), &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    server.stop();
    EXPECT_NE(server.log().find("evicted to make room: waited longest without a request"),
              std::string::npos);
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

TEST(update_server_options, binds_to_a_host_name)
{
    scratch_directory scratch;
    std::string images = scratch.file("images");
    mkdir(images.c_str(), 0755);
    write_file(images + "/06123456.hex", good_image);
    server_process server(VELLOR_SERVER_BINARY, images, {"--bind", "localhost"});
    std::string log = server.log();
    bool v4 = log.find("listening on 127.0.0.1:") != std::string::npos;
    bool v6 = log.find("listening on [::1]:") != std::string::npos;
    EXPECT_TRUE(v4 || v6) << log;
    if (v4) {
        EXPECT_EQ(fetch_image(server.port(), {update_request_for(" 06123456")}).reply, good_image);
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
    for (const char* named : {"--max-per-address", "--max-connections", "waited longest",
                              "--drain-timeout", "--max-image-size", "rename"})
        EXPECT_NE(result.output.find(named), std::string::npos) << named;
}
