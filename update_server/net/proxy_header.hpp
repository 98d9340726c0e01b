#pragma once
// The PROXY protocol header a load balancer (HAProxy's send-proxy-v2 or
// send-proxy) puts before the client's bytes, naming the client's address.
// Taken only from the balancer addresses the operator names (--proxy-from);
// from anyone else it is a malformed request like any other.
#include <asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Longest header taken: version 1's own limit is 107 bytes; version 2's
// addresses take at most 52, and what a balancer adds after them (TLVs) is
// allowed up to this too.
constexpr std::size_t proxy_header_most = 256;

struct proxy_header {
    enum class status { incomplete, complete, invalid } state = status::incomplete;
    std::size_t length = 0;  // the header's bytes, when complete
    // Whether it names a client: false for a balancer's own connection
    // (version 2 LOCAL, version 1 UNKNOWN), which keeps its own address.
    bool names_client = false;
    asio::ip::address client;
    std::uint16_t client_port = 0;
    std::string problem;  // when invalid
};

// Reads the header from the first `size` bytes of a connection. Incomplete:
// more bytes are needed (and can still make a valid header).
proxy_header parse_proxy_header(const unsigned char* data, std::size_t size);

// An address range as the operator writes it: "192.0.2.0/24", "2001:db8::/32"
// or a single address.
struct address_range {
    asio::ip::address network;
    unsigned prefix_length = 0;
};
bool parse_address_range(const std::string& text, address_range& range);
// IPv4 addresses seen as IPv4-mapped IPv6 (a socket listening on ::) count
// as IPv4.
bool in_range(const asio::ip::address& address, const address_range& range);
bool in_any_range(const asio::ip::address& address, const std::vector<address_range>& ranges);
