#pragma once
// Who gets a connection when they are scarce, and which one goes to make
// room: the lists of connections by what they are doing, what each client
// holds, counted at two levels (an address: IPv4 /32, IPv6 /64; its
// network: IPv4 /24, IPv6 /48), and the caps.
//
// - Each address may hold at most max_per_address connections, and at most
//   max_downloads_per_address of them downloading; beyond either, the new
//   connection (or request) is reset.
// - At the global cap, room is made by closing, in this order:
//   1. a connection whose reply is complete and only waits for its client's
//      close;
//   2. from the network holding the most connections waiting for their
//      request (when that is more than one), the oldest waiting connection
//      of its address holding the most of them;
//   3. from the network holding the most connections of any kind, when it
//      holds more than the newcomer's will: its address holding the most,
//      its oldest waiting connection, else its newest download (cut);
//   4. the connection that has waited longest without a request, from a
//      network that holds at least as many as the newcomer's will.
//   Otherwise the new one is refused.
// A client whose owner takes a while at the prompt before the request is
// sent thus keeps its one connection through a churn of idle connections
// from one network, a new address each time; a prompt client is served
// through any flood; and downloads from a few networks, however slow, give
// way to a newcomer from another one, who gets the network's share of the
// slots (step 3): no network keeps more than any other while others ask.
// Downloads that move too slowly are cut by the server's sweep (session/),
// so that requesters who never read can't hold every slot either.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/client_address.hpp"

namespace update_server_detail {

// A connection as admission knows it: a slot of its own, from admit() to
// ended(); the caller keeps what the slot stands for.
using slot_id = std::uint32_t;
constexpr slot_id no_slot = ~slot_id(0);

// A slot's place in a list: in one of the lists by state, and in its
// address's list of waiting connections or of downloads.
struct list_links {
    slot_id prev = no_slot;
    slot_id next = no_slot;
};
enum link_id { in_state_list, in_address_list };

enum list_id { waiting_list, busy_list, finished_list, list_count };

struct admission_slot {
    address_key key{0, 0};
    list_links links[2];
    std::uint64_t deadline_ms = 0;
    std::int8_t list = -1;  // which list by state holds it
    bool holds_address_slot = false;
    bool in_use = false;
};

// Slots in the order they entered the list (and so of their deadlines).
struct slot_list {
    slot_id head = no_slot;
    slot_id tail = no_slot;
    std::size_t size = 0;
    link_id links = in_state_list;
};

struct admission_limits {
    unsigned max_connections;
    unsigned max_per_address;            // 0: no cap per address
    unsigned max_downloads_per_address;  // 0: no cap per address
    std::uint64_t idle_timeout_ms;
};

// What one address holds.
struct address_holding {
    unsigned connections = 0;  // waiting or busy (a finished reply holds none)
    slot_list waiting{no_slot, no_slot, 0, in_address_list};  // oldest first
    slot_list busy{no_slot, no_slot, 0, in_address_list};     // downloads, newest last
};

// What one network holds, and its addresses ranked by what they hold.
struct network_holding {
    std::size_t connections = 0;
    std::size_t waiting = 0;
    std::set<std::pair<std::size_t, address_key>> by_connections;  // addresses holding any
    std::set<std::pair<std::size_t, address_key>> by_waiting;      // addresses with any waiting
};

// The connection to close to make room, and why.
struct eviction {
    slot_id slot;
    const char* why;
};

class admission_policy {
public:
    explicit admission_policy(const admission_limits& limits) : limits_(limits) {}

    // Why a new connection from `key` is refused at once, or null.
    const char* refusal_for(const address_key& key) const;
    // Why a request from `key` is refused (its address's share of downloads
    // is taken), or null.
    const char* download_refusal_for(const address_key& key) const;
    bool at_cap() const { return connections_ >= limits_.max_connections; }
    // At the global cap: the connection worth least, to close to make room
    // for one from `newcomer` (see above); none when none may go for it.
    // The caller closes it, which ends its slot.
    std::optional<eviction> make_room(const address_key& newcomer) const;
    // A new connection from `key`, waiting for its request.
    slot_id admit(const address_key& key, std::uint64_t now_ms);
    // Puts it at the end of `list`, its time-out started anew.
    void move_to(slot_id slot, list_id list, std::uint64_t now_ms);
    // A balancer's connection whose PROXY header names its client: first out
    // of what the balancer's address holds, then (under the client's
    // address) counted for the client, or why not (the client's cap reached).
    void forget_address(slot_id slot);
    const char* claim_address(slot_id slot, const address_key& key, std::uint64_t now_ms);
    // It no longer counts against its address (its reply is complete).
    void release_address(slot_id slot);
    // Its connection is closed: the slot is free for another.
    void ended(slot_id slot);

    // The slots whose time-out has come, oldest first in each list.
    std::vector<slot_id> timed_out(std::uint64_t now_ms) const;
    // The slots of a list, in its order.
    std::vector<slot_id> slots_in(list_id list) const;
    std::size_t count_in(list_id list) const { return lists_[list].size; }
    // Addresses and networks that hold anything.
    std::size_t addresses_known() const { return per_address_.size(); }
    std::size_t networks_known() const { return per_network_.size(); }

private:
    admission_slot& at(slot_id slot) { return slots_[slot]; }
    const admission_slot& at(slot_id slot) const { return slots_[slot]; }
    slot_id take_slot(const address_key& key);
    void push_back(slot_list& list, slot_id slot);
    void remove(slot_list& list, slot_id slot);
    void enter_waiting(slot_id slot, std::uint64_t now_ms);
    void leave_list(slot_id slot);
    void count_connections(const address_key& key, int change);
    void change_waiting(slot_id slot, bool joins);
    void forget_if_empty(const address_key& key);
    std::size_t network_connections(const address_key& key) const;
    std::optional<eviction> oldest_waiting_of_most_crowded_network() const;
    std::optional<eviction> from_largest_network(const address_key& newcomer) const;
    std::optional<eviction> oldest_waiting_for(const address_key& newcomer) const;

    admission_limits limits_;
    std::vector<admission_slot> slots_;
    std::vector<slot_id> free_slots_;
    slot_list lists_[list_count];
    std::size_t connections_ = 0;
    std::unordered_map<address_key, address_holding, address_key_hash> per_address_;
    std::unordered_map<address_key, network_holding, address_key_hash> per_network_;
    // Networks holding any connection, by how many.
    std::set<std::pair<std::size_t, address_key>> networks_;
    // Networks holding more than one waiting connection, by how many.
    std::set<std::pair<std::size_t, address_key>> crowded_;
};

}  // namespace update_server_detail
