#include "images/image_store.hpp"

#include <asio/post.hpp>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "images/image_file_rules.hpp"
#include "observe/server_log.hpp"

namespace {

using kind = image_judgement::kind;

// Whether the start's line counts the file as served; nothing while it
// settles or when the folder was replaced meanwhile.
std::optional<bool> served_for_summary(const image_judgement& judgement, verdict_state state)
{
    switch (judgement.what) {
    case kind::intact:
        return true;
    case kind::unchanged:
        return state == verdict_state::intact;
    case kind::damaged:
    case kind::refused:
    case kind::missing:
    case kind::trouble:
        return false;
    case kind::settling:
    case kind::stale:
        break;
    }
    return std::nullopt;
}

}  // namespace

image_store::image_store(asio::io_context& io, server_log& log, std::string directory,
                         int directory_fd, long long max_image_size, image_store_tuning tuning,
                         std::string kept_verdicts)
    : log_(log), directory_(std::move(directory)), max_image_size_(max_image_size),
      held_(tuning.held_versions),
      checker_(io, verdicts_, max_image_size, tuning.settle_time, kept_verdicts,
               {[this](serial_key key, const image_judgement& judgement) {
                    checked(key, judgement);
                },
                [this](const listed_part& part, std::uint32_t listing) { listed(part, listing); },
                [this](serial_key key) { return waiting_.count(key) != 0; },
                [this](const std::string& problem) {
                    log_.line_at(server_log::warning,
                                 "verdict cache %s %s: every image is judged again",
                                 kept_path_.c_str(), problem.c_str());
                    kept_stale_ = true;
                },
                [this](std::size_t count) { verdicts_.expect(count); }}),
      watch_(io, tuning.watch_buffer_bytes,
             [this](serial_key key) {
                 held_.let_go(key);  // a file removed or replaced frees its space at once
                 checker_.queue(key);
             },
             [this] { checker_.list_folder(); }),  // events were lost: all looked at again
      kept_path_(std::move(kept_verdicts)), keep_delay_(tuning.verdict_cache_delay),
      keep_timer_(io)
{
    open_folder(directory_fd);
}

image_store::~image_store()
{
    stop();
}

void image_store::stop()
{
    checker_.stop();
    watch_.close();
    keep_timer_.cancel();
    keeper_.join();
    // Stopped amid a listing, the verdicts held are only a part of those
    // kept: the file stays as it was.
    if (!checker_.listing())
        keep_verdicts(true);
}

image_store_figures image_store::figures() const
{
    return {hits_,           misses_, verdicts_.size(), checker_.waiting(), verdicts_.served(),
            verdicts_.not_served()};
}

// A new images folder (at start, or the old one replaced): watched, listed,
// and every image in it queued for its check.
void image_store::open_folder(int fd)
{
    folder_ = fd >= 0 ? std::make_shared<image_folder>(fd) : nullptr;
    if (verdicts_.size() > 0)
        verdicts_changed();
    verdicts_.clear();
    held_.clear();
    checker_.use_folder(folder_);
    watch_.close();
    if (!folder_)
        return;
    watch_folder();
    checker_.list_folder();
}

void image_store::watch_folder()
{
    if (watch_.watch(directory_))
        return;
    log_.line_at(server_log::warning,
                 "images folder %s: no watch on it (%s): an image added later is checked "
                 "when it is first asked for",
                 directory_.c_str(), strerror(errno));
}

image_answer image_store::find(const std::string& serial_number)
{
    image_answer answer = look_up(serial_number);
    if (answer.what == image_answer::kind::checking)
        ++misses_;
    else if (answer.image || answer.why == image_answer::cause::damaged)
        ++hits_;
    return answer;
}

image_answer image_store::look_up(const std::string& serial_number)
{
    if (!folder_)
        return images_folder_unreadable();
    serial_key key;
    if (!serial_key_of(serial_number, key))
        return no_image();
    if (image_ref held = held_.still_named(key, folder_->fd)) {
        if (verdicts_.of(key, held->stamp) == verdict_state::intact)
            return image_found(std::move(held));
        held_.let_go(key);
    }
    opened_image_file opened = open_image_file(folder_->fd, image_name_of(key), max_image_size_);
    if (opened.refusal != image_file_refusal::none)
        return image_refused(opened);
    file_stamp stamp = stamp_of(opened.info);
    switch (verdicts_.of(key, stamp)) {
    case verdict_state::intact: {
        image_ref image = std::make_shared<image_version>(serial_number, opened.fd, stamp,
                                                          verdicts_.digest_of(key));
        held_.hold(key, image);
        return image_found(std::move(image));
    }
    case verdict_state::damaged:
        close(opened.fd);
        return damaged_image();
    case verdict_state::not_yet:
        break;
    }
    close(opened.fd);
    checker_.queue(key);
    return image_being_checked(std::make_shared<image_version>(serial_number, -1, stamp));
}

