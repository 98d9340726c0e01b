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
    s->prev = tail;
    s->next = nullptr;
    (tail ? tail->next : head) = s;
    tail = s;
    ++size;
}

void session_list::remove(session* s)
{
    (s->prev ? s->prev->next : head) = s->next;
    (s->next ? s->next->prev : tail) = s->prev;
    s->prev = s->next = nullptr;
    --size;
}

const char* admission_policy::refusal_for(const address_key& key) const
{
    if (limits_.max_per_address == 0)
        return nullptr;
    auto counted = per_address_.find(key);
    if (counted != per_address_.end() && counted->second >= limits_.max_per_address)
        return "too many connections from this address";
    return nullptr;
}

// Closes the connection that is worth least: one whose reply is complete and
// only waits for the client's close, else the one that has waited longest
// without a request.
bool admission_policy::make_room()
{
    for (list_id id : {finished_list, waiting_list}) {
        if (session* oldest = lists_[id].head) {
            oldest->evict();
            return true;
        }
    }
    return false;
}

void admission_policy::admit(session* s, std::uint32_t now)
{
    // A balancer's connection counts once its PROXY header names the client.
    if (s->behind_balancer)
        s->holds_address_slot = false;
    else
        ++per_address_[s->key()];
    ++connections_;
    move_to(s, waiting_list, now);
}

void admission_policy::move_to(session* s, list_id id, std::uint32_t now)
{
    if (s->list >= 0)
        lists_[s->list].remove(s);
    s->deadline = now + limits_.idle_timeout_seconds;
    s->list = static_cast<std::int8_t>(id);
    lists_[id].push_back(s);
}

const char* admission_policy::claim_address(session* s)
{
    if (const char* refusal = refusal_for(s->key()))
        return refusal;
    ++per_address_[s->key()];
    s->holds_address_slot = true;
    return nullptr;
}

void admission_policy::release_address(session* s)
{
    if (!s->holds_address_slot)
        return;
    s->holds_address_slot = false;
    auto counted = per_address_.find(s->key());
    if (counted != per_address_.end() && --counted->second == 0)
        per_address_.erase(counted);
}

void admission_policy::ended(session* s)
{
    if (s->list >= 0)
        lists_[s->list].remove(s);
    s->list = -1;
    --connections_;
    release_address(s);
}

}  // namespace update_server_detail
