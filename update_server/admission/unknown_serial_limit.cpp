/*
 * Joins two tiers of token buckets, one keyed by client address and one by that address's network,
 * into one admission check. allows asks the address tier and then the network tier, and counts a
 * refusal only against the first one found empty. spend takes a token from both once a request
 * named no image. take_refusals merges both tiers' refusal counts into one list, most refused
 * first, and the two text helpers format keys for the log.
 */
#include "admission/unknown_serial_limit.hpp"

#include <algorithm>
#include <cstdio>

namespace update_server_detail {

unknown_serial_limit::unknown_serial_limit(bucket_rate per_address, bucket_rate per_network)
    : addresses_(per_address), networks_(per_network)
{
}

bool unknown_serial_limit::allows(const address_key& address, std::uint64_t now_ms)
{
    // The address tier is asked first, and a refusal there returns before the network is looked
    // at, so the network's bucket is neither asked nor charged a refusal for it.
    if (!addresses_.has_token(address, now_ms)) {
        addresses_.count_refusal(address);
        return false;
    }
    address_key network = network_of(address);
    if (!networks_.has_token(network, now_ms)) {
        networks_.count_refusal(network);
        return false;
    }
    return true;
}

void unknown_serial_limit::spend(const address_key& address, std::uint64_t now_ms)
{
    addresses_.spend(address, now_ms);
    networks_.spend(network_of(address), now_ms);
}

std::vector<unknown_refusals> unknown_serial_limit::take_refusals(std::uint64_t now_ms)
{
    std::vector<unknown_refusals> refused;
    for (const key_refusals& each : addresses_.take_refusals(now_ms))
        refused.push_back({limit_tier::address, each.key, each.refused});
    for (const key_refusals& each : networks_.take_refusals(now_ms))
        refused.push_back({limit_tier::network, each.key, each.refused});
    // The sort is stable, so address entries stay ahead of network entries with the same count,
    // because the address entries were pushed first.
    std::stable_sort(refused.begin(), refused.end(),
                     [](const unknown_refusals& a, const unknown_refusals& b) {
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
        // Otherwise the first three 16-bit groups of the high half are printed in hex as the /48.
        snprintf(text, sizeof text, "%x:%x:%x::/48", static_cast<unsigned>(network.high >> 48),
                 static_cast<unsigned>(network.high >> 32) & 0xFFFF,
                 static_cast<unsigned>(network.high >> 16) & 0xFFFF);
    }
    return text;
}

std::string address_key_text(const address_key& address)
{
    char text[64];
    if (address.low != 0) {
        std::uint32_t v4 = static_cast<std::uint32_t>(address.low);
        snprintf(text, sizeof text, "%u.%u.%u.%u", v4 >> 24, (v4 >> 16) & 0xFF, (v4 >> 8) & 0xFF,
                 v4 & 0xFF);
    } else {
        // Four hex groups of the high half: the /64 by which an IPv6 client is keyed.
        snprintf(text, sizeof text, "%x:%x:%x:%x::/64", static_cast<unsigned>(address.high >> 48),
                 static_cast<unsigned>(address.high >> 32) & 0xFFFF,
                 static_cast<unsigned>(address.high >> 16) & 0xFFFF,
                 static_cast<unsigned>(address.high) & 0xFFFF);
    }
    return text;
}

}  // namespace update_server_detail