void image_store::when_checked(const image_ref& image, std::function<void(image_answer)> done)
{
    serial_key key;
    if (!serial_key_of(image->serial_number, key))
        return;
    waiting_[key].push_back({image.get(), std::move(done)});
    checker_.hurry(key);
}

void image_store::stop_waiting(const image_ref& image)
{
    serial_key key;
    auto found = serial_key_of(image->serial_number, key) ? waiting_.find(key) : waiting_.end();
    if (found == waiting_.end())
        return;
    auto& waiters = found->second;
    waiters.erase(std::remove_if(waiters.begin(), waiters.end(),
                                 [&](const waiter& w) { return w.image == image.get(); }),
                  waiters.end());
    // Its check stays queued with the folder's: the version is judged anyway.
    if (waiters.empty())
        waiting_.erase(found);
}

void image_store::checked(serial_key key, const image_judgement& judgement)
{
    if (judgement.what == kind::intact || judgement.what == kind::damaged)
        ++(judgement.kept ? taken_back_ : read_);
    if (auto served = served_for_summary(judgement, verdicts_.of(key, judgement.stamp)))
        log_summary(summary_.judged(key, *served));
    remember(key, judgement);
    verdicts_.seen(key, checker_.listing_number());  // present since the last listing began
    if (judgement.what == kind::settling)
        return checker_.queue_later(key, judgement.settle_wait);
    if (judgement.what != kind::trouble)
        return answer_waiters(key, nullptr);
    log_.line_at(server_log::error,
                 "image %s/%s %s: its requests are reset, the next one tries again",
                 directory_.c_str(), image_name_of(key).c_str(), judgement.trouble.c_str());
    image_answer failure = image_trouble(judgement.trouble);
    answer_waiters(key, &failure);
}

// What the verdicts keep of a judgement.
void image_store::remember(serial_key key, const image_judgement& judgement)
{
    switch (judgement.what) {
    case kind::missing:
        if (verdicts_.judged_version(key))
            verdicts_changed();
        return verdicts_.forget(key);
    case kind::refused:
        return verdicts_.refused(key);
    case kind::settling:
        return verdicts_.unsettled(key);
    case kind::trouble:
        return verdicts_.in_doubt(key);
    case kind::unchanged:
    case kind::stale:
        return;
    case kind::intact:
    case kind::damaged:
        break;
    }
    bool intact = judgement.what == kind::intact;
    verdicts_.judged(key, judgement.stamp, intact, judgement.digest);
    if (intact)
        verdicts_changed();
    if (!intact)
        log_.line_at(server_log::warning,
                     "image %s/%s is damaged (%s at line %llu): not served until it is "
                     "replaced",
                     directory_.c_str(), image_name_of(key).c_str(), judgement.damage.problem,
                     judgement.damage.line);
}

// The requests waiting for `key` take their answer: `failure`, or what a
// look-up finds now. One whose file changed again meanwhile waits on.
void image_store::answer_waiters(serial_key key, const image_answer* failure)
{
    auto found = waiting_.find(key);
    if (found == waiting_.end())
        return;
    std::vector<waiter> waiters = std::move(found->second);
    waiting_.erase(found);
    std::string serial_number = serial_text(key);
    for (waiter& w : waiters) {
        image_answer answer = failure ? *failure : look_up(serial_number);
        if (answer.what == image_answer::kind::checking) {
            waiting_[key].push_back(std::move(w));
            checker_.queue(key);
            continue;
        }
        w.done(std::move(answer));
    }
}

