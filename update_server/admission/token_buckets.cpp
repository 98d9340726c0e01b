/*
 * Rate-limits per address key with lazily refilled token buckets. A key with no bucket always has
 * a token; its first spend creates a full bucket, up to most_buckets of them. refill adds
 * per_second_ tokens per elapsed second, capped at burst_, whenever a bucket is touched. has_token
 * checks without spending, and spend takes one. take_refusals reports and clears the refusal
 * counts and drops buckets that are full again, since a full bucket acts like none.
 */
#include "admission/token_buckets.hpp"

#include <algorithm>
#include <iterator>

namespace update_server_detail {

token_buckets::token_buckets(bucket_rate rate)
    : per_second_(rate.per_second), burst_(std::max(1u, rate.burst))
{
}

void token_buckets::refill(token_bucket& bucket, std::uint64_t now_ms) const
{
    // The guard keeps the unsigned subtraction from wrapping when time has not moved forward.
    if (now_ms <= bucket.filled_at_ms)
        return;
    // Example: at 2 per second, 1500 ms adds 3 tokens, capped at burst_.
    bucket.tokens = std::min(
        burst_, bucket.tokens + per_second_ * static_cast<double>(now_ms - bucket.filled_at_ms) / 1000);
    bucket.filled_at_ms = now_ms;
}

bool token_buckets::has_token(const address_key& key, std::uint64_t now_ms)
{
    if (!limited())
        return true;
    auto found = buckets_.find(key);
    if (found == buckets_.end())
        return true;
    refill(found->second, now_ms);
    return found->second.tokens >= 1;
}

void token_buckets::count_refusal(const address_key& key)
{
    auto found = buckets_.find(key);
    if (found != buckets_.end())
        ++found->second.refused;
}

void token_buckets::spend(const address_key& key, std::uint64_t now_ms)
{
    if (!limited())
        return;
    auto found = buckets_.find(key);
    if (found == buckets_.end()) {
        // Past most_buckets, a new key gets no bucket and has_token keeps letting it through.
        if (buckets_.size() >= most_buckets)
            return;
        token_bucket full;
        full.tokens = burst_;
        full.filled_at_ms = now_ms;
        found = buckets_.emplace(key, full).first;
    }
    refill(found->second, now_ms);
    // Clamped at zero, so the bucket refills from empty instead of owing tokens.
    found->second.tokens = std::max(0.0, found->second.tokens - 1);
}

std::vector<key_refusals> token_buckets::take_refusals(std::uint64_t now_ms)
{
    std::vector<key_refusals> refused;
    for (auto at = buckets_.begin(); at != buckets_.end();) {
        token_bucket& bucket = at->second;
        if (bucket.refused > 0)
            refused.push_back({at->first, bucket.refused});
        bucket.refused = 0;
        refill(bucket, now_ms);
        // Refilled before the check, so a bucket that has regained its burst is erased.
        at = bucket.tokens >= burst_ ? buckets_.erase(at) : std::next(at);
    }
    return refused;
}

}  // namespace update_server_detail
