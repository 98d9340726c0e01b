#pragma once
// Who gets a connection when they are scarce, and which one goes to make
// room: the lists of connections by what they are doing, the count of
// connections each client address holds, and the caps on both.
//
// Each client address (IPv6: its /64) may hold at most max_per_address
// connections, and at the global cap the connections that have waited
// longest without sending a request are closed to make room for the newest.
// A client that sends its request promptly is therefore served through any
// flood of idle connections.
#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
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
};
struct address_key_hash {
    std::size_t operator()(const address_key& key) const
    {
        return std::hash<std::uint64_t>()(key.high * 0x9E3779B97F4A7C15ULL ^ key.low);
    }
};
address_key key_of(const asio::ip::address& address);

// Sessions in the order they entered the list (and so of their deadlines).
struct session_list {
    session* head = nullptr;
    session* tail = nullptr;
    std::size_t size = 0;
    void push_back(session* s);
    void remove(session* s);
};

enum list_id { waiting_list, busy_list, finished_list, list_count };

struct admission_limits {
    unsigned max_connections;
    unsigned max_per_address;  // 0: no cap per address
    unsigned idle_timeout_seconds;
};

class admission_policy {
public:
    explicit admission_policy(const admission_limits& limits) : limits_(limits) {}

    // Why a new connection from `key` is refused at once, or null.
    const char* refusal_for(const address_key& key) const;
    // At the global cap: closes the connection worth least; false when
    // every one is busy downloading.
    bool at_cap() const { return connections_ >= limits_.max_connections; }
    bool make_room();
    // A new connection, waiting for its request.
    void admit(session* s, std::uint32_t now);
    // Puts it at the end of `list`, its time-out started anew.
    void move_to(session* s, list_id list, std::uint32_t now);
    // A balancer's connection, once its client is known: counts against the
    // client's address, or why not (the cap reached).
    const char* claim_address(session* s);
    // It no longer counts against its address (its reply is complete).
    void release_address(session* s);
    void ended(session* s);

    session_list& list(list_id id) { return lists_[id]; }
    std::size_t connections() const { return connections_; }

private:
    admission_limits limits_;
    session_list lists_[list_count];
    std::size_t connections_ = 0;
    std::unordered_map<address_key, unsigned, address_key_hash> per_address_;
};

}  // namespace update_server_detail
