#include "admission/admission.hpp"

#include "session/session.hpp"

namespace update_server_detail {

address_key key_of(const asio::ip::address& address)
{
    std::uint64_t high = 0, low = 0;
    if (address.is_v4()) {
        low = 0xFFFF00000000ULL | address.to_v4().to_uint();
    } else {
        asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
        if (address.to_v6().is_v4_mapped()) {
            low = 0xFFFF00000000ULL |
                  asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_uint();
        } else {
            // One IPv6 client commonly holds a whole /64.
            for (int i = 0; i < 8; ++i)
                high = high << 8 | bytes[i];
        }
    }
    return {high, low};
}

address_key network_of(const address_key& key)
{
    if (key.low != 0)
        return {0, key.low & ~0xFFULL};      // IPv4: its /24
    return {key.high & ~0xFFFFULL, 0};       // IPv6: the /48 of its /64
}

void session_list::push_back(session* s)
{
    list_links& mine = s->links[links];
    mine.prev = tail;
    mine.next = nullptr;
    (tail ? tail->links[links].next : head) = s;
    tail = s;
    ++size;
}

void session_list::remove(session* s)
{
    list_links& mine = s->links[links];
    (mine.prev ? mine.prev->links[links].next : head) = mine.next;
    (mine.next ? mine.next->links[links].prev : tail) = mine.prev;
    mine.prev = mine.next = nullptr;
    --size;
}

const char* admission_policy::refusal_for(const address_key& key) const
{
    if (limits_.max_per_address == 0)
        return nullptr;
    auto held = per_address_.find(key);
    if (held != per_address_.end() && held->second.connections >= limits_.max_per_address)
        return "too many connections from this address";
    return nullptr;
}

const char* admission_policy::download_refusal_for(const address_key& key) const
{
    if (limits_.max_downloads_per_address == 0)
        return nullptr;
    auto held = per_address_.find(key);
    if (held != per_address_.end() && held->second.busy.size >= limits_.max_downloads_per_address)
        return "too many downloads from this address";
    return nullptr;
}

std::size_t admission_policy::network_connections(const address_key& key) const
{
    auto network = per_network_.find(network_of(key));
    return network == per_network_.end() ? 0 : network->second.connections;
}

// Step 2: idle connections from one network, be it one address or a new
// address each time.
session* admission_policy::oldest_waiting_of_most_crowded_network(const char*& why)
{
    if (crowded_.empty())
        return nullptr;
    auto network = per_network_.find(crowded_.rbegin()->second);
    if (network == per_network_.end() || network->second.by_waiting.empty())
        return nullptr;
    std::pair<std::size_t, address_key> most = *network->second.by_waiting.rbegin();
    auto address = per_address_.find(most.second);
    if (address == per_address_.end())
        return nullptr;
    why = most.first > 1 ? "its address held the most connections waiting for their request"
                         : "its network held the most connections waiting for their request";
    return address->second.waiting.head;
}

// Step 3: the network holding the most, when it holds more than the
// newcomer's will; its address holding the most gives up an idle
// connection, else its newest download.
session* admission_policy::from_largest_network(const address_key& newcomer)
{
    if (networks_.empty())
        return nullptr;
    std::pair<std::size_t, address_key> largest = *networks_.rbegin();
    if (largest.first <= network_connections(newcomer) + 1)
        return nullptr;
    auto network = per_network_.find(largest.second);
    if (network == per_network_.end() || network->second.by_connections.empty())
        return nullptr;
    auto address = per_address_.find(network->second.by_connections.rbegin()->second);
    if (address == per_address_.end())
        return nullptr;
    return address->second.waiting.head ? address->second.waiting.head
                                        : address->second.busy.tail;
}

// Step 4: the oldest idle connection whose network is left no smaller than
// the newcomer's. Looks at the oldest few only: beyond them the newcomer is
// refused.
session* admission_policy::oldest_waiting_for(const address_key& newcomer)
{
    constexpr int looked_at_most = 64;
    std::size_t newcomers = network_connections(newcomer);
    if (networks_.empty() || networks_.rbegin()->first < newcomers + 1)
        return nullptr;
    session* s = lists_[waiting_list].head;
    for (int looked = 0; s && looked < looked_at_most; ++looked) {
        if (network_connections(s->key()) >= newcomers + 1)
            return s;
        s = s->links[in_server_list].next;
    }
    return nullptr;
}

bool admission_policy::make_room(const address_key& newcomer)
{
    if (session* finished = lists_[finished_list].head) {
        finished->evict("its reply was complete");
        return true;
    }
    const char* why = nullptr;
    if (session* idle = oldest_waiting_of_most_crowded_network(why)) {
        idle->evict(why);
        return true;
    }
    if (session* most = from_largest_network(newcomer)) {
        most->evict("its network held the most connections");
        return true;
    }
    if (session* oldest = oldest_waiting_for(newcomer)) {
        oldest->evict("waited longest without a request");
        return true;
    }
    return false;
}

// What an address holds changes by `change` connections: so do its
// network's count and both rankings.
void admission_policy::count_connections(const address_key& key, int change)
{
    address_holding& address = per_address_[key];
    address_key net = network_of(key);
    network_holding& network = per_network_[net];
    if (address.connections > 0)
        network.by_connections.erase({address.connections, key});
    if (network.connections > 0)
        networks_.erase({network.connections, net});
    address.connections = static_cast<unsigned>(static_cast<int>(address.connections) + change);
    network.connections = static_cast<std::size_t>(static_cast<long long>(network.connections) +
                                                   change);
    if (address.connections > 0)
        network.by_connections.insert({address.connections, key});
    if (network.connections > 0)
        networks_.insert({network.connections, net});
}

void admission_policy::add_waiting(session* s)
{
    change_waiting(s, true);
}

void admission_policy::remove_waiting(session* s)
{
    change_waiting(s, false);
}

// A connection joins (or leaves) its address's waiting list, and both
// rankings follow: addresses within its network, and crowded networks.
void admission_policy::change_waiting(session* s, bool joins)
{
    address_key key = s->key();
    address_holding& address = per_address_[key];
    address_key net = network_of(key);
    network_holding& network = per_network_[net];
    if (address.waiting.size > 0)
        network.by_waiting.erase({address.waiting.size, key});
    if (network.waiting >= 2)
        crowded_.erase({network.waiting, net});
    if (joins) {
        address.waiting.push_back(s);
        ++network.waiting;
    } else {
        address.waiting.remove(s);
        --network.waiting;
    }
    if (address.waiting.size > 0)
        network.by_waiting.insert({address.waiting.size, key});
    if (network.waiting >= 2)
        crowded_.insert({network.waiting, net});
}

// An address (and its network) that holds nothing any more is forgotten.
void admission_policy::forget_if_empty(const address_key& key)
{
    auto address = per_address_.find(key);
    if (address != per_address_.end() && address->second.connections == 0 &&
        address->second.waiting.size == 0 && address->second.busy.size == 0)
        per_address_.erase(address);
    auto network = per_network_.find(network_of(key));
    if (network != per_network_.end() && network->second.connections == 0 &&
        network->second.waiting == 0 && network->second.by_connections.empty())
        per_network_.erase(network);
}

void admission_policy::admit(session* s, std::uint64_t now_ms)
{
    count_connections(s->key(), +1);
    ++connections_;
    add_waiting(s);
    s->list = waiting_list;
    s->deadline_ms = now_ms + limits_.idle_timeout_ms;
    lists_[waiting_list].push_back(s);
}

// Takes it out of its server list, and out of its address's list.
void admission_policy::leave_list(session* s)
{
    if (s->list < 0)
        return;
    lists_[s->list].remove(s);
    if (s->list == waiting_list) {
        remove_waiting(s);
    } else if (s->list == busy_list) {
        auto held = per_address_.find(s->key());
        if (held != per_address_.end())
            held->second.busy.remove(s);
    }
    s->list = -1;
    forget_if_empty(s->key());
}

void admission_policy::move_to(session* s, list_id id, std::uint64_t now_ms)
{
    if (s->list == id && id != waiting_list) {
        // Only its time-out starts again.
        lists_[id].remove(s);
    } else {
        leave_list(s);
        if (id == busy_list)
            per_address_[s->key()].busy.push_back(s);
        else if (id == waiting_list)
            add_waiting(s);
    }
    s->deadline_ms = now_ms + limits_.idle_timeout_ms;
    s->list = static_cast<std::int8_t>(id);
    lists_[id].push_back(s);
}

void admission_policy::forget_address(session* s)
{
    leave_list(s);
    release_address(s);
}

const char* admission_policy::claim_address(session* s, std::uint64_t now_ms)
{
    if (const char* refusal = refusal_for(s->key()))
        return refusal;
    count_connections(s->key(), +1);
    s->holds_address_slot = true;
    add_waiting(s);
    s->list = waiting_list;
    s->deadline_ms = now_ms + limits_.idle_timeout_ms;
    lists_[waiting_list].push_back(s);
    return nullptr;
}

void admission_policy::release_address(session* s)
{
    if (!s->holds_address_slot)
        return;
    s->holds_address_slot = false;
    count_connections(s->key(), -1);
    forget_if_empty(s->key());
}

void admission_policy::ended(session* s)
{
    leave_list(s);
    --connections_;
    release_address(s);
}

}  // namespace update_server_detail
