// The update server driven by a mix of good clients, malformed requests,
// slow senders and clients that vanish mid-reply, each kind from an address
// of its own (loopback only), until each kind has done its share
// (load_targets; VELLOR_LOAD_SECONDS keeps it going at least that long):
// afterwards every good client got its exact image, the server still
// serves, and its descriptors are back where they started.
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

// What the soak does at the least: each count is above what 30 s of it
// reached on a 2-core machine under load (doc/benchmarks.md).
struct load_targets {
    int good = 34000;
    int malformed = 40000;
    int slow = 70;
    int vanished = 90000;
};

struct load_counts {
    std::atomic<int> good{0}, wrong{0}, malformed{0}, slow{0}, vanished{0};
};

class load_plan {
public:
    explicit load_plan(std::chrono::seconds at_least)
        : at_least_until_(steady::now() + at_least),
          give_up_at_(steady::now() + at_least + std::chrono::minutes(10))
    {
    }
    // Whether a client of a kind that has done `done` of its `target` goes
    // on: not once a reply was wrong, nor past the time the server had.
    bool goes_on(const std::atomic<int>& done, int target) const
    {
        if (counts.wrong > 0 || steady::now() > give_up_at_)
            return false;
        return done < target || steady::now() < at_least_until_;
    }
    load_targets targets;
    load_counts counts;

private:
    steady::time_point at_least_until_, give_up_at_;
};

void good_client(int port, const std::string& request, const std::string& image, load_plan& plan)
{
    load_counts& counts = plan.counts;
    while (plan.goes_on(counts.good, plan.targets.good)) {
        fetch_result result = fetch_image(port, {request});
        ++(result.closed_by_server && result.reply == image ? counts.good : counts.wrong);
    }
}

void malformed_client(int port, load_plan& plan)
{
    load_counts& counts = plan.counts;
    std::mt19937 random(7);
    while (plan.goes_on(counts.malformed, plan.targets.malformed)) {
        std::string noise(18, '\0');
        for (char& c : noise)
            c = static_cast<char>(random());
        fetch_result result = fetch_image_from("127.0.0.3", port, {noise});
        ++(result.reply.empty() ? counts.malformed : counts.wrong);
    }
}

// Dribbles the request a byte at a time.
void slow_client(int port, const std::string& request, const std::string& image, load_plan& plan)
{
    load_counts& counts = plan.counts;
    std::vector<std::string> bytes;
    for (char c : request)
        bytes.emplace_back(1, c);
    while (plan.goes_on(counts.slow, plan.targets.slow)) {
        fetch_result result = fetch_image_from("127.0.0.4", port, bytes);
        ++(result.reply == image ? counts.slow : counts.wrong);
    }
}

void vanishing_client(int port, const std::string& request, load_plan& plan)
{
    load_counts& counts = plan.counts;
    while (plan.goes_on(counts.vanished, plan.targets.vanished)) {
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
    int seconds = 0;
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

    load_plan plan(std::chrono::seconds{seconds});
    auto started = steady::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
        clients.emplace_back(good_client, server.port(), small_request, small_image,
                             std::ref(plan));
    clients.emplace_back(good_client, server.port(), large_request, large_image, std::ref(plan));
    clients.emplace_back(malformed_client, server.port(), std::ref(plan));
    // A slow sender's request takes about a second (18 bytes 50 ms apart):
    // enough of them that their share is done with the others'.
    for (int i = 0; i < 8; ++i)
        clients.emplace_back(slow_client, server.port(), small_request, small_image,
                             std::ref(plan));
    for (int i = 0; i < 2; ++i)
        clients.emplace_back(vanishing_client, server.port(), large_request, std::ref(plan));
    for (std::thread& client : clients)
        client.join();
    double took = std::chrono::duration<double>(steady::now() - started).count();

    const load_counts& counts = plan.counts;
    const load_targets& targets = plan.targets;
    EXPECT_EQ(counts.wrong, 0);
    EXPECT_GE(counts.good, targets.good);
    EXPECT_GE(counts.malformed, targets.malformed);
    EXPECT_GE(counts.slow, targets.slow);
    EXPECT_GE(counts.vanished, targets.vanished);
    EXPECT_TRUE(fetch_image(server.port(), {small_request}).reply == small_image);
    // The server closes its side once the client's close arrives.
    wait_until([&] { return server.open_descriptors() == baseline; });
    EXPECT_EQ(server.open_descriptors(), baseline);
    EXPECT_TRUE(server.running());
    printf("good %d, malformed %d, slow %d, vanished %d in %.1f s\n", counts.good.load(),
           counts.malformed.load(), counts.slow.load(), counts.vanished.load(), took);
}
