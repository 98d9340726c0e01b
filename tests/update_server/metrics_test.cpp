// The metrics endpoint of the real server, scraped over HTTP as Prometheus
// does; Prometheus's own promtool judges the text.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hex_image.h"
#include "metrics_scrape.h"
#include "program_run.h"
#include "server_process.h"
#include "socket_state.h"
#include "update_requests.h"
#include "wait_until.h"

namespace {

const char* promtool = "/usr/bin/promtool";

}  // namespace

TEST(metrics, a_scrape_passes_promtool_and_counts_what_happened)
{
    if (access(promtool, X_OK) != 0)
        GTEST_SKIP() << "promtool is not installed (Debian's prometheus package; "
                        "scripts/install-packages installs it)";
    scratch_directory scratch;
    std::string images = scratch.file("images");
    mkdir(images.c_str(), 0755);
    std::string image = make_hex_image(30);
    write_file(images + "/06000001.hex", image);
    write_file(images + "/06000002.hex", ":0100000001FF\n:00000001FF\n");
    server_process server(VELLOR_SERVER_BINARY, images, {"--metrics-listen", "127.0.0.1:0"});
    int port = metrics_port(server);
    ASSERT_NE(port, 0) << server.log();

    std::string status;
    std::string before = scrape(port, "/metrics", status);
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    EXPECT_NE(before.find("vellor_update_server_build_info{version=\"" VELLOR_PROJECT_VERSION "\"} 1"),
              std::string::npos)
        << before;
    EXPECT_EQ(sample(before, "vellor_update_server_requests_total{outcome=\"complete\"}"), 0);

    ASSERT_EQ(fetch_image(server.port(), {update_request_for(" 06000001")}).reply, image);
    ASSERT_EQ(fetch_image(server.port(), {update_request_for(" 06000001")}).reply, image);
    EXPECT_EQ(fetch_image(server.port(), {update_request_for(" 06000002")}).reply, "");
    EXPECT_EQ(fetch_image(server.port(), {update_request_for(" 06000003")}).reply, "");
    EXPECT_EQ(fetch_image(server.port(), {std::string(18, 'x')}).reply, "");
    // A connection that stays open while the scrape is taken.
    int waiting = connect_loopback(server.port());

    // The last close may still be on its way, and a check the folder's
    // listing queued for a file a request had judged already may still run.
    std::string after = scrape_until(port, [](const std::string& text) {
        return sample(text, "vellor_update_server_requests_total{outcome=\"malformed\"}") == 1 &&
               sample(text, "vellor_update_server_connections{phase=\"waiting\"}") == 1 &&
               sample(text, "vellor_update_server_image_checks_waiting") == 0;
    });
    close(waiting);
    program_call check;
    check.arguments = {promtool, "check", "metrics"};
    check.input = after;
    program_result verdict = run_program(check);
    EXPECT_EQ(verdict.exit_code(), 0) << verdict.output << verdict.errors << after;

    struct expected {
        const char* name;
        long long value;
    };
    const expected values[] = {
        {"vellor_update_server_requests_total{outcome=\"complete\"}", 2},
        {"vellor_update_server_requests_total{outcome=\"damaged\"}", 1},
        {"vellor_update_server_requests_total{outcome=\"no_image\"}", 1},
        {"vellor_update_server_requests_total{outcome=\"malformed\"}", 1},
        {"vellor_update_server_requests_total{outcome=\"cut\"}", 0},
        {"vellor_update_server_sent_bytes_total", 2 * static_cast<long long>(image.size())},
        {"vellor_update_server_connections{phase=\"waiting\"}", 1},
        {"vellor_update_server_connections{phase=\"busy\"}", 0},
        {"vellor_update_server_image_store_verdicts", 2},  // the intact one and the damaged one
        {"vellor_update_server_image_checks_waiting", 0},
        {"vellor_update_server_log_lines_dropped_total", 0},
        {"vellor_update_server_unknown_rate_refused_total", 0},
    };
    for (const expected& e : values)
        EXPECT_EQ(sample(after, e.name), e.value) << e.name << "\n" << after;
    // Each look-up of the two files either found its verdict made or waited
    // for the check (which one depends on how soon the folder's check came).
    EXPECT_EQ(sample(after, "vellor_update_server_image_store_misses_total") +
                  sample(after, "vellor_update_server_image_store_hits_total"),
              3)
        << after;
    EXPECT_GE(sample(after, "vellor_update_server_image_store_hits_total"), 1) << after;

    scrape(port, "/", status);
    EXPECT_EQ(status, "HTTP/1.1 404 Not Found");
}

