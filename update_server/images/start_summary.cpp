/*
 * Counts the start's listing as its parts arrive and keeps the set of image keys still to judge.
 * The report comes from listed or judged, whichever finds the listing ended and the set empty.
 * due_ then turns false, so the report is given only once, and drop can cancel it.
 */
#include "images/start_summary.hpp"

#include <algorithm>

std::optional<image_folder_report> start_summary::listed(std::uint32_t listing,
                                                         unsigned long entries,
                                                         const std::vector<serial_key>& to_judge,
                                                         unsigned long kept, bool last)
{
    if (listed_ || !due_)
        return std::nullopt;
    // A newer listing number throws away the counts of one that had not ended.
    if (listing != listing_) {
        listing_ = listing;
        left_.clear();
        entries_ = images_ = served_ = 0;
    }
    entries_ += entries;
    // Kept verdicts are intact ones, so they count as images and as served at once.
    images_ += to_judge.size() + kept;
    served_ += kept;
    left_.insert(to_judge.begin(), to_judge.end());
    if (!last)
        return std::nullopt;
    listed_ = true;
    if (!left_.empty())
        return std::nullopt;
    due_ = false;
    return report();
}

std::optional<image_folder_report> start_summary::judged(serial_key key, bool served)
{
    // A key outside the set changes nothing: a later check, or a key already judged.
    if (!due_ || !left_.erase(key))
        return std::nullopt;
    served_ += served;
    if (!listed_ || !left_.empty())
        return std::nullopt;
    due_ = false;
    return report();
}

void start_summary::drop()
{
    due_ = false;
    left_.clear();
}

image_folder_report start_summary::report() const
{
    image_folder_report report;
    report.files = entries_;
    report.servable = served_;
    // As --check-images counts them: names that can't be an image's are
    // ignored, not refused.
    report.refused.resize(images_ - std::min(images_, served_));
    report.ignored.resize(entries_ - std::min(entries_, images_));
    return report;
}
