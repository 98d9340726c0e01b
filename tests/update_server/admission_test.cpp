// Admission on a clock of the test's own, without sockets: the caps per
// address, which connection makes room at the global cap (each step of the
// order in admission.hpp, and the refusal when none may go), the time-outs,
// and that nothing is left of a client once its connections have ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "admission/admission.hpp"

using namespace update_server_detail;

namespace {

// The idle time used by every policy here; the time-out test counts from it.
constexpr std::uint64_t idle_ms = 1000;

// A zero per-address cap means no cap, as the "no caps" case shows.
admission_limits limits(unsigned per_address = 0, unsigned downloads_per_address = 0)
{
    return {4, per_address, downloads_per_address, idle_ms};
}

address_key key(const char* address)
{
    // `make_address` throws on a malformed address string, so each string here must parse.
    return key_of(asio::ip::make_address(address));
}

// A connection that entered admission and reached `state`; a finished reply
// no longer counts against its address, as the session has it.
slot_id connect(admission_policy& admission, const char* address, list_id state,
                std::uint64_t now_ms = 0)
{
    // Each state is reached by real moves: admitted into waiting, then busy, then finished. Each
    // move is stamped with `now_ms`, and that time is when the idle clock starts.
    slot_id slot = admission.admit(key(address), now_ms);
    if (state == waiting_list)
        return slot;
    admission.move_to(slot, busy_list, now_ms);
    if (state == finished_list) {
        admission.move_to(slot, finished_list, now_ms);
        // A finished reply gives its place back, so it no longer counts against its address; the
        // "a finished reply holds none" case relies on this.
        admission.release_address(slot);
    }
    return slot;
}

struct held_connection {
    const char* address;
    list_id state;
};

struct eviction_case {
    const char* name;
    std::vector<held_connection> held;  // in the order they came
    const char* newcomer;
    // An empty `chosen` means `make_room` must return nothing.
    std::vector<int> chosen;  // index into held; any of these; none: refused
    // The reason `make_room` must give for its choice; it is not checked when `chosen` is empty.
    const char* why;
};

}  // namespace