namespace {

// The status line the endpoint answers a request (whole, as given) with.
std::string status_for(int port, const std::string& request)
{
    int fd = connect_loopback(port);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    read_to_end(fd, reply);
    close(fd);
    return reply.substr(0, reply.find("\r\n"));
}

}  // namespace

TEST(metrics, answers_each_kind_of_request_with_its_status)
{
    scratch_directory scratch;
    server_process server(VELLOR_SERVER_BINARY, scratch.path, {"--metrics-listen", "127.0.0.1:0"});
    int port = metrics_port(server);
    ASSERT_NE(port, 0) << server.log();
    struct request_case {
        std::string request;
        std::string status;
    };
    const request_case cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
        {"HEAD /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"DELETE / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /metrics HTTP/1.1 junk\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const request_case& c : cases)
        EXPECT_EQ(status_for(port, c.request), c.status) << c.request;
}

// Silent connections hold a slot each for a short while only, and there
// are more slots than a handful of them can take.
TEST(metrics, scrapes_are_answered_while_silent_connections_are_open)
{
    scratch_directory scratch;
    server_process server(VELLOR_SERVER_BINARY, scratch.path,
                          {"--metrics-listen", "127.0.0.1:0", "--time-unit-ms", "100"});
    int port = metrics_port(server);
    ASSERT_NE(port, 0) << server.log();
    std::vector<int> silent;
    for (int i = 0; i < 32; ++i)
        silent.push_back(connect_loopback(port));
    std::string status;
    scrape(port, "/metrics", status);
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    // Each silent one is closed after the header's short time-out.
    for (int fd : silent) {
        pollfd entry{fd, POLLIN, 0};
        EXPECT_EQ(poll(&entry, 1, 5000), 1);
        char byte;
        EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), 0);
        close(fd);
    }
}

// Connections that end before a whole request (an owner who declines at the
// prompt or walks away mid-request, a silent one at its idle time-out) are
// counted apart from the refusals at the caps.
TEST(metrics, endings_before_a_request_are_counted_apart_from_refusals)
{
    scratch_directory scratch;
    server_process server(VELLOR_SERVER_BINARY, scratch.path,
                          {"--metrics-listen", "127.0.0.1:0", "--idle-timeout", "1",
                           "--time-unit-ms", "100", "--max-per-address", "1"});
    int port = metrics_port(server);
    ASSERT_NE(port, 0) << server.log();

    close(connect_loopback_from("127.0.1.1", server.port()));  // declined at the prompt
    int partial = connect_loopback_from("127.0.1.2", server.port());
    send(partial, " 06", 3, MSG_NOSIGNAL);
    close(partial);
    int silent = connect_loopback_from("127.0.1.3", server.port());
    EXPECT_TRUE(wait_for_peer_close(silent));  // the idle time-out
    close(silent);
    int holder = connect_loopback_from("127.0.1.4", server.port());
    int beyond_the_cap = connect_loopback_from("127.0.1.4", server.port());
    EXPECT_TRUE(wait_for_peer_close(beyond_the_cap));
    close(beyond_the_cap);
    close(holder);  // walked away too

    std::string text = scrape_until(port, [](const std::string& text) {
        return sample(text, "vellor_update_server_requests_total{outcome=\"no_request\"}") == 4;
    });
    const std::pair<const char*, long long> outcomes[] = {
        {"no_request", 4}, {"refused", 1}, {"failed", 0}, {"evicted", 0}, {"malformed", 0}};
    for (const auto& [outcome, count] : outcomes)
        EXPECT_EQ(sample(text, std::string("vellor_update_server_requests_total{outcome=\"") +
                                   outcome + "\"}"),
                  count)
            << outcome << "\n" << text;
}

