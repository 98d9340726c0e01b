// The PROXY protocol header a balancer puts before its client's bytes, and
// the address ranges it is taken from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/proxy_header.hpp"

namespace {

// Builds a version 2 header: the signature, a byte with the version in its high nibble and
// `command` in its low, the family/transport byte, then the body's size in two bytes, most
// significant first. The result is always 16 bytes longer than `body`, so the 12-byte IPv4 body
// gives 28 and the 36-byte IPv6 body gives 52.
std::string v2(unsigned char command, unsigned char family, const std::string& body)
{
    // The length is given because the signature holds a NUL; built from the literal alone, the
    // string would stop at it.
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += static_cast<char>(0x20 | command);
    header += static_cast<char>(family);
    // Every body in these tables is under 65536 bytes, so two bytes hold its size; 216 gives 0x00
    // then 0xD8.
    header += static_cast<char>(body.size() >> 8);
    header += static_cast<char>(body.size() & 0xFF);
    return header + body;
}

// 192.0.2.7:40000 to 198.51.100.1:888
const std::string v4_body("\xC0\x00\x02\x07\xC6\x33\x64\x01\x9C\x40\x03\x78", 12);
// [2001:db8::7]:40000 to [2001:db8::1]:888
const std::string v6_body = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07" +
                            std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01" +
                            std::string("\x9C\x40\x03\x78", 4);

// One row of the table: the bytes given to the parser, the status expected, and, for complete
// headers, the length consumed and the client named. The client is null when the header leaves the
// connection's own address in force.
struct header_case {
    const char* what;
    std::string bytes;
    proxy_header::status state;
    std::size_t length;       // when complete
    const char* client;       // when it names one
    unsigned port;
};

// A row that stops partway through a header expects incomplete, and one whose fixed part already
// rules it out expects invalid. The oversized v2 row is cut to its first 16 bytes yet is still
// invalid, so its declared length alone must settle it. Families and transports that are known but
// not taken are complete with no client, and their length still covers the whole body.
std::vector<header_case> header_cases()
{
    using s = proxy_header::status;
    // Type, two length bytes giving 2, then two value bytes: five bytes after the addresses, so
    // the header grows from 28 to 33.
    const std::string tlv("\x04\x00\x02xy", 5);  // a NOOP TLV
    return {
        {"v2 TCP over IPv4", v2(1, 0x11, v4_body), s::complete, 28, "192.0.2.7", 40000},
        {"v2 TCP over IPv6", v2(1, 0x21, v6_body), s::complete, 52, "2001:db8::7", 40000},
        {"v2 TCP over IPv6 naming an IPv4-mapped client",
         v2(1, 0x21, std::string(10, '\0') + std::string("\xff\xff\xc0\x00\x02\x07", 6) + v6_body.substr(16)), s::complete, 52, "192.0.2.7", 40000},
        {"v2 with TLVs after the addresses", v2(1, 0x11, v4_body + tlv), s::complete, 33, "192.0.2.7", 40000},
        {"v2 LOCAL (a health check)", v2(0, 0x00, ""), s::complete, 16, nullptr, 0},
        {"v2 PROXY of an unspecified family", v2(1, 0x00, ""), s::complete, 16, nullptr, 0},
        {"v2 cut in its signature", v2(1, 0x11, v4_body).substr(0, 7), s::incomplete, 0, nullptr, 0},
        {"v2 cut in its addresses", v2(1, 0x11, v4_body).substr(0, 20), s::incomplete, 0, nullptr, 0},
        {"v2 of an unknown version", std::string("\r\n\r\n\0\r\nQUIT\n\x31\x11\x00\x0C", 16) + v4_body, s::invalid, 0, nullptr, 0},
        {"v2 of an unknown command", v2(2, 0x11, v4_body), s::invalid, 0, nullptr, 0},
        // Families and transports it doesn't take: the connection's own address.
        {"v2 over UDP", v2(1, 0x12, v4_body), s::complete, 28, nullptr, 0},
        {"v2 over UDP and IPv6", v2(1, 0x22, v6_body), s::complete, 52, nullptr, 0},
        {"v2 over a UNIX socket", v2(1, 0x31, std::string(216, 'a')), s::complete, 232, nullptr, 0},
        {"v2 over a UNIX datagram socket", v2(1, 0x32, std::string(216, 'a')), s::complete, 232, nullptr, 0},
        {"v2 of an unspecified transport", v2(1, 0x10, v4_body), s::complete, 28, nullptr, 0},
        {"v2 of an unknown family", v2(1, 0x41, v4_body), s::invalid, 0, nullptr, 0},
        {"v2 of an unknown transport", v2(1, 0x13, v4_body), s::invalid, 0, nullptr, 0},
        {"v2 too short for its IPv4 addresses", v2(1, 0x11, v4_body.substr(0, 8)), s::invalid, 0, nullptr, 0},
        {"v2 too short for its IPv6 addresses", v2(1, 0x21, v4_body), s::invalid, 0, nullptr, 0},
        {"v2 oversized", v2(1, 0x11, v4_body + std::string(300, '\0')).substr(0, 16), s::invalid, 0, nullptr, 0},
        {"v1 TCP4", "PROXY TCP4 192.0.2.7 198.51.100.1 40000 888\r\n", s::complete, 45, "192.0.2.7", 40000},
        {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 40000 888\r\n", s::complete, 46, "2001:db8::7", 40000},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", s::complete, 15, nullptr, 0},
        {"v1 TCP6 naming an IPv4-mapped client", "PROXY TCP6 ::ffff:192.0.2.7 2001:db8::1 40000 888\r\n", s::complete, 51, "192.0.2.7", 40000},
        {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff:f::1 ffff:f::2 1 2\r\n", s::complete, 39, nullptr, 0},
        {"v1 cut in its word", "PROX", s::incomplete, 0, nullptr, 0},
        {"v1 cut in its line", "PROXY TCP4 192.0.2.7 198.5", s::incomplete, 0, nullptr, 0},
        {"v1 oversized", "PROXY TCP4 " + std::string(120, '1'), s::invalid, 0, nullptr, 0},
        {"v1 without CR", "PROXY TCP4 192.0.2.7 198.51.100.1 40000 888\n", s::invalid, 0, nullptr, 0},
        {"v1 TCP4 naming IPv6", "PROXY TCP4 2001:db8::7 2001:db8::1 40000 888\r\n", s::invalid, 0, nullptr, 0},
        {"v1 port out of range", "PROXY TCP4 192.0.2.7 198.51.100.1 70000 888\r\n", s::invalid, 0, nullptr, 0},
        {"v1 field missing", "PROXY TCP4 192.0.2.7 198.51.100.1 40000\r\n", s::invalid, 0, nullptr, 0},
        {"v1 double space", "PROXY TCP4  192.0.2.7 198.51.100.1 40000 888\r\n", s::invalid, 0, nullptr, 0},
        {"v1 bad address", "PROXY TCP4 192.0.2.777 198.51.100.1 40000 888\r\n", s::invalid, 0, nullptr, 0},
        {"v1 address with a NUL inside", std::string("PROXY TCP4 192.0.2.9\0junk 198.51.100.1 40000 888\r\n", 50), s::invalid, 0, nullptr, 0},
        {"v1 destination with a NUL inside", std::string("PROXY TCP4 192.0.2.9 198.51.100.1\0x 40000 888\r\n", 47), s::invalid, 0, nullptr, 0},
        {"v1 address with junk behind", "PROXY TCP4 192.0.2.9junk 198.51.100.1 40000 888\r\n", s::invalid, 0, nullptr, 0},
        {"v1 IPv6 address with a scope", "PROXY TCP6 fe80::7%eth0 2001:db8::1 40000 888\r\n", s::invalid, 0, nullptr, 0},
        {"v1 port with a NUL behind", std::string("PROXY TCP4 192.0.2.9 198.51.100.1 40000\0 888\r\n", 46), s::invalid, 0, nullptr, 0},
        {"v1 other protocol", "PROXY UDP4 192.0.2.7 198.51.100.1 40000 888\r\n", s::invalid, 0, nullptr, 0},
        {"a client's request, no header", std::string(18, 'A'), s::invalid, 0, nullptr, 0},
        {"lower-case word", "proxy TCP4 192.0.2.7 198.51.100.1 40000 888\r\n", s::invalid, 0, nullptr, 0},
    };
}

}  // namespace

TEST(proxy_header, each_case_of_the_table)
{
    for (const header_case& c : header_cases()) {
        SCOPED_TRACE(c.what);
        // The client's request follows the header in the same bytes.
        std::string bytes = c.bytes;
        // Complete headers get request bytes behind them, so the expected length shows the parser
        // stops at the header's end rather than taking everything it was given. Other rows are
        // parsed as they stand, since bytes added to a cut header could change its status.
        if (c.state == proxy_header::status::complete)
            bytes += std::string(18, 'R');
        proxy_header header = parse_proxy_header(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                 bytes.size());
        // ASSERT ends the whole test at the first row with the wrong status, and prints the
        // parser's stated problem.
        ASSERT_EQ(header.state, c.state) << header.problem;
        if (c.state == proxy_header::status::invalid) {
            EXPECT_FALSE(header.problem.empty());
            continue;
        }
        if (c.state != proxy_header::status::complete)
            continue;
        EXPECT_EQ(header.length, c.length);
        // A header names a client exactly when the row gives one; LOCAL, UNKNOWN, UDP and UNIX
        // rows must leave names_client false.
        EXPECT_EQ(header.names_client, c.client != nullptr);
        if (c.client) {
            EXPECT_EQ(header.client.to_string(), c.client);
            EXPECT_EQ(header.client_port, c.port);
        }
    }
}

TEST(proxy_header, a_whole_header_is_incomplete_at_every_cut_before_its_end)
{
    for (const std::string& whole : {v2(1, 0x21, v6_body),
                                     std::string("PROXY TCP6 2001:db8::7 2001:db8::1 40000 888\r\n")}) {
        // Every prefix shorter than the whole, from the empty input (cut 0) to one byte short,
        // must ask for more rather than be rejected.
        for (std::size_t cut = 0; cut < whole.size(); ++cut)
            EXPECT_EQ(parse_proxy_header(reinterpret_cast<const unsigned char*>(whole.data()), cut).state,
                      proxy_header::status::incomplete)
                << cut;
    }
}

TEST(proxy_header, address_ranges)
{
    struct range_case {
        const char* range;
        const char* address;
        bool inside;
    };
    const range_case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.0/8", "127.255.1.2", true},
        {"10.1.2.0/23", "10.1.3.255", true},
        {"10.1.2.0/23", "10.1.4.0", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"192.0.2.0/24", "::ffff:192.0.2.200", true},  // IPv4 as a socket on :: sees it
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
    };
    for (const range_case& c : cases) {
        address_range range;
        // A range that fails to parse ends the test, since its in_range results would mean
        // nothing.
        ASSERT_TRUE(parse_address_range(c.range, range)) << c.range;
        EXPECT_EQ(in_range(asio::ip::make_address(c.address), range), c.inside)
            << c.range << " " << c.address;
    }
    // One range object serves every bad input; only the return value is checked, not what a failed
    // parse leaves in it.
    address_range range;
    // Empty text, a prefix past 32 or 128 bits, an empty, non-numeric or negative prefix, a host
    // name and a second slash must each be refused.
    for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "host.example",
                            "10.0.0.0/-1", "10.0.0.0/8/8"})
        EXPECT_FALSE(parse_address_range(bad, range)) << bad;
}
