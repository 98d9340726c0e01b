#include "images/start_summary.hpp"

#include <algorithm>

std::optional<image_folder_report> start_summary::listed(const folder_listing& listing)
{
    if (listed_ || !due_)
        return std::nullopt;
    listed_ = true;
    entries_ = listing.entries;
    left_.insert(listing.images.begin(), listing.images.end());
    images_ = left_.size();
    if (!left_.empty())
        return std::nullopt;
    due_ = false;
    return report();
}

std::optional<image_folder_report> start_summary::judged(serial_key key, bool served)
{
    if (!due_ || !left_.erase(key))
        return std::nullopt;
    served_ += served;
    if (!left_.empty())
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
