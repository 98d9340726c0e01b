// The update server driven for a while by a mix of good clients, malformed
// requests, slow senders and clients that vanish mid-reply, each kind from
// an address of its own (loopback only, bounded in time): afterwards every good client got its exact image, the
// server still serves, and its descriptors are back where they started.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hex_image.h"
#include "program_run.h"
#include "server_process.h"
#include "update_requests.h"
#include "wait_until.h"

namespace {

using steady = std::chrono::steady_clock;

struct load_counts {
    std::atomic<int> good{0}, wrong{0}, malformed{0}, slow{0}, vanished{0};
};

void good_client(int port, const std::string& request, const std::string& image,
                 steady::time_point deadline, load_counts& counts)
{
    while (steady::now() < deadline) {
        fetch_result result = fetch_image(port, {request});
        ++(result.closed_by_server && result.reply == image ? counts.good : counts.wrong);
    }
}

void malformed_client(int port, steady::time_point deadline, load_counts& counts)
{
    std::mt19937 random(7);
    while (steady::now() < deadline) {
        std::string noise(18, '\0');
        for (char& c : noise)
            c = static_cast<char>(random());
        fetch_result result = fetch_image_from("127.0.0.3", port, {noise});
        ++(result.reply.empty() ? counts.malformed : counts.wrong);
    }
}

// Dribbles the request a byte at a time.
void slow_client(int port, const std::string& request, const std::string& image,
                 steady::time_point deadline, load_counts& counts)
{
    std::vector<std::string> bytes;
    for (char c : request)
        bytes.emplace_back(1, c);
    while (steady::now() < deadline) {
        fetch_result result = fetch_image_from("127.0.0.4", port, bytes);
        ++(result.reply == image ? counts.slow : counts.wrong);
    }
}

void vanishing_client(int port, const std::string& request, steady::time_point deadline,
                      load_counts& counts)
{
    while (steady::now() < deadline) {
        int fd = connect_loopback_from("127.0.0.5", port);
        if (fd < 0)
            continue;
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char some[4096];
        recv(fd, some, sizeof some, 0);
        linger abortive{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        close(fd);
        ++counts.vanished;
    }
}

}  // namespace

TEST(faults_under_load, server_serves_every_good_client_and_keeps_nothing)
{
    int seconds = 30;
    if (const char* configured = getenv("VELLOR_LOAD_SECONDS"))
        seconds = atoi(configured);
    scratch_directory scratch;
    std::string images = scratch.file("images");
    mkdir(images.c_str(), 0755);
    std::string small_image = make_hex_image(256 * 1024 / 45);
    std::string large_image = make_hex_image(4 * 1024 * 1024 / 45);
    write_file(images + "/06123456.hex", small_image);
    write_file(images + "/07654321.hex", large_image);
    server_process server(VELLOR_SERVER_BINARY, images);
    std::string small_request = update_request_for(" 06123456");
    std::string large_request = update_request_for(" 07654321");
    // Each image, once served, stays open.
    ASSERT_TRUE(fetch_image(server.port(), {small_request}).reply == small_image);
    ASSERT_TRUE(fetch_image(server.port(), {large_request}).reply == large_image);
    int baseline = server.open_descriptors();

    load_counts counts;
    auto deadline = steady::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
        clients.emplace_back(good_client, server.port(), small_request, small_image, deadline,
                             std::ref(counts));
    clients.emplace_back(good_client, server.port(), large_request, large_image, deadline,
                         std::ref(counts));
    clients.emplace_back(malformed_client, server.port(), deadline, std::ref(counts));
    for (int i = 0; i < 2; ++i)
        clients.emplace_back(slow_client, server.port(), small_request, small_image, deadline,
                             std::ref(counts));
    for (int i = 0; i < 2; ++i)
        clients.emplace_back(vanishing_client, server.port(), large_request, deadline,
                             std::ref(counts));
    for (std::thread& client : clients)
        client.join();

    EXPECT_EQ(counts.wrong, 0);
    EXPECT_GT(counts.good, 0);
    EXPECT_GT(counts.malformed, 0);
    EXPECT_GT(counts.slow, 0);
    EXPECT_GT(counts.vanished, 0);
    EXPECT_TRUE(fetch_image(server.port(), {small_request}).reply == small_image);
    // The server closes its side once the client's close arrives.
    wait_until([&] { return server.open_descriptors() == baseline; });
    EXPECT_EQ(server.open_descriptors(), baseline);
    EXPECT_TRUE(server.running());
    printf("good %d, malformed %d, slow %d, vanished %d\n", counts.good.load(),
           counts.malformed.load(), counts.slow.load(), counts.vanished.load());
}
