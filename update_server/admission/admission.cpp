/*
 * Keeps admission_policy's books: slots live in a vector reused through a free list, and each is
 * linked by index into one list by state (waiting, busy, finished) and, while waiting or busy,
 * into its address's list. Per address and per network it keeps counts, and ordered sets rank
 * addresses within a network and networks overall, so make_room can pick a connection by walking
 * its four steps without scanning. admit starts a slot waiting, move_to shifts it between states,
 * release_address drops its count, and ended frees it. make_room changes nothing; closing the
 * chosen connection and calling ended is the caller's job.
 */
#include "admission/admission.hpp"


namespace update_server_detail {

// Reuses the most recently freed slot before growing the vector, so slot ids stay dense indexes
// into slots_.
slot_id admission_policy::take_slot(const address_key& key)
{
    slot_id slot;
    if (!free_slots_.empty()) {
        slot = free_slots_.back();
        free_slots_.pop_back();
    } else {
        slot = static_cast<slot_id>(slots_.size());
        slots_.emplace_back();
    }
    // A full reset, so links, deadline and list left over from the slot's last connection do not
    // carry over.
    slots_[slot] = admission_slot{};
    slots_[slot].key = key;
    slots_[slot].in_use = true;
    return slot;
}

void admission_policy::push_back(slot_list& list, slot_id slot)
{
    // list.links chooses which pair of links to use, so one routine serves both the state lists
    // and the address lists; a slot sits in at most one of each at a time.
    list_links& mine = at(slot).links[list.links];
    mine.prev = list.tail;
    mine.next = no_slot;
    (list.tail != no_slot ? at(list.tail).links[list.links].next : list.head) = slot;
    list.tail = slot;
    ++list.size;
}

void admission_policy::remove(slot_list& list, slot_id slot)
{
    // Unlinks in constant time; when the slot was the only one, head and tail both become no_slot.
    list_links& mine = at(slot).links[list.links];
    (mine.prev != no_slot ? at(mine.prev).links[list.links].next : list.head) = mine.next;
    (mine.next != no_slot ? at(mine.next).links[list.links].prev : list.tail) = mine.prev;
    mine.prev = mine.next = no_slot;
    --list.size;
}

const char* admission_policy::refusal_for(const address_key& key) const
{
    // Counts only connections (waiting or busy), so an address never seen is not refused; with a
    // cap of 100, the 101st connection is refused.
    if (limits_.max_per_address == 0)
        return nullptr;
    auto held = per_address_.find(key);
    if (held != per_address_.end() && held->second.connections >= limits_.max_per_address)
        return "too many connections from this address";
    return nullptr;
}

const char* admission_policy::download_refusal_for(const address_key& key) const
{
    // Counts the address's busy list rather than its connections, so idle connections do not use
    // up its download share.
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
std::optional<eviction> admission_policy::oldest_waiting_of_most_crowded_network() const
{
    // crowded_ holds only networks with at least two waiting, so a network whose one connection
    // waits is never picked here.
    if (crowded_.empty())
        return std::nullopt;
    auto network = per_network_.find(crowded_.rbegin()->second);
    if (network == per_network_.end() || network->second.by_waiting.empty())
        return std::nullopt;
    // The network's address with the most waiting connections; the head of its waiting list is its
    // oldest.
    std::pair<std::size_t, address_key> most = *network->second.by_waiting.rbegin();
    auto address = per_address_.find(most.second);
    if (address == per_address_.end() || address->second.waiting.head == no_slot)
        return std::nullopt;
    // With one waiting connection per address (a new address each time), the network is blamed
    // rather than the address.
    return eviction{address->second.waiting.head,
                    most.first > 1 ? "its address held the most connections waiting for their request"
                                   : "its network held the most connections waiting for their request"};
}

// Step 3: the network holding the most, when it holds more than the
// newcomer's will; its address holding the most gives up an idle
// connection, else its newest download.
std::optional<eviction> admission_policy::from_largest_network(const address_key& newcomer) const
{
    if (networks_.empty())
        return std::nullopt;
    std::pair<std::size_t, address_key> largest = *networks_.rbegin();
    // The newcomer's network will hold n+1 once admitted. If it holds 3, a largest network of 4 is
    // left alone and one of 5 gives up a connection. The newcomer's own network can never be
    // picked, since n <= n+1.
    if (largest.first <= network_connections(newcomer) + 1)
        return std::nullopt;
    auto network = per_network_.find(largest.second);
    if (network == per_network_.end() || network->second.by_connections.empty())
        return std::nullopt;
    auto address = per_address_.find(network->second.by_connections.rbegin()->second);
    if (address == per_address_.end())
        return std::nullopt;
    // busy.tail is the download that became busy last, since slots join busy lists at the end and
    // a re-arm in move_to does not reorder that list.
    slot_id chosen = address->second.waiting.head != no_slot ? address->second.waiting.head
                                                             : address->second.busy.tail;
    if (chosen == no_slot)
        return std::nullopt;
    return eviction{chosen, "its network held the most connections"};
}

// Step 4: the oldest idle connection whose network is left no smaller than
// the newcomer's. Looks at the oldest few only: beyond them the newcomer is
// refused.
std::optional<eviction> admission_policy::oldest_waiting_for(const address_key& newcomer) const
{
    constexpr int looked_at_most = 64;
    std::size_t newcomers = network_connections(newcomer);
    // When even the largest network holds fewer than n+1, no slot in the loop can qualify, so the
    // scan is skipped.
    if (networks_.empty() || networks_.rbegin()->first < newcomers + 1)
        return std::nullopt;
    slot_id slot = lists_[waiting_list].head;
    for (int looked = 0; slot != no_slot && looked < looked_at_most; ++looked) {
        // Needs k >= n+1, which the newcomer's own network (n) never meets. The waiting list runs
        // oldest first, so the first match has waited longest.
        if (network_connections(at(slot).key) >= newcomers + 1)
            return eviction{slot, "waited longest without a request"};
        slot = at(slot).links[in_state_list].next;
    }
    return std::nullopt;
}

std::optional<eviction> admission_policy::make_room(const address_key& newcomer) const
{
    // Finished connections go first, in the order they finished.
    if (lists_[finished_list].head != no_slot)
        return eviction{lists_[finished_list].head, "its reply was complete"};
    if (std::optional<eviction> idle = oldest_waiting_of_most_crowded_network())
        return idle;
    if (std::optional<eviction> most = from_largest_network(newcomer))
        return most;
    return oldest_waiting_for(newcomer);
}

// What an address holds changes by `change` connections: so do its
// network's count and both rankings.
void admission_policy::count_connections(const address_key& key, int change)
{
    // operator[] creates missing entries; forget_if_empty removes them later. Set entries are
    // keyed by their count, so each is erased before the change and reinserted after. Example: an
    // address holding 2 in a network holding 5, +1, gives {3,key} and {6,net}.
    address_holding& address = per_address_[key];
    address_key net = network_of(key);
    network_holding& network = per_network_[net];
    if (address.connections > 0)
        network.by_connections.erase({address.connections, key});
    if (network.connections > 0)
        networks_.erase({network.connections, net});
    // Going through int lets change be -1 on the unsigned count.
    address.connections = static_cast<unsigned>(static_cast<int>(address.connections) + change);
    network.connections = static_cast<std::size_t>(static_cast<long long>(network.connections) +
                                                   change);
    // Counts that fall to zero are not reinserted, so the rankings list only holders.
    if (address.connections > 0)
        network.by_connections.insert({address.connections, key});
    if (network.connections > 0)
        networks_.insert({network.connections, net});
}

// A connection joins (or leaves) its address's waiting list, and both
// rankings follow: addresses within its network, and crowded networks.
void admission_policy::change_waiting(slot_id slot, bool joins)
{
    address_key key = at(slot).key;
    address_holding& address = per_address_[key];
    address_key net = network_of(key);
    network_holding& network = per_network_[net];
    // Same erase-and-reinsert as count_connections. A network going from 1 to 2 waiting has
    // nothing to erase in crowded_ and then enters it with {2,net}.
    if (address.waiting.size > 0)
        network.by_waiting.erase({address.waiting.size, key});
    if (network.waiting >= 2)
        crowded_.erase({network.waiting, net});
    if (joins) {
        push_back(address.waiting, slot);
        ++network.waiting;
    } else {
        remove(address.waiting, slot);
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
    // Erases only an entry with no count and empty lists. Each caller calls this last, after it is
    // done with its references into the maps.
    auto address = per_address_.find(key);
    if (address != per_address_.end() && address->second.connections == 0 &&
        address->second.waiting.size == 0 && address->second.busy.size == 0)
        per_address_.erase(address);
    auto network = per_network_.find(network_of(key));
    if (network != per_network_.end() && network->second.connections == 0 &&
        network->second.waiting == 0 && network->second.by_connections.empty())
        per_network_.erase(network);
}

// Counted for its address, waiting for its request.
void admission_policy::enter_waiting(slot_id slot, std::uint64_t now_ms)
{
    // Marks holds_address_slot so release_address undoes the count exactly once. The new deadline
    // puts the slot at the tail of the waiting list.
    admission_slot& mine = at(slot);
    count_connections(mine.key, +1);
    mine.holds_address_slot = true;
    change_waiting(slot, true);
    mine.list = waiting_list;
    mine.deadline_ms = now_ms + limits_.idle_timeout_ms;
    push_back(lists_[waiting_list], slot);
}

// Checks no cap itself: refusal_for, at_cap and make_room are separate calls.
slot_id admission_policy::admit(const address_key& key, std::uint64_t now_ms)
{
    slot_id slot = take_slot(key);
    ++connections_;
    enter_waiting(slot, now_ms);
    return slot;
}

// Takes it out of its list by state, and out of its address's list.
void admission_policy::leave_list(slot_id slot)
{
    admission_slot& mine = at(slot);
    // A negative list means the slot is in no state list already, so a second leave_list does
    // nothing.
    if (mine.list < 0)
        return;
    // Finished slots sit only in the state list; waiting and busy slots also leave their address's
    // list.
    remove(lists_[mine.list], slot);
    if (mine.list == waiting_list) {
        change_waiting(slot, false);
    } else if (mine.list == busy_list) {
        auto held = per_address_.find(mine.key);
        if (held != per_address_.end())
            remove(held->second.busy, slot);
    }
    mine.list = -1;
    forget_if_empty(mine.key);
}

void admission_policy::move_to(slot_id slot, list_id id, std::uint64_t now_ms)
{
    admission_slot& mine = at(slot);
    // Staying in busy or finished only re-queues it at the tail of the state list. Staying in
    // waiting takes the full path, which also moves it to the tail of its address's waiting list.
    if (mine.list == id && id != waiting_list) {
        // Only its time-out starts again.
        remove(lists_[id], slot);
    } else {
        leave_list(slot);
        if (id == busy_list)
            push_back(per_address_[mine.key].busy, slot);
        else if (id == waiting_list)
            change_waiting(slot, true);
    }
    // Every list shares one time-out, so appending with a fresh deadline keeps each state list
    // sorted by deadline, which timed_out relies on.
    mine.deadline_ms = now_ms + limits_.idle_timeout_ms;
    mine.list = static_cast<std::int8_t>(id);
    push_back(lists_[id], slot);
}

void admission_policy::forget_address(slot_id slot)
{
    // Afterwards the slot is in no list and counts for no address, but still for connections_.
    leave_list(slot);
    release_address(slot);
}

const char* admission_policy::claim_address(slot_id slot, const address_key& key,
                                            std::uint64_t now_ms)
{
    // The key is replaced even when refused. A refused slot stays in use, counted only in
    // connections_, until ended.
    at(slot).key = key;
    if (const char* refusal = refusal_for(key))
        return refusal;
    enter_waiting(slot, now_ms);
    return nullptr;
}

void admission_policy::release_address(slot_id slot)
{
    admission_slot& mine = at(slot);
    // ended calls this too, so a slot released when its reply completed is not taken off its
    // address twice.
    if (!mine.holds_address_slot)
        return;
    mine.holds_address_slot = false;
    count_connections(mine.key, -1);
    forget_if_empty(mine.key);
}

void admission_policy::ended(slot_id slot)
{
    // Leaves its lists while its count still holds, then drops the count so forget_if_empty can
    // remove an emptied address and network.
    leave_list(slot);
    --connections_;
    release_address(slot);
    at(slot).in_use = false;
    free_slots_.push_back(slot);
}

std::vector<slot_id> admission_policy::timed_out(std::uint64_t now_ms) const
{
    std::vector<slot_id> due;
    for (const slot_list& list : lists_) {
        // Each list is sorted by deadline, so the scan stops at the first slot not yet due. It
        // only collects ids, so the caller may end them afterwards.
        for (slot_id slot = list.head; slot != no_slot && at(slot).deadline_ms <= now_ms;
             slot = at(slot).links[in_state_list].next)
            due.push_back(slot);
    }
    return due;
}

std::vector<slot_id> admission_policy::slots_in(list_id id) const
{
    std::vector<slot_id> slots;
    // A copy, so the caller can end slots while walking it.
    slots.reserve(lists_[id].size);
    for (slot_id slot = lists_[id].head; slot != no_slot; slot = at(slot).links[in_state_list].next)
        slots.push_back(slot);
    return slots;
}

}  // namespace update_server_detail