// A local process holds as many silent connections as the endpoint has
// slots, opening a new one as soon as the server closes one: the silent
// connection that has waited longest gives way to each scrape.
TEST(metrics, scrapes_are_answered_while_every_slot_is_held_by_silent_connections)
{
    scratch_directory scratch;
    server_process server(VELLOR_SERVER_BINARY, scratch.path, {"--metrics-listen", "127.0.0.1:0"});
    int port = metrics_port(server);
    ASSERT_NE(port, 0) << server.log();
    constexpr int slots = 64;
    int before = server.open_descriptors();
    std::vector<pollfd> silent;
    for (int i = 0; i < slots; ++i)
        silent.push_back({connect_loopback(port), POLLIN, 0});
    // Every slot taken: the server has accepted them all, not left some in
    // the backlog.
    ASSERT_TRUE(wait_until([&] { return server.open_descriptors() >= before + slots; }));
    std::atomic<bool> over{false};
    std::atomic<int> reopened{0};
    std::thread holder([&] {
        while (!over) {
            if (poll(silent.data(), silent.size(), 20) <= 0)
                continue;
            for (pollfd& entry : silent)
                if (entry.revents != 0) {
                    close(entry.fd);
                    entry.fd = connect_loopback(port);
                    entry.revents = 0;
                    ++reopened;
                }
        }
    });
    for (int i = 0; i < 5; ++i) {
        std::string status;
        std::string text = scrape(port, "/metrics", status);
        EXPECT_EQ(status, "HTTP/1.1 200 OK") << i;
        EXPECT_NE(text.find("vellor_update_server_build_info"), std::string::npos) << i;
    }
    // Each scrape made room by closing one of them.
    EXPECT_TRUE(wait_until([&] { return reopened >= 5; })) << reopened;
    over = true;
    holder.join();
    for (const pollfd& entry : silent)
        close(entry.fd);
}

// The images folder's figures as the store judged its files, and the
// process's start time, as Prometheus's own process collector names it.
TEST(metrics, images_served_and_not_and_the_start_time)
{
    scratch_directory scratch;
    std::string images = scratch.file("images");
    mkdir(images.c_str(), 0755);
    write_file(images + "/06000001.hex", make_hex_image(3));
    write_file(images + "/06000002.hex", make_hex_image(3));
    write_file(images + "/06000003.hex", ":0100000001FF\n:00000001FF\n");
    write_file(images + "/README", "not an image\n");
    double before = static_cast<double>(time(nullptr)) - 1;
    server_process server(VELLOR_SERVER_BINARY, images, {"--metrics-listen", "127.0.0.1:0"});
    int port = metrics_port(server);
    ASSERT_NE(port, 0) << server.log();
    // The figures grow as the store judges the folder's files.
    std::string text = scrape_until(port, [](const std::string& text) {
        return sample(text, "vellor_update_server_images_served") +
                   sample(text, "vellor_update_server_images_not_served") >=
               3;
    });
    EXPECT_EQ(sample(text, "vellor_update_server_images_served"), 2) << text;
    EXPECT_EQ(sample(text, "vellor_update_server_images_not_served"), 1) << text;
    std::size_t at = text.find("\nprocess_start_time_seconds ");
    ASSERT_NE(at, std::string::npos) << text;
    double started = std::stod(text.substr(at + strlen("\nprocess_start_time_seconds ")));
    EXPECT_GE(started, before);
    EXPECT_LE(started, static_cast<double>(time(nullptr)) + 1);
}

