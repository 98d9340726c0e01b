#include "images/image_verdicts.hpp"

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
    if (found == verdicts_.end() || found->second.state == verdict_state::not_yet)
        return nullptr;
    return &found->second.stamp;
}

void image_verdicts::judged(serial_key key, const file_stamp& stamp, bool intact)
{
    verdict& known = verdicts_[key];
    known.stamp = stamp;
    known.state = intact ? verdict_state::intact : verdict_state::damaged;
    count(known, intact ? standing::served : standing::not_served);
}

void image_verdicts::refused(serial_key key)
{
    verdict& known = verdicts_[key];
    known.state = verdict_state::not_yet;
    count(known, standing::not_served);
}

void image_verdicts::unsettled(serial_key key)
{
    auto found = verdicts_.find(key);
    if (found == verdicts_.end())
        return;
    found->second.state = verdict_state::not_yet;
    count(found->second, standing::unknown);
}

void image_verdicts::in_doubt(serial_key key)
{
    auto found = verdicts_.find(key);
    if (found != verdicts_.end())
        found->second.state = verdict_state::not_yet;
}

void image_verdicts::forget(serial_key key)
{
    auto found = verdicts_.find(key);
    if (found == verdicts_.end())
        return;
    count(found->second, standing::unknown);
    verdicts_.erase(found);
}

void image_verdicts::clear()
{
    verdicts_.clear();
    served_ = not_served_ = 0;
}

void image_verdicts::count(verdict& known, standing now)
{
    auto figure = [this](standing which) -> unsigned long long* {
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
