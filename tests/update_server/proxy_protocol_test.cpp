// The real server behind a balancer: connections from the addresses
// --proxy-from names start with a PROXY header that names the client, who is
// then the one logged and capped. From anyone else such a header is a
// malformed request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hex_image.h"
#include "program_run.h"
#include "server_process.h"
#include "socket_state.h"
#include "update_requests.h"
#include "wait_until.h"

namespace {

std::string v2_header(unsigned char command, const std::string& addresses)
{
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += static_cast<char>(0x20 | command);
    header += addresses.empty() ? '\0' : (addresses.size() == 12 ? '\x11' : '\x21');
    header += static_cast<char>(addresses.size() >> 8);
    header += static_cast<char>(addresses.size() & 0xFF);
    return header + addresses;
}

// 192.0.2.7:40000 to 198.51.100.1:888
const std::string v2_client = v2_header(1, std::string("\xC0\x00\x02\x07\xC6\x33\x64\x01\x9C\x40\x03\x78", 12));

// A connection from `source` that sends the pieces, ends its sending, and
// reads to the end.
bool still_connected(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

fetch_result exchange(const char* source, int port, const std::vector<std::string>& pieces)
{
    fetch_result result{false, "", false};
    int fd = connect_loopback_from(source, port);
    if (fd < 0)
        return result;
    result.connected = true;
    for (const std::string& piece : pieces) {
        send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        // Taken by the server before the next is sent, so that each piece
        // reaches it in a read of its own (unless it reset the connection).
        wait_until([fd] { return peer_read_everything(fd) || !still_connected(fd); });
    }
    shutdown(fd, SHUT_WR);
    result.closed_by_server = read_to_end(fd, result.reply);
    close(fd);
    return result;
}

struct proxy_case {
    const char* what;
    const char* source;
    std::vector<std::string> pieces;
    bool served;
    std::string logged;  // the line's part that tells the case
};

}  // namespace

TEST(proxy_protocol, the_client_named_by_a_trusted_balancer_is_served_logged_and_capped)
{
    scratch_directory scratch;
    std::string images = scratch.file("images");
    mkdir(images.c_str(), 0755);
    std::string image = make_hex_image(40);
    write_file(images + "/06000001.hex", image);
    server_process server(VELLOR_SERVER_BINARY, images,
                          {"--proxy-from", "127.0.0.1", "::1", "--max-per-address", "1"});
    const std::string request = update_request_for(" 06000001");
    const std::string v1_client = "PROXY TCP6 2001:db8::7 2001:db8::1 40001 888\r\n";
    const std::vector<proxy_case> cases = {
        {"version 2 from the balancer", "127.0.0.1", {v2_client + request}, true,
         "192.0.2.7:40000 serial 06000001, sent"},
        {"version 1 from the balancer", "127.0.0.1", {v1_client + request}, true,
         "[2001:db8::7]:40001 serial 06000001, sent"},
        {"header and request in pieces", "127.0.0.1",
         {v2_client.substr(0, 5), v2_client.substr(5, 14), v2_client.substr(19) + request.substr(0, 3),
          request.substr(3)},
         true, "192.0.2.7:40000 serial 06000001, sent"},
        {"version 2 from another address", "127.0.0.2", {v2_client + request}, false,
         "127.0.0.2:"},
        {"version 1 from another address", "127.0.0.3", {v1_client + request}, false,
         "127.0.0.3:"},
        {"no header from the balancer", "127.0.0.1", {request}, false,
         "refused: no PROXY header from a balancer address"},
        {"a header cut short", "127.0.0.1", {v2_client.substr(0, 20)}, false,
         "127.0.0.1:"},
        {"an oversized header", "127.0.0.1", {"PROXY TCP4 " + std::string(120, '1')}, false,
         "refused: PROXY header too long"},
    };
    for (const proxy_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t log_before = server.log().size();
        fetch_result result = exchange(c.source, server.port(), c.pieces);
        EXPECT_EQ(result.reply, c.served ? image : "");
        server.wait_for_log(c.logged, log_before);
        std::string log = server.log().substr(log_before);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        if (!c.served) {
            EXPECT_NE(log.find("refused"), std::string::npos) << log;
        }
    }
    // From other addresses the header is no request: refused as such.
    EXPECT_TRUE(server.wait_for_log("127.0.0.2:"));
    std::string log = server.log();
    std::string line = log.substr(log.find("127.0.0.2:"));
    EXPECT_NE(line.substr(0, line.find('\n')).find("refused: undecodable request"), std::string::npos)
        << line;

    // The cap counts the client the header names, not the balancer: one
    // client waiting holds its one slot, another client still gets in.
    int waiting = connect_loopback_from("127.0.0.1", server.port());
    ASSERT_GE(waiting, 0);
    ASSERT_EQ(send(waiting, v2_client.data(), v2_client.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(v2_client.size()));
    EXPECT_TRUE(server.wait_for_log("192.0.2.7:40000 serial")) << "earlier cases";
    // Once the server has read the header, the slot is the named client's.
    ASSERT_TRUE(wait_until_peer_read_everything(waiting));
    fetch_result same_client = exchange("127.0.0.1", server.port(), {v2_client + request});
    EXPECT_EQ(same_client.reply, "");
    EXPECT_TRUE(server.wait_for_log("192.0.2.7:40000 refused: too many connections from this address"))
        << server.log();
    EXPECT_EQ(exchange("127.0.0.1", server.port(), {v1_client + request}).reply, image)
        << server.log();
    close(waiting);
    EXPECT_TRUE(server.wait_for_log("192.0.2.7:40000 refused: closed before a whole request"));

    // The balancer's own connections (health checks) are not requests: no line.
    std::size_t before = server.log().size();
    exchange("127.0.0.1", server.port(), {v2_header(0, "")});
    exchange("127.0.0.1", server.port(), {});
    EXPECT_EQ(exchange("127.0.0.1", server.port(), {v1_client + request}).reply, image);
    EXPECT_TRUE(server.wait_for_log("[2001:db8::7]:40001 serial"));
    std::string after = server.log().substr(before);
    EXPECT_EQ(after.find("refused"), std::string::npos) << after;
}
