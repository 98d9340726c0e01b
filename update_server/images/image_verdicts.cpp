/*
 * Keeps one verdict per serial key in a hash map and keeps the served and not-served figures in
 * step with it. Every change of a verdict's standing goes through count, which takes the verdict
 * out of the figure it was in and adds it to the new one. A verdict's stamp names the version it
 * speaks for, so a look-up with any other stamp reads as not_yet. The listing number each verdict
 * carries lets a finished listing name the keys it never saw.
 */
#include "images/image_verdicts.hpp"

// A missing key and a stamp that differs both read as not_yet: a file rewritten since its check
// has a new stamp and is judged again.
verdict_state image_verdicts::of(serial_key key, const file_stamp& stamp) const
{
    auto found = verdicts_.find(key);
    if (found == verdicts_.end() || found->second.stamp != stamp)
        return verdict_state::not_yet;
    return found->second.state;
}

const file_stamp* image_verdicts::judged_version(serial_key key) const
{
    auto found = verdicts_.find(key);
    // Refused and in_doubt entries stay in the map with state not_yet, so they give no judged
    // version here.
    if (found == verdicts_.end() || found->second.state == verdict_state::not_yet)
        return nullptr;
    return &found->second.stamp;
}

std::uint64_t image_verdicts::digest_of(serial_key key) const
{
    auto found = verdicts_.find(key);
    return found == verdicts_.end() ? 0 : found->second.digest;
}

void image_verdicts::judged(serial_key key, const file_stamp& stamp, bool intact,
                            std::uint64_t digest)
{
    // operator[] makes the entry on the first judgement. An entry that already exists keeps its
    // listing number and is counted again from its old standing, so judging the same version twice
    // leaves the figures as they were.
    verdict& known = verdicts_[key];
    known.stamp = stamp;
    known.digest = digest;
    known.state = intact ? verdict_state::intact : verdict_state::damaged;
    count(known, intact ? standing::served : standing::not_served);
}

void image_verdicts::refused(serial_key key)
{
    // The old stamp is left in place; with state not_yet, of() answers not_yet whatever stamp it
    // is asked about.
    verdict& known = verdicts_[key];
    known.state = verdict_state::not_yet;
    count(known, standing::not_served);
}

void image_verdicts::unsettled(serial_key key)
{
    auto found = verdicts_.find(key);
    // Unlike refused and in_doubt, a key with no entry is not added: it has nothing to take out of
    // the figures.
    if (found == verdicts_.end())
        return;
    found->second.state = verdict_state::not_yet;
    count(found->second, standing::unknown);
}

// Counted as not served, as --check-images and the start's line count a
// file that can't be read.
void image_verdicts::in_doubt(serial_key key)
{
    verdict& known = verdicts_[key];
    known.state = verdict_state::not_yet;
    count(known, standing::not_served);
}

void image_verdicts::forget(serial_key key)
{
    auto found = verdicts_.find(key);
    if (found == verdicts_.end())
        return;
    // It is taken out of its figure before the erase, or served_ or not_served_ would go on
    // counting a file that is gone.
    count(found->second, standing::unknown);
    verdicts_.erase(found);
}

void image_verdicts::clear()
{
    verdicts_.clear();
    // Both figures go to zero with the map, since no entry is left whose counted standing could be
    // undone.
    served_ = not_served_ = 0;
}

// Only ever grows: the map's reserve would also shrink a larger table, a
// rehash of everything it holds.
void image_verdicts::expect(std::size_t count)
{
    // For example, 16 buckets at load factor 1 hold 16: expecting 10 does nothing, and expecting
    // 1000 reserves once.
    if (count > verdicts_.bucket_count() * verdicts_.max_load_factor())
        verdicts_.reserve(count);
}

void image_verdicts::seen(serial_key key, std::uint32_t listing)
{
    auto found = verdicts_.find(key);
    // Only a key that already has an entry takes the number; a key with no entry is not added
    // here.
    if (found != verdicts_.end())
        found->second.listing = listing;
}

std::vector<serial_key> image_verdicts::unseen_by(std::uint32_t listing) const
{
    std::vector<serial_key> unseen;
    for (const auto& [key, known] : verdicts_)
        if (known.listing != listing)
            unseen.push_back(key);
    return unseen;
}

void image_verdicts::count(verdict& known, standing now)
{
    auto figure = [this](standing which) -> unsigned long long* {
        // unknown maps to no figure, so a move to or from it changes one count, or none.
        return which == standing::served       ? &served_
               : which == standing::not_served ? &not_served_
                                               : nullptr;
    };
    if (unsigned long long* before = figure(known.counted))
        --*before;
    if (unsigned long long* after = figure(now))
        ++*after;
    known.counted = now;
}

std::vector<cached_verdict> image_verdicts::intact_versions() const
{
    std::vector<cached_verdict> intact;
    // Each path that sets an intact state also counts the entry as served, and each path that
    // leaves intact moves it out, so served_ is the exact number of entries pushed below.
    intact.reserve(served_);
    for (const auto& [key, known] : verdicts_)
        if (known.state == verdict_state::intact)
            intact.push_back({key, 0, known.stamp, known.digest});
    return intact;
}
