#pragma once
// A client as the server counts it: an IPv4 address, or the /64 of an IPv6
// one (an IPv6 client commonly holds a whole /64); its network (IPv4 /24,
// IPv6 /48); and how an endpoint is written in the log.
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace update_server_detail {

struct address_key {
    std::uint64_t high, low;
    bool operator==(const address_key& other) const
    {
        return high == other.high && low == other.low;
    }
    bool operator<(const address_key& other) const
    {
        return high != other.high ? high < other.high : low < other.low;
    }
};
struct address_key_hash {
    std::size_t operator()(const address_key& key) const
    {
        return std::hash<std::uint64_t>()(key.high * 0x9E3779B97F4A7C15ULL ^ key.low);
    }
};
address_key key_of(const asio::ip::address& address);
// The network a client's key belongs to: IPv4 /24, IPv6 /48.
address_key network_of(const address_key& key);

// An IPv4 client of a socket that takes both (::ffff:192.0.2.7) is the
// IPv4 client it is, in the log and in the caps alike.
asio::ip::tcp::endpoint plain_ipv4(const asio::ip::tcp::endpoint& endpoint);

// "192.0.2.7:4711", "[2001:db8::7]:4711".
std::string text_of(const asio::ip::tcp::endpoint& peer);

}  // namespace update_server_detail
