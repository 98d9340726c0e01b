#pragma once
// One tier of token buckets, a bucket a key: `per_second` tokens a second up
// to `burst`. A key without a bucket has a full one; a bucket that has filled
// up again is dropped (it is the same as none), so only the keys that spent
// within the last burst / per_second seconds cost memory (a few dozen bytes
// each); beyond `most_buckets` at once, new keys go unlimited until room is
// freed. A rate of 0 is no limit.
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "net/client_address.hpp"

namespace update_server_detail {

struct bucket_rate {
    unsigned per_second;
    unsigned burst;
};

struct token_bucket {
    double tokens = 0;
    std::uint64_t filled_at_ms = 0;  // tokens as of then
    unsigned long refused = 0;       // since the last summary
};

// A key and how many of its requests were refused since the last summary.
struct key_refusals {
    address_key key;
    unsigned long refused;
};

class token_buckets {
public:
    explicit token_buckets(bucket_rate rate);

    bool limited() const { return per_second_ > 0; }
    // Whether `key` has a token left now.
    bool has_token(const address_key& key, std::uint64_t now_ms);
    void count_refusal(const address_key& key);
    void spend(const address_key& key, std::uint64_t now_ms);
    // The keys refused since the last call, and their counts; buckets that
    // have filled up again are dropped.
    std::vector<key_refusals> take_refusals(std::uint64_t now_ms);
    std::size_t size() const { return buckets_.size(); }

    static constexpr std::size_t most_buckets = 1 << 20;

private:
    void refill(token_bucket& bucket, std::uint64_t now_ms) const;

    double per_second_;
    double burst_;
    std::unordered_map<address_key, token_bucket, address_key_hash> buckets_;
};

}  // namespace update_server_detail
