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
// Downloads that move too slowly are cut by the server's sweep (session.hpp),
// so that requesters who never read can't hold every slot either.
#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <unordered_map>

namespace update_server_detail {

class session;

// One client: an IPv4 address, or the /64 of an IPv6 one; or a network of
// them (network_of).
struct address_key {
    std::uint64_t high, low;
    bool operator==(const address_key& other) const
    {
        return high == other.high && low == other.low;
    }
    bool operator<(const address_key& other) const
    {
        return high != other.high ? high < other.high : low < other.low;
    }
};
struct address_key_hash {
    std::size_t operator()(const address_key& key) const
    {
        return std::hash<std::uint64_t>()(key.high * 0x9E3779B97F4A7C15ULL ^ key.low);
    }
};
address_key key_of(const asio::ip::address& address);
// The network a client's key belongs to: IPv4 /24, IPv6 /48.
address_key network_of(const address_key& key);

// A session's place in a list: in one of the server's lists, and in its
// address's list of waiting connections or of downloads.
struct list_links {
    session* prev = nullptr;
    session* next = nullptr;
};
enum link_id { in_server_list, in_address_list };

// Sessions in the order they entered the list (and so of their deadlines).
struct session_list {
    session* head = nullptr;
    session* tail = nullptr;
    std::size_t size = 0;
    link_id links = in_server_list;
    void push_back(session* s);
    void remove(session* s);
};

enum list_id { waiting_list, busy_list, finished_list, list_count };

struct admission_limits {
    unsigned max_connections;
    unsigned max_per_address;            // 0: no cap per address
    unsigned max_downloads_per_address;  // 0: no cap per address
    std::uint64_t idle_timeout_ms;
};

// What one address holds.
struct address_holding {
    unsigned connections = 0;  // waiting or busy (a finished reply holds none)
    session_list waiting{nullptr, nullptr, 0, in_address_list};  // oldest first
    session_list busy{nullptr, nullptr, 0, in_address_list};     // downloads, newest last
};

// What one network holds, and its addresses ranked by what they hold.
struct network_holding {
    std::size_t connections = 0;
    std::size_t waiting = 0;
    std::set<std::pair<std::size_t, address_key>> by_connections;  // addresses holding any
    std::set<std::pair<std::size_t, address_key>> by_waiting;      // addresses with any waiting
};

class admission_policy {
public:
    explicit admission_policy(const admission_limits& limits) : limits_(limits) {}

    // Why a new connection from `key` is refused at once, or null.
    const char* refusal_for(const address_key& key) const;
    // Why a request from `key` is refused (its address's share of downloads
    // is taken), or null.
    const char* download_refusal_for(const address_key& key) const;
    // At the global cap: closes the connection worth least to make room for
    // one from `newcomer` (see above); false when none may go for it.
    bool at_cap() const { return connections_ >= limits_.max_connections; }
    bool make_room(const address_key& newcomer);
    // A new connection, waiting for its request.
    void admit(session* s, std::uint64_t now_ms);
    // Puts it at the end of `list`, its time-out started anew.
    void move_to(session* s, list_id list, std::uint64_t now_ms);
    // A balancer's connection whose PROXY header names its client: first out
    // of what the balancer's address holds, then (with the client's address
    // set) counted for the client, or why not (the client's cap reached).
    void forget_address(session* s);
    const char* claim_address(session* s, std::uint64_t now_ms);
    // It no longer counts against its address (its reply is complete).
    void release_address(session* s);
    void ended(session* s);

    session_list& list(list_id id) { return lists_[id]; }
    std::size_t connections() const { return connections_; }

private:
    void leave_list(session* s);
    void count_connections(const address_key& key, int change);
    void add_waiting(session* s);
    void remove_waiting(session* s);
    void change_waiting(session* s, bool joins);
    void forget_if_empty(const address_key& key);
    std::size_t network_connections(const address_key& key) const;
    session* oldest_waiting_of_most_crowded_network(const char*& why);
    session* from_largest_network(const address_key& newcomer);
    session* oldest_waiting_for(const address_key& newcomer);

    admission_limits limits_;
    session_list lists_[list_count];
    std::size_t connections_ = 0;
    std::unordered_map<address_key, address_holding, address_key_hash> per_address_;
    std::unordered_map<address_key, network_holding, address_key_hash> per_network_;
    // Networks holding any connection, by how many.
    std::set<std::pair<std::size_t, address_key>> networks_;
    // Networks holding more than one waiting connection, by how many.
    std::set<std::pair<std::size_t, address_key>> crowded_;
};

}  // namespace update_server_detail
