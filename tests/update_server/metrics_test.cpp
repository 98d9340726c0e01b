// The metrics endpoint of the real server, scraped over HTTP as Prometheus
// does; Prometheus's own promtool judges the text.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "hex_image.h"
#include "program_run.h"
#include "server_process.h"
#include "update_requests.h"

namespace {

const char* promtool = "/usr/bin/promtool";

int metrics_port(server_process& server)
{
    std::smatch match;
    std::string log = server.log();
    if (!std::regex_search(log, match, std::regex("metrics on http://127\\.0\\.0\\.1:([0-9]+)/metrics")))
        return 0;
    return std::stoi(match[1]);
}

// One scrape: the status line and the body.
std::string scrape(int port, const std::string& path, std::string& status)
{
    int fd = connect_loopback(port);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    read_to_end(fd, reply);
    close(fd);
    status = reply.substr(0, reply.find("\r\n"));
    std::size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? "" : reply.substr(body + 4);
}

// The value of one sample, or -1.
long long sample(const std::string& text, const std::string& name)
{
    std::size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos)
        return -1;
    return std::stoll(text.substr(at + name.size() + 2));
}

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

    std::string after;
    for (int i = 0; i < 300; ++i) {  // the last close may still be on its way
        after = scrape(port, "/metrics", status);
        if (sample(after, "vellor_update_server_requests_total{outcome=\"malformed\"}") == 1 &&
            sample(after, "vellor_update_server_connections{phase=\"waiting\"}") == 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