TEST(admission, the_eviction_order_chooses_whom_to_close)
{
    const list_id waiting = waiting_list, busy = busy_list, finished = finished_list;
    // The number before the colon in each name is the step of the eviction order that the case
    // exercises. In "not when the newcomer's network would hold as many", the newcomer's network
    // already holds one connection, so with the newcomer it would hold two, the same as the
    // largest network, and the newcomer is refused.
    const eviction_case cases[] = {
        {"1: a finished reply goes first",
         {{"10.1.0.1", waiting}, {"10.1.0.1", waiting}, {"10.2.0.1", finished}},
         "10.9.0.1", {2}, "its reply was complete"},
        {"2: the oldest waiting of the address holding the most in the most crowded network",
         {{"10.1.0.2", waiting}, {"10.1.0.1", waiting}, {"10.1.0.1", waiting},
          {"10.2.0.1", waiting}, {"10.2.0.2", waiting}},
         "10.9.0.1", {1}, "its address held the most connections waiting for their request"},
        {"2: a new address each time",
         {{"10.1.0.1", waiting}, {"10.1.0.2", waiting}, {"10.3.0.1", busy}},
         "10.9.0.1", {0, 1}, "its network held the most connections waiting for their request"},
        {"2: before a larger network of downloads",
         {{"10.2.0.1", busy}, {"10.2.0.1", busy}, {"10.2.0.1", busy},
          {"10.1.0.1", waiting}, {"10.1.0.1", waiting}},
         "10.9.0.1", {3}, "its address held the most connections waiting for their request"},
        {"2: an IPv6 network is its /48",
         {{"2001:db8:1:1::1", waiting}, {"2001:db8:1:2::1", waiting}, {"2001:db8:2::1", waiting}},
         "2001:db8:9::1", {0, 1}, "its network held the most connections waiting for their request"},
        {"3: the largest network's fullest address gives up its waiting connection",
         {{"10.1.0.1", busy}, {"10.1.0.1", waiting}, {"10.1.0.1", busy}, {"10.1.0.2", busy}},
         "10.9.0.1", {1}, "its network held the most connections"},
        {"3: else its newest download",
         {{"10.1.0.1", busy}, {"10.1.0.1", busy}, {"10.1.0.1", busy}},
         "10.9.0.1", {2}, "its network held the most connections"},
        {"3: not when the newcomer's network would hold as many",
         {{"10.9.0.5", busy}, {"10.1.0.1", busy}, {"10.1.0.1", busy}},
         "10.9.0.1", {}, nullptr},
        {"4: the oldest waiting from a network holding at least as many as the newcomer's will",
         {{"10.3.0.1", waiting}, {"10.1.0.1", waiting}, {"10.1.0.1", busy}, {"10.9.0.5", busy}},
         "10.9.0.1", {1}, "waited longest without a request"},
        {"refused: every network holds fewer than the newcomer's will",
         {{"10.1.0.1", waiting}, {"10.9.0.5", busy}},
         "10.9.0.1", {}, nullptr},
        {"refused: downloads alone, one a network",
         {{"10.1.0.1", busy}, {"10.2.0.1", busy}, {"10.3.0.1", busy}},
         "10.9.0.1", {}, nullptr},
    };
    for (const eviction_case& c : cases) {
        SCOPED_TRACE(c.name);
        admission_policy admission(limits());
        std::vector<slot_id> slots;
        // Each connection gets a later time, so its index in `held` is also its age: index 0 is
        // the oldest.
        std::uint64_t now = 0;
        for (const held_connection& held : c.held)
            slots.push_back(connect(admission, held.address, held.state, now++));
        // `make_room` only chooses a connection and does not end it, which is why each case starts
        // with a fresh policy.
        std::optional<eviction> chosen = admission.make_room(key(c.newcomer));
        if (c.chosen.empty()) {
            EXPECT_FALSE(chosen.has_value());
            continue;
        }
        ASSERT_TRUE(chosen.has_value());
        // Converts the chosen slot back into an index into `held`, since `slots` was filled in the
        // same order.
        auto index = std::find(slots.begin(), slots.end(), chosen->slot) - slots.begin();
        EXPECT_NE(std::find(c.chosen.begin(), c.chosen.end(), index), c.chosen.end())
            << "chose " << index;
        EXPECT_STREQ(chosen->why, c.why);
    }
}

