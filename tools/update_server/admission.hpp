#pragma once
// Who gets a connection when they are scarce, and which one goes to make
// room: the lists of connections by what they are doing, what each client
// address (IPv6: its /64) holds, and the caps on both.
//
// - Each address may hold at most max_per_address connections, and at most
//   max_downloads_per_address of them downloading; beyond either, the new
//   connection (or request) is reset.
// - At the global cap, room is made by closing, in this order: a connection
//   whose reply is complete and only waits for its client's close; the
//   oldest waiting connection of the address that holds the most waiting
//   ones (when that is more than one); the connection that has waited
//   longest without a request. Only when every connection is downloading is
//   the new one refused.
// A client whose owner takes a while at the prompt before the request is
// sent thus keeps its one connection through a churn of idle connections
// from a few addresses, and a prompt client is served through any flood.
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

// One client: an IPv4 address, or the /64 of an IPv6 one.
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

// A session's place in a list: in one of the server's lists, and while it
// waits for its request, in its address's list of waiting connections.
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
    unsigned downloads = 0;    // busy
    session_list waiting{nullptr, nullptr, 0, in_address_list};  // oldest first
};

class admission_policy {
public:
    explicit admission_policy(const admission_limits& limits) : limits_(limits) {}

    // Why a new connection from `key` is refused at once, or null.
    const char* refusal_for(const address_key& key) const;
    // Why a request from `key` is refused (its address's share of downloads
    // is taken), or null.
    const char* download_refusal_for(const address_key& key) const;
    // At the global cap: closes the connection worth least; false when
    // every one is busy downloading.
    bool at_cap() const { return connections_ >= limits_.max_connections; }
    bool make_room();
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
    void count_waiting(address_holding& holding, const address_key& key, int change);

    admission_limits limits_;
    session_list lists_[list_count];
    std::size_t connections_ = 0;
    std::unordered_map<address_key, address_holding, address_key_hash> per_address_;
    // Addresses holding more than one waiting connection, by how many.
    std::set<std::pair<std::size_t, address_key>> crowded_;
};

}  // namespace update_server_detail
