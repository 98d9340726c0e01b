/*
 * Decides which connections are kept when they are scarce. Each session sits in one server list
 * (waiting, busy or finished, oldest first). While it waits, it is also in its address's own list,
 * and separate link pairs let it be in both at once. per_address_ counts each address's
 * connections and downloads, and crowded_ orders the addresses with two or more waiting
 * connections by that count. A session enters through admit or claim_address, moves with move_to,
 * and leaves through ended, forget_address or release_address, which keep the counts and crowded_
 * in step with the lists.
 */
#include "admission.hpp"

#include "session.hpp"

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

void session_list::push_back(session* s)
{
    // links picks which link pair this list threads through, so one session can be in a server
    // list and in an address list at the same time.
    list_links& mine = s->links[links];
    mine.prev = tail;
    mine.next = nullptr;
    (tail ? tail->links[links].next : head) = s;
    tail = s;
    ++size;
}

void session_list::remove(session* s)
{
    // Unlinks in constant time; s must currently be in this list.
    list_links& mine = s->links[links];
    (mine.prev ? mine.prev->links[links].next : head) = mine.next;
    (mine.next ? mine.next->links[links].prev : tail) = mine.prev;
    mine.prev = mine.next = nullptr;
    --size;
}

const char* admission_policy::refusal_for(const address_key& key) const
{
    // A cap of 0 means no cap. The count is compared before the new connection is added, so with a
    // cap of 3 the fourth is refused.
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
    if (held != per_address_.end() && held->second.downloads >= limits_.max_downloads_per_address)
        return "too many downloads from this address";
    return nullptr;
}

bool admission_policy::make_room()
{
    if (session* finished = lists_[finished_list].head) {
        finished->evict("its reply was complete");
        return true;
    }
    // crowded_ only holds addresses with two or more waiting connections, and its last element has
    // the largest count, with ties going to the greater key.
    if (!crowded_.empty()) {
        auto most = per_address_.find(crowded_.rbegin()->second);
        if (most != per_address_.end() && most->second.waiting.head) {
            most->second.waiting.head->evict(
                "its address held the most connections waiting for their request");
            return true;
        }
    }
    if (session* oldest = lists_[waiting_list].head) {
        oldest->evict("waited longest without a request");
        return true;
    }
    return false;
}

// Must run before the session joins or leaves holding.waiting, because it reads the old size.
// Going from 1 to 2 inserts {2, key}; going from 2 to 1 erases {2, key} and inserts nothing.
void admission_policy::count_waiting(address_holding& holding, const address_key& key, int change)
{
    if (holding.waiting.size >= 2)
        crowded_.erase({holding.waiting.size, key});
    // A change of -1 wraps in size_t, and the unsigned sum still yields size - 1.
    std::size_t after = holding.waiting.size + static_cast<std::size_t>(change);
    if (after >= 2)
        crowded_.insert({after, key});
}

void admission_policy::admit(session* s, std::uint64_t now_ms)
{
    // The address entry is created on its first connection.
    address_holding& holding = per_address_[s->key()];
    ++holding.connections;
    ++connections_;
    count_waiting(holding, s->key(), +1);
    holding.waiting.push_back(s);
    s->list = waiting_list;
    s->deadline_ms = now_ms + limits_.idle_timeout_ms;
    lists_[waiting_list].push_back(s);
}

// Takes it out of its server list, and out of what its address counts for
// that list.
void admission_policy::leave_list(session* s)
{
    // -1 marks a session that is in no list, so a second call does nothing.
    if (s->list < 0)
        return;
    lists_[s->list].remove(s);
    auto held = per_address_.find(s->key());
    if (held != per_address_.end()) {
        if (s->list == waiting_list) {
            count_waiting(held->second, s->key(), -1);
            held->second.waiting.remove(s);
        } else if (s->list == busy_list) {
            // A finished session holds nothing per address, so only the waiting and busy lists
            // change counts.
            --held->second.downloads;
        }
    }
    s->list = -1;
}

void admission_policy::move_to(session* s, list_id id, std::uint64_t now_ms)
{
    // A busy or finished session moved to its own list keeps its address counts; only its place in
    // the list, and so its deadline, is renewed.
    if (s->list == id && id != waiting_list) {
        // Only its time-out starts again.
        lists_[id].remove(s);
    } else {
        leave_list(s);
        if (id == busy_list)
            ++per_address_[s->key()].downloads;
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

// Works like admit, but the global count is left alone because forget_address did not lower it.
// The slot is marked so that release_address gives it back only once.
const char* admission_policy::claim_address(session* s, std::uint64_t now_ms)
{
    if (const char* refusal = refusal_for(s->key()))
        return refusal;
    address_holding& holding = per_address_[s->key()];
    ++holding.connections;
    s->holds_address_slot = true;
    count_waiting(holding, s->key(), +1);
    holding.waiting.push_back(s);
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
    auto held = per_address_.find(s->key());
    // The entry is dropped only when nothing of the address is counted any more, so a busy session
    // whose slot was released still keeps it.
    if (held != per_address_.end() && --held->second.connections == 0 &&
        held->second.downloads == 0 && held->second.waiting.size == 0)
        per_address_.erase(held);
}

void admission_policy::ended(session* s)
{
    // leave_list runs first, so the address entry still exists while its list counts are lowered.
    leave_list(s);
    --connections_;
    release_address(s);
}

}  // namespace update_server_detail
