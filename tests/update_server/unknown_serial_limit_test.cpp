// The pure pieces of the limit on requests for unknown serial numbers: the
// addresses and networks clients are counted in, and the two tiers of token
// buckets on a clock of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admission/unknown_serial_limit.hpp"

using namespace update_server_detail;

namespace {

address_key key(const char* address)
{
    return key_of(asio::ip::make_address(address));
}

}  // namespace

TEST(unknown_serial_limit, addresses_are_the_ipv6_slash_64_networks_the_ipv4_slash_24_and_ipv6_slash_48)
{
    struct {
        const char* address;
        const char* as_address;
        const char* network;
    } cases[] = {
        {"192.0.2.77", "192.0.2.77", "192.0.2.0/24"},
        {"192.0.2.0", "192.0.2.0", "192.0.2.0/24"},
        {"::ffff:192.0.2.9", "192.0.2.9", "192.0.2.0/24"},
        {"2001:db8:1:2::5", "2001:db8:1:2::/64", "2001:db8:1::/48"},
        {"2001:db8:1:ffff:1:2:3:4", "2001:db8:1:ffff::/64", "2001:db8:1::/48"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(address_key_text(key(c.address)), c.as_address) << c.address;
        EXPECT_EQ(network_text(network_of(key(c.address))), c.network) << c.address;
    }
    EXPECT_EQ(network_of(key("10.1.2.3")), network_of(key("10.1.2.200")));
    EXPECT_FALSE(network_of(key("10.1.2.3")) == network_of(key("10.1.3.3")));
}

TEST(unknown_serial_limit, a_bucket_refuses_when_empty_refills_and_is_dropped_when_full)
{
    unknown_serial_limit limit({0, 1}, {2, 3});  // the network's alone: 2 a second, 3 at once
    address_key walker = key("198.51.100.7");
    address_key other = key("203.0.113.7");
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(limit.allows(walker, 0)) << i;
        limit.spend(walker, 0);
    }
    EXPECT_FALSE(limit.allows(walker, 0));
    EXPECT_FALSE(limit.allows(key("198.51.100.8"), 400));  // the same network
    EXPECT_TRUE(limit.allows(other, 400));
    EXPECT_TRUE(limit.allows(walker, 500));  // a token a half second
    limit.spend(walker, 500);
    EXPECT_FALSE(limit.allows(walker, 600));
    std::vector<unknown_refusals> refused = limit.take_refusals(600);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].tier, limit_tier::network);
    EXPECT_EQ(refused[0].key, network_of(walker));
    EXPECT_EQ(refused[0].refused, 3u);
    EXPECT_TRUE(limit.take_refusals(700).empty());  // counted once
    EXPECT_EQ(limit.buckets(), 1u);
    limit.take_refusals(2100);  // full again: as good as none
    EXPECT_EQ(limit.buckets(), 0u);
}

// A walker asks about unknown serial numbers for ten seconds, `per_second`
// requests a second from its addresses in turn; every request it is allowed
// names no image. Then a neighbour asks.
TEST(unknown_serial_limit, a_lone_walking_address_empties_only_its_own_bucket)
{
    struct walk_case {
        const char* what;
        bucket_rate per_address, per_network;
        std::vector<std::string> walkers;
        const char* neighbour;
        bool neighbour_served;
        int answered_most;           // the walker's answers over the ten seconds
        limit_tier refused_most_by;  // the tier named first in the summary
    };
    std::vector<std::string> many_of_one_24, many_of_one_48;
    for (int i = 1; i <= 100; ++i) {
        many_of_one_24.push_back("198.51.100." + std::to_string(i));
        many_of_one_48.push_back("2001:db8:7:" + std::to_string(i) + "::1");
    }
    const bucket_rate address{1, 10}, network{5, 50}, off{0, 1};
    const walk_case cases[] = {
        {"one IPv4 address", address, network, {"198.51.100.7"}, "198.51.100.8", true, 10 + 10 + 1,
         limit_tier::address},
        {"one IPv4 address, its own other request", address, network, {"198.51.100.7"},
         "198.51.100.7", false, 21, limit_tier::address},
        {"one IPv6 /64", address, network, {"2001:db8:7:1::1"}, "2001:db8:7:2::1", true, 21,
         limit_tier::address},
        {"one IPv6 /64, another host of it", address, network, {"2001:db8:7:1::1"},
         "2001:db8:7:1::2", false, 21, limit_tier::address},
        {"a hundred addresses of one /24", address, network, many_of_one_24, "198.51.100.200",
         false, 50 + 50 + 1, limit_tier::network},
        {"a hundred /64s of one /48", address, network, many_of_one_48, "2001:db8:7:ff::1",
         false, 101, limit_tier::network},
        {"a hundred addresses of one /24, another /24", address, network, many_of_one_24,
         "198.51.101.1", true, 101, limit_tier::network},
        {"one address, no limit per address", off, network, {"198.51.100.7"}, "198.51.100.8",
         false, 101, limit_tier::network},
        {"a hundred addresses, no limit per network", address, off, many_of_one_24,
         "198.51.100.200", true, 100 * 20 + 1, limit_tier::address},
    };
    for (const walk_case& c : cases) {
        unknown_serial_limit limit(c.per_address, c.per_network);
        constexpr int per_second = 2000;
        int answered = 0;
        std::uint64_t now = 0;
        for (int i = 0; i < per_second * 10; ++i) {
            now = static_cast<std::uint64_t>(i) * 1000 / per_second;
            address_key walker = key(c.walkers[static_cast<std::size_t>(i) % c.walkers.size()].c_str());
            if (limit.allows(walker, now)) {
                ++answered;
                limit.spend(walker, now);
            }
        }
        std::vector<unknown_refusals> refused = limit.take_refusals(now);
        EXPECT_EQ(limit.allows(key(c.neighbour), now), c.neighbour_served) << c.what;
        EXPECT_LE(answered, c.answered_most) << c.what;
        ASSERT_FALSE(refused.empty()) << c.what;
        EXPECT_EQ(refused[0].tier, c.refused_most_by) << c.what;
    }
}

TEST(unknown_serial_limit, a_refusal_by_its_address_takes_nothing_from_its_network)
{
    unknown_serial_limit limit({1, 2}, {5, 4});
    address_key walker = key("198.51.100.7");
    for (int i = 0; i < 1000; ++i) {
        if (limit.allows(walker, 0))
            limit.spend(walker, 0);
    }
    // Two of the network's four went to the walker; its neighbours have two.
    address_key neighbour = key("198.51.100.8");
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(limit.allows(neighbour, 0)) << i;
        limit.spend(neighbour, 0);
    }
    EXPECT_FALSE(limit.allows(key("198.51.100.9"), 0));
    std::vector<unknown_refusals> refused = limit.take_refusals(0);
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].tier, limit_tier::address);
    EXPECT_EQ(refused[0].refused, 998u);
    EXPECT_EQ(refused[1].tier, limit_tier::network);
    EXPECT_EQ(refused[1].refused, 1u);
}

TEST(unknown_serial_limit, zero_is_no_limit)
{
    unknown_serial_limit limit({0, 10}, {0, 50});
    address_key walker = key("198.51.100.7");
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(limit.allows(walker, 0));
        limit.spend(walker, 0);
    }
    EXPECT_EQ(limit.buckets(), 0u);
}
