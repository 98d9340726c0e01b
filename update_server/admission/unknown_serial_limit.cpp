#include "admission/unknown_serial_limit.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace update_server_detail {

unknown_serial_limit::unknown_serial_limit(unsigned per_second, unsigned burst)
    : per_second_(per_second), burst_(std::max(1u, burst))
{
}

void unknown_serial_limit::refill(unknown_serial_bucket& bucket, std::uint64_t now_ms) const
{
    if (now_ms <= bucket.filled_at_ms)
        return;
    bucket.tokens = std::min(
        burst_, bucket.tokens + per_second_ * static_cast<double>(now_ms - bucket.filled_at_ms) / 1000);
    bucket.filled_at_ms = now_ms;
}

bool unknown_serial_limit::allows(const address_key& network, std::uint64_t now_ms)
{
    if (per_second_ == 0)
        return true;
    auto found = buckets_.find(network);
    if (found == buckets_.end())
        return true;
    refill(found->second, now_ms);
    if (found->second.tokens >= 1)
        return true;
    ++found->second.refused;
    return false;
}

void unknown_serial_limit::spend(const address_key& network, std::uint64_t now_ms)
{
    if (per_second_ == 0)
        return;
    auto found = buckets_.find(network);
    if (found == buckets_.end()) {
        if (buckets_.size() >= most_buckets)
            return;
        unknown_serial_bucket full;
        full.tokens = burst_;
        full.filled_at_ms = now_ms;
        found = buckets_.emplace(network, full).first;
    }
    refill(found->second, now_ms);
    found->second.tokens = std::max(0.0, found->second.tokens - 1);
}

std::vector<network_refusals> unknown_serial_limit::take_refusals(std::uint64_t now_ms)
{
    std::vector<network_refusals> refused;
    for (auto at = buckets_.begin(); at != buckets_.end();) {
        unknown_serial_bucket& bucket = at->second;
        if (bucket.refused > 0)
            refused.push_back({at->first, bucket.refused});
        bucket.refused = 0;
        refill(bucket, now_ms);
        at = bucket.tokens >= burst_ ? buckets_.erase(at) : std::next(at);
    }
    std::sort(refused.begin(), refused.end(),
              [](const network_refusals& a, const network_refusals& b) {
                  return a.refused > b.refused;
              });
    return refused;
}

std::string network_text(const address_key& network)
{
    char text[64];
    if (network.low != 0) {
        std::uint32_t v4 = static_cast<std::uint32_t>(network.low);
        snprintf(text, sizeof text, "%u.%u.%u.0/24", v4 >> 24, (v4 >> 16) & 0xFF, (v4 >> 8) & 0xFF);
    } else {
        snprintf(text, sizeof text, "%x:%x:%x::/48", static_cast<unsigned>(network.high >> 48),
                 static_cast<unsigned>(network.high >> 32) & 0xFFFF,
                 static_cast<unsigned>(network.high >> 16) & 0xFFFF);
    }
    return text;
}

}  // namespace update_server_detail