// A part of a listing: the verdicts kept by the last run taken back, the
// other names queued for their check. At the listing's end, the names it
// did not see are checked again: gone, they lose their verdicts.
void image_store::listed(const listed_part& part, std::uint32_t listing)
{
    std::vector<serial_key> to_judge = part.to_check;
    unsigned long long taken = taken_back_;
    take_back(part.restored, listing, to_judge);
    for (serial_key key : part.to_check)
        verdicts_.seen(key, listing);
    log_summary(summary_.listed(listing, part.entries, to_judge, taken_back_ - taken, part.last));
    for (serial_key key : to_judge)
        checker_.queue(key);
    // Room for every name listed so far while few are judged yet: the map
    // grows now, cheaply, not step by step (each step a rehash of all it
    // holds, on the event loop) while the checks fill it.
    verdicts_.expect(verdicts_.size() + checker_.waiting());
    if (!part.last)
        return;
    for (serial_key key : verdicts_.unseen_by(listing))
        checker_.queue(key);
}

// A kept verdict is taken back only for a name not judged meanwhile.
void image_store::take_back(const std::vector<cached_verdict>& restored, std::uint32_t listing,
                            std::vector<serial_key>& to_judge)
{
    for (const cached_verdict& kept : restored) {
        if (verdicts_.judged_version(kept.key)) {
            to_judge.push_back(kept.key);
            verdicts_.seen(kept.key, listing);
            continue;
        }
        verdicts_.judged(kept.key, kept.stamp, true, kept.digest);
        verdicts_.seen(kept.key, listing);
        ++taken_back_;
        if (waiting_.count(kept.key))
            answer_waiters(kept.key, nullptr);
    }
}

void image_store::log_summary(const std::optional<image_folder_report>& report)
{
    if (!report)
        return;
    log_.line_at(report->refused.empty() ? server_log::notice : server_log::warning,
                 "images folder %s: %s%s", directory_.c_str(), summary_of(*report).c_str(),
                 report->refused.empty() ? "" : " (--check-images lists them)");
    start_judged_ = true;
    if (kept_path_.empty())
        return;
    log_.line_at(server_log::notice, "verdict cache %s: %llu verdicts taken back, %llu images read",
                 kept_path_.c_str(), taken_back_, read_);
    if (kept_stale_)
        keep_verdicts(false);
}

// The verdicts kept are out of date: written again in a while (one write
// for a burst of changes).
void image_store::verdicts_changed()
{
    kept_stale_ = true;
    if (start_judged_)
        keep_verdicts_soon();
}

void image_store::keep_verdicts_soon()
{
    if (kept_path_.empty() || keep_timer_armed_)
        return;
    keep_timer_armed_ = true;
    keep_timer_.expires_after(keep_delay_);
    keep_timer_.async_wait([this](asio::error_code error) {
        keep_timer_armed_ = false;
        if (error)
            return;
        if (checker_.listing())
            return keep_verdicts_soon();  // a listing half done would keep half the verdicts
        keep_verdicts(false);
    });
}

// Writes the intact verdicts to the --verdict-cache file: off the event
// loop, or `now` (at the end).
void image_store::keep_verdicts(bool now)
{
    folder_identity folder;
    if (kept_path_.empty() || !kept_stale_ || !folder_ || !identity_of_folder(folder_->fd, folder))
        return;
    kept_stale_ = false;
    auto failed = [this](const std::string& error) {
        log_.line_at(server_log::warning,
                     "verdict cache %s %s: the next start judges every image again",
                     kept_path_.c_str(), error.c_str());
    };
    std::vector<cached_verdict> verdicts = verdicts_.intact_versions();
    std::string error;
    if (now) {
        if (!save_verdict_cache(kept_path_, folder, std::move(verdicts), error))
            failed(error);
        return;
    }
    asio::post(keeper_, [this, folder, failed, verdicts = std::move(verdicts)]() mutable {
        std::string error;
        if (!save_verdict_cache(kept_path_, folder, std::move(verdicts), error))
            asio::post(keep_timer_.get_executor(), [failed, error] { failed(error); });
    });
}

void image_store::revisit_directory()
{
    folder_revisit revisit = revisit_folder(directory_, folder_.get());
    if (revisit.what == folder_revisit::change::none)
        return;
    if (revisit.what == folder_revisit::change::gone)
        log_.line_at(server_log::error, "images folder %s: %s; serving no images until it is back",
                     directory_.c_str(), strerror(revisit.error));
    else
        log_.line_at(server_log::notice, "images folder %s replaced: serving from the new one",
                     directory_.c_str());
    summary_.drop();
    open_folder(revisit.fd);
    std::vector<serial_key> waited_for;
    for (const auto& entry : waiting_)
        waited_for.push_back(entry.first);
    for (serial_key key : waited_for)
        answer_waiters(key, nullptr);  // they ask the new folder
}