// Every metric the alert rules of update_server/deploy/prometheus use is one the server
// shows.
TEST(metrics, the_alert_rules_use_only_metrics_the_server_shows)
{
    scratch_directory scratch;
    write_file(scratch.file("06000001.hex"), make_hex_image(3));
    server_process server(VELLOR_SERVER_BINARY, scratch.path, {"--metrics-listen", "127.0.0.1:0"});
    int port = metrics_port(server);
    ASSERT_NE(port, 0) << server.log();
    // The folder's figures come with its first check.
    std::string text = scrape_until(port, [](const std::string& text) {
        return text.find("vellor_update_server_images_served") != std::string::npos;
    });
    std::string rules = read_file(VELLOR_TESTS_DIR "/../update_server/deploy/prometheus/vellor-update-server.rules.yml");
    std::regex name("vellor_update_server_[a-z_]+");
    int used = 0;
    for (auto it = std::sregex_iterator(rules.begin(), rules.end(), name); it != std::sregex_iterator(); ++it) {
        ++used;
        EXPECT_NE(text.find("\n" + it->str()), std::string::npos) << it->str() << " in:\n" << text;
    }
    EXPECT_GT(used, 5);
}

// A hundred addresses of one network asking in turn for serial numbers that
// have no image as fast as they can (walking the serial space): beyond their
// network's bucket (the defaults, 50 at once and 5 a second) every request
// is reset, whether its image exists or not; an owner from another network
// is served meanwhile;
// the refusals are logged as a line for the network and counted.
TEST(metrics, a_network_walking_the_serial_space_is_refused_beyond_its_bucket)
{
    scratch_directory scratch;
    std::string images = scratch.file("images");
    mkdir(images.c_str(), 0755);
    std::string image = make_hex_image(30);
    write_file(images + "/06000001.hex", image);
    server_process server(VELLOR_SERVER_BINARY, images, {"--metrics-listen", "127.0.0.1:0"});
    int port = metrics_port(server);
    ASSERT_NE(port, 0) << server.log();
    const std::string known = update_request_for(" 06000001");
    constexpr int asked = 1000;
    int no_image = 0, reset = 0, owners_served = 0;
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < asked; ++i) {
        char record[16];
        snprintf(record, sizeof record, " 061%05d", i + 2);
        std::string walker = "127.0.8." + std::to_string(1 + i % 100);
        fetch_result walked = fetch_image_from(walker.c_str(), server.port(), {update_request_for(record)});
        ASSERT_TRUE(walked.connected);
        EXPECT_EQ(walked.reply, "");
        ++(walked.closed_by_server ? no_image : reset);
        if (i % 100 == 50)
            owners_served += fetch_image_from("127.0.9.1", server.port(), {known}).reply == image;
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // While its network's bucket is empty, an image that exists is refused too.
    EXPECT_FALSE(fetch_image_from("127.0.8.200", server.port(), {known}).closed_by_server);
    EXPECT_EQ(owners_served, asked / 100);
    EXPECT_LE(no_image, 50 + static_cast<int>(5 * seconds) + 2) << seconds << " s";
    EXPECT_EQ(no_image + reset, asked);

    // The last close may still be on its way.
    std::string after =
        scrape_until_sample(port, "vellor_update_server_unknown_rate_refused_total", reset + 1);
    EXPECT_EQ(sample(after, "vellor_update_server_unknown_rate_refused_total"), reset + 1) << after;
    server.stop();
    std::string log = server.log();
    EXPECT_NE(log.find("127.0.8.0/24: "), std::string::npos) << log;
    EXPECT_NE(log.find("requests refused (reset), beyond --unknown-rate 5 a second"),
              std::string::npos)
        << log;
    // Summarised, not a line a refusal.
    size_t lines = 0;
    for (char c : log)
        lines += c == '\n';
    EXPECT_LT(lines, 200u) << log;
}
