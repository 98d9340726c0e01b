/*
 * Reduces a client's address to the two 64-bit halves of an address_key, reduces a key to its
 * network's shorter prefix, and writes an endpoint as log text. IPv4 addresses, plain or
 * v4-mapped, go into low under a 0xFFFF marker, so low is never zero for them. IPv6 addresses keep
 * only their first 64 bits, in high, with low zero, and network_of tells the two kinds apart by
 * that.
 */
#include "net/client_address.hpp"

namespace update_server_detail {

address_key key_of(const asio::ip::address& address)
{
    std::uint64_t high = 0, low = 0;
    if (address.is_v4()) {
        low = 0xFFFF00000000ULL | address.to_v4().to_uint();
    } else {
        asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
        if (address.to_v6().is_v4_mapped()) {
            low = 0xFFFF00000000ULL |
                  asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_uint();
        } else {
            for (int i = 0; i < 8; ++i)
                high = high << 8 | bytes[i];
        }
    }
    return {high, low};
}

address_key network_of(const address_key& key)
{
    if (key.low != 0)
        return {0, key.low & ~0xFFULL};      // IPv4: its /24
    return {key.high & ~0xFFFFULL, 0};       // IPv6: the /48 of its /64
}

asio::ip::tcp::endpoint plain_ipv4(const asio::ip::tcp::endpoint& endpoint)
{
    if (!endpoint.address().is_v6() || !endpoint.address().to_v6().is_v4_mapped())
        return endpoint;
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, endpoint.address().to_v6()),
            endpoint.port()};
}

std::string text_of(const asio::ip::tcp::endpoint& peer)
{
    std::string address = peer.address().to_string();
    if (peer.address().is_v6())
        address = "[" + address + "]";
    return address + ":" + std::to_string(peer.port());
}

}  // namespace update_server_detail
