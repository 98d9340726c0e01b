#pragma once
// The rate at which one network (IPv4 /24, IPv6 /48) may ask for serial
// numbers that name no image: a token bucket each, `per_second` tokens a
// second up to `burst`. A request that named no image takes a token; while
// its network has none left, every request from it is refused, whether its
// image exists or not, so that the refusal tells nothing about the serial
// number and an address walking the serial space gets no further.
//
// A bucket that has filled up again is dropped (it is the same as none), so
// only the networks that asked for unknown serial numbers within the last
// burst / per_second seconds cost memory (a few dozen bytes each); beyond
// `most_buckets` at once, new networks go unlimited until room is freed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/client_address.hpp"

namespace update_server_detail {

struct unknown_serial_bucket {
    double tokens = 0;
    std::uint64_t filled_at_ms = 0;  // tokens as of then
    unsigned long refused = 0;       // since the last summary
};

// A network and how many of its requests were refused since the last summary.
struct network_refusals {
    address_key network;
    unsigned long refused;
};

class unknown_serial_limit {
public:
    unknown_serial_limit(unsigned per_second, unsigned burst);

    // Whether a request from `network` may be answered; a refusal is counted.
    bool allows(const address_key& network, std::uint64_t now_ms);
    // A request from `network` named no image.
    void spend(const address_key& network, std::uint64_t now_ms);
    // Once a second: the networks refused since the last call, most first;
    // buckets that have filled up again are dropped.
    std::vector<network_refusals> take_refusals(std::uint64_t now_ms);
    std::size_t buckets() const { return buckets_.size(); }

    static constexpr std::size_t most_buckets = 1 << 20;

private:
    void refill(unknown_serial_bucket& bucket, std::uint64_t now_ms) const;

    double per_second_;
    double burst_;
    std::unordered_map<address_key, unknown_serial_bucket, address_key_hash> buckets_;
};

// "192.0.2.0/24", "2001:db8:1::/48".
std::string network_text(const address_key& network);

}  // namespace update_server_detail
