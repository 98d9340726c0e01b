// The limit on requests for unknown serial numbers: its pure pieces (the
// addresses and networks clients are counted in, and the two tiers of token
// buckets on a clock of the test's own), then the built server on loopback
// with walkers of the serial space, alone or many in one network, directly
// or behind a balancer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "admission/unknown_serial_limit.hpp"
#include "hex_image.h"
#include "one_image_folder.h"
#include "program_run.h"
#include "server_process.h"
#include "update_requests.h"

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

namespace {

const std::string good_image = make_hex_image(3);
const std::string known_request = update_request_for(" 06123456");

class unknown_serial_walk_test : public one_image_folder {
protected:
};

// Walkers of the serial space ask about serial numbers that have no image,
// as fast as they are answered, from `walker(i)` for the i-th request (a
// source address, and what precedes the request: a PROXY header, or
// nothing); an owner asks for its image after every 20th of them. How many
// of the walker's requests were answered (closed in order, no image) and
// how many of the owner's were served.
struct walk_outcome {
    int answered = 0;
    int owners_served = 0;
    int owners_asked = 0;
};

walk_outcome walk_beside_an_owner(int port, int requests,
                                  std::function<std::pair<std::string, std::string>(int)> walker,
                                  const std::pair<std::string, std::string>& owner)
{
    walk_outcome outcome;
    for (int i = 0; i < requests; ++i) {
        char record[16];
        snprintf(record, sizeof record, " 071%05d", i);
        std::pair<std::string, std::string> from = walker(i);
        fetch_result walked =
            fetch_image_from(from.first.c_str(), port, {from.second + update_request_for(record)});
        EXPECT_TRUE(walked.connected) << i;
        EXPECT_EQ(walked.reply, "") << i;
        outcome.answered += walked.closed_by_server;
        if (i % 20 == 19) {
            ++outcome.owners_asked;
            outcome.owners_served +=
                fetch_image_from(owner.first.c_str(), port,
                                 {owner.second + update_request_for(" 06123456")})
                    .reply == good_image;
        }
    }
    return outcome;
}

std::pair<std::string, std::string> direct(const std::string& source)
{
    return {source, ""};
}

// A PROXY header (version 1) from the balancer at 127.0.0.1 naming `client`.
std::pair<std::string, std::string> through_balancer(const std::string& client)
{
    return {"127.0.0.1", "PROXY TCP4 " + client + " 198.51.100.1 40000 888\r\n"};
}

}  // namespace

// At the defaults a lone address walking fast is held to its own bucket
// (1 a second, 20 at once) and leaves its /24's (5 a second, 50 at once) to
// its neighbours; many addresses of one /24 walking together still empty
// the network's, and then every request from the /24 is reset.
TEST_F(unknown_serial_walk_test, a_lone_walking_address_leaves_its_network_served)
{
    server_process server(VELLOR_SERVER_BINARY, images_);
    int port = server.port();
    auto started = std::chrono::steady_clock::now();
    walk_outcome lone = walk_beside_an_owner(
        port, 300, [](int) { return direct("127.0.10.1"); }, direct("127.0.10.2"));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(lone.owners_served, lone.owners_asked);
    EXPECT_LE(lone.answered, 20 + static_cast<int>(seconds) + 1) << seconds << " s";
    // The walker's own request for an image that exists is reset too.
    fetch_result walker_asks = fetch_image_from("127.0.10.1", port, {known_request});
    EXPECT_FALSE(walker_asks.closed_by_server);
    EXPECT_EQ(walker_asks.reply, "");
    EXPECT_TRUE(server.wait_for_log("127.0.10.1: ")) << server.log();
    EXPECT_NE(server.log().find("requests refused (reset), beyond --unknown-rate-per-address 1 "
                                "a second (--unknown-burst-per-address 20)"),
              std::string::npos)
        << server.log();

    walk_outcome many = walk_beside_an_owner(
        port, 300, [](int i) { return direct("127.0.11." + std::to_string(1 + i % 100)); },
        direct("127.0.11.200"));
    EXPECT_LT(many.owners_served, many.owners_asked);
    fetch_result neighbour = fetch_image_from("127.0.11.201", port, {known_request});
    EXPECT_FALSE(neighbour.closed_by_server);
    EXPECT_EQ(neighbour.reply, "");
    EXPECT_TRUE(server.wait_for_log("127.0.11.0/24: ")) << server.log();
    // Another /24 is served all along.
    EXPECT_EQ(fetch_image_from("127.0.12.1", port, {known_request}).reply, good_image);
}

// Behind a balancer both tiers are the client's, from its PROXY header: the
// balancer's own address is shared by every client and limits none.
TEST_F(unknown_serial_walk_test, behind_a_balancer_the_limits_are_the_clients_it_names)
{
    server_process server(VELLOR_SERVER_BINARY, images_,
                          {"--proxy-from", "127.0.0.1", "--max-per-address", "0",
                           "--max-downloads-per-address", "0"});
    int port = server.port();
    walk_outcome lone = walk_beside_an_owner(
        port, 200, [](int) { return through_balancer("192.0.2.7"); },
        through_balancer("192.0.2.8"));
    EXPECT_EQ(lone.owners_served, lone.owners_asked);
    EXPECT_LT(lone.answered, 100);
    fetch_result walker_asks =
        fetch_image_from("127.0.0.1", port, {through_balancer("192.0.2.7").second + known_request});
    EXPECT_FALSE(walker_asks.closed_by_server);
    EXPECT_TRUE(server.wait_for_log("192.0.2.7: ")) << server.log();

    walk_outcome many = walk_beside_an_owner(
        port, 200, [](int i) { return through_balancer("203.0.113." + std::to_string(1 + i % 100)); },
        through_balancer("203.0.113.200"));
    EXPECT_LT(many.owners_served, many.owners_asked);
    EXPECT_TRUE(server.wait_for_log("203.0.113.0/24: ")) << server.log();
    EXPECT_EQ(server.log().find("127.0.0.1: "), std::string::npos) << server.log();
    EXPECT_EQ(server.log().find("127.0.0.0/24: "), std::string::npos) << server.log();
}