TEST(admission, an_address_holds_at_most_its_share)
{
    struct {
        const char* name;
        unsigned per_address, downloads_per_address;
        std::vector<list_id> held;  // by 192.0.2.1
        bool connection_refused, download_refused;
    } cases[] = {
        {"below both caps", 3, 2, {waiting_list, busy_list}, false, false},
        {"its connections", 2, 0, {waiting_list, busy_list}, true, false},
        {"its downloads", 0, 2, {busy_list, busy_list}, false, true},
        {"a finished reply holds none", 1, 1, {finished_list, finished_list}, false, false},
        {"no caps", 0, 0, {busy_list, busy_list, busy_list, waiting_list}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        admission_policy admission(limits(c.per_address, c.downloads_per_address));
        for (list_id state : c.held)
            connect(admission, "192.0.2.1", state);
        EXPECT_EQ(admission.refusal_for(key("192.0.2.1")) != nullptr, c.connection_refused);
        EXPECT_EQ(admission.download_refusal_for(key("192.0.2.1")) != nullptr, c.download_refused);
        EXPECT_EQ(admission.refusal_for(key("192.0.2.2")), nullptr);
        EXPECT_EQ(admission.download_refusal_for(key("192.0.2.2")), nullptr);
    }
}

TEST(admission, a_balancers_connection_counts_for_the_client_its_header_names)
{
    admission_policy admission(limits(1));
    slot_id balanced = connect(admission, "10.0.0.1", waiting_list);
    connect(admission, "198.51.100.7", waiting_list);
    admission.forget_address(balanced);
    EXPECT_EQ(admission.refusal_for(key("10.0.0.1")), nullptr);
    EXPECT_STREQ(admission.claim_address(balanced, key("198.51.100.7"), 0),
                 "too many connections from this address");
    admission.ended(balanced);

    slot_id other = connect(admission, "10.0.0.1", waiting_list);
    admission.forget_address(other);
    // The claim for a new address succeeds, and it then puts that address at its cap.
    EXPECT_EQ(admission.claim_address(other, key("198.51.100.8"), 0), nullptr);
    EXPECT_NE(admission.refusal_for(key("198.51.100.8")), nullptr);
    EXPECT_EQ(admission.count_in(waiting_list), 2u);
}

TEST(admission, a_connection_times_out_an_idle_time_after_it_last_moved)
{
    admission_policy admission(limits());
    slot_id idle = connect(admission, "192.0.2.1", waiting_list, 0);
    slot_id downloading = connect(admission, "192.0.2.2", busy_list, 100);
    // Times out exactly 1000 ms after its last move, not at 999. The download last moved at 100,
    // so at 1000 it still has 100 ms left.
    EXPECT_TRUE(admission.timed_out(idle_ms - 1).empty());
    EXPECT_EQ(admission.timed_out(idle_ms), std::vector<slot_id>{idle});
    // A move into the same list still restarts the idle clock.
    admission.move_to(downloading, busy_list, 600);  // it took part of its reply
    EXPECT_EQ(admission.timed_out(600 + idle_ms - 1), std::vector<slot_id>{idle});
    EXPECT_EQ(admission.timed_out(600 + idle_ms), (std::vector<slot_id>{idle, downloading}));
}

TEST(admission, nothing_is_left_of_clients_whose_connections_have_ended)
{
    admission_policy admission(limits(0, 0));
    const char* addresses[] = {"192.0.2.1", "192.0.2.2", "198.51.100.9", "2001:db8:1:1::1",
                               "2001:db8:1:2::1", "::ffff:192.0.2.1"};
    std::vector<slot_id> slots;
    std::uint64_t now = 0;
    for (int round = 0; round < 3; ++round) {
        for (const char* address : addresses) {
            // Cycles through every list, so the held connections mix all three states; the
            // finished ones have also released their address.
            list_id state = list_id(slots.size() % list_count);
            slots.push_back(connect(admission, address, state, now++));
        }
    }
    // A balancer's connection that named its client, and one refused at it.
    slot_id balanced = connect(admission, "10.0.0.1", waiting_list, now);
    admission.forget_address(balanced);
    ASSERT_EQ(admission.claim_address(balanced, key("203.0.113.5"), now), nullptr);
    admission.move_to(balanced, busy_list, now);
    slots.push_back(balanced);
    EXPECT_GT(admission.addresses_known(), 0u);
    EXPECT_GT(admission.networks_known(), 0u);
    // Evicts for as long as `make_room` finds a connection, ending each one chosen, then ends the
    // rest. No address, network or list count may be left afterwards.
    while (std::optional<eviction> chosen = admission.make_room(key("203.0.113.99"))) {
        admission.ended(chosen->slot);
        slots.erase(std::find(slots.begin(), slots.end(), chosen->slot));
    }
    for (slot_id slot : slots)
        admission.ended(slot);
    EXPECT_EQ(admission.addresses_known(), 0u);
    EXPECT_EQ(admission.networks_known(), 0u);
    for (int list = 0; list < list_count; ++list)
        EXPECT_EQ(admission.count_in(list_id(list)), 0u);
    // With every connection ended, the policy is no longer at its cap.
    EXPECT_FALSE(admission.at_cap());
}
