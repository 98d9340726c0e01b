// The pure pieces of the limit on requests for unknown serial numbers: the
// networks clients are counted in, and the token bucket on a clock of the
// test's own.
#include <gtest/gtest.h>

#include "admission/unknown_serial_limit.hpp"

using namespace update_server_detail;

TEST(unknown_serial_limit, networks_are_the_ipv4_slash_24_and_the_ipv6_slash_48)
{
    struct {
        const char* address;
        const char* network;
    } cases[] = {
        {"192.0.2.77", "192.0.2.0/24"},
        {"192.0.2.0", "192.0.2.0/24"},
        {"::ffff:192.0.2.9", "192.0.2.0/24"},
        {"2001:db8:1:2::5", "2001:db8:1::/48"},
        {"2001:db8:1:ffff:1:2:3:4", "2001:db8:1::/48"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(network_text(network_of(key_of(asio::ip::make_address(c.address)))), c.network)
            << c.address;
    EXPECT_EQ(network_of(key_of(asio::ip::make_address("10.1.2.3"))),
              network_of(key_of(asio::ip::make_address("10.1.2.200"))));
    EXPECT_FALSE(network_of(key_of(asio::ip::make_address("10.1.2.3"))) ==
                 network_of(key_of(asio::ip::make_address("10.1.3.3"))));
}

TEST(unknown_serial_limit, a_bucket_refuses_when_empty_refills_and_is_dropped_when_full)
{
    unknown_serial_limit limit(2, 3);  // 2 a second, 3 at once
    address_key walker = network_of(key_of(asio::ip::make_address("198.51.100.7")));
    address_key other = network_of(key_of(asio::ip::make_address("203.0.113.7")));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(limit.allows(walker, 0)) << i;
        limit.spend(walker, 0);
    }
    EXPECT_FALSE(limit.allows(walker, 0));
    EXPECT_FALSE(limit.allows(walker, 400));
    EXPECT_TRUE(limit.allows(other, 400));
    EXPECT_TRUE(limit.allows(walker, 500));  // a token a half second
    limit.spend(walker, 500);
    EXPECT_FALSE(limit.allows(walker, 600));
    std::vector<network_refusals> refused = limit.take_refusals(600);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].refused, 3u);
    EXPECT_TRUE(limit.take_refusals(700).empty());  // counted once
    EXPECT_EQ(limit.buckets(), 1u);
    limit.take_refusals(2100);  // full again: as good as none
    EXPECT_EQ(limit.buckets(), 0u);
}

TEST(unknown_serial_limit, zero_is_no_limit)
{
    unknown_serial_limit limit(0, 50);
    address_key walker = network_of(key_of(asio::ip::make_address("198.51.100.7")));
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(limit.allows(walker, 0));
        limit.spend(walker, 0);
    }
    EXPECT_EQ(limit.buckets(), 0u);
}
