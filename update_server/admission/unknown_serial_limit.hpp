#pragma once
// The rate at which clients may ask for serial numbers that name no image,
// in two tiers of token buckets: one a client address (IPv4 /32, IPv6 /64)
// and a larger one a network (IPv4 /24, IPv6 /48). A request that named no
// image takes a token from both. While either bucket of a client is empty,
// every request from it is refused, whether its image exists or not, so
// that the refusal tells nothing about the serial number and a walk of the
// serial space gets no further.
//
// A request refused by its address's bucket takes nothing from its
// network's, so an address walking alone spends at most its own rate there
// and leaves the rest to its neighbours; a walk from many addresses of one
// network still empties the network's bucket.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "admission/token_buckets.hpp"
#include "net/client_address.hpp"

namespace update_server_detail {

enum class limit_tier { address, network };

// An address or a network, and how many of its requests its own bucket
// refused since the last summary.
struct unknown_refusals {
    limit_tier tier;
    address_key key;
    unsigned long refused;
};

class unknown_serial_limit {
public:
    unknown_serial_limit(bucket_rate per_address, bucket_rate per_network);

    // Whether a request from the client `address` may be answered; a
    // refusal is counted against the tier whose bucket is empty (the
    // address's first).
    bool allows(const address_key& address, std::uint64_t now_ms);
    // A request from `address` named no image.
    void spend(const address_key& address, std::uint64_t now_ms);
    // Once a second: the addresses and networks refused since the last
    // call, most first; buckets that have filled up again are dropped.
    std::vector<unknown_refusals> take_refusals(std::uint64_t now_ms);
    std::size_t buckets() const { return addresses_.size() + networks_.size(); }

private:
    token_buckets addresses_;
    token_buckets networks_;
};

// "192.0.2.0/24", "2001:db8:1::/48".
std::string network_text(const address_key& network);
// "192.0.2.7", "2001:db8:1:2::/64".
std::string address_key_text(const address_key& address);

}  // namespace update_server_detail
