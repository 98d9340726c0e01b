#include "images/image_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "image/hex_check.h"
#include "images/image_file_rules.hpp"
#include "images/image_folder_check.hpp"
#include "observe/server_log.hpp"

// What the checking thread found for one name of the folder.
struct image_file_judgement {
    enum class kind {
        intact,
        damaged,
        unchanged,  // the version already judged: nothing was read
        refused,    // the serving rules turn it away before reading
        missing,
        settling,   // changed less than a second ago, or while it was read
        trouble,    // the server's own: descriptors, a read error
    } what = kind::refused;
    struct stat info {};
    hex_check_result damage{};
    std::string trouble;
    std::chrono::milliseconds settle_wait{0};
};

namespace {

using steady = std::chrono::steady_clock;

// How long a file must have stayed unchanged before it is checked.
constexpr std::chrono::milliseconds settle_time{1000};
// Events read from the folder's watch at once.
constexpr std::size_t watch_buffer_size = 64 * 1024;
constexpr std::uint32_t watched_events = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                         IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR;

std::int64_t nanoseconds_of(const timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string with_error(const char* what, int error)
{
    return std::string(what) + " (" + strerror(error) + ")";
}

// How much longer a file changed at `changed` must be left alone.
std::chrono::milliseconds settle_wait_for(const timespec& changed)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    auto since_change = std::chrono::seconds(now.tv_sec - changed.tv_sec) +
                        std::chrono::nanoseconds(now.tv_nsec - changed.tv_nsec);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(settle_time - since_change);
    return std::min(wait, settle_time);  // a change time in the future waits a second
}

// Run on the checking thread. `known`: the version judged before, if any,
// which needs no reading again.
image_file_judgement judge_image(int folder_fd, const std::string& name, long long max_image_size,
                                 const file_stamp* known, const std::atomic<bool>& stopping)
{
    using kind = image_file_judgement::kind;
    image_file_judgement judgement;
    judgement.what = kind::refused;
    opened_image_file opened = open_image_file(folder_fd, name, max_image_size);
    if (opened.refusal == image_file_refusal::missing) {
        judgement.what = kind::missing;
        return judgement;
    }
    if (opened.refusal == image_file_refusal::unreadable) {
        judgement.what = kind::trouble;
        judgement.trouble = with_error("cannot be opened", opened.error);
        return judgement;
    }
    if (opened.refusal != image_file_refusal::none)
        return judgement;
    judgement.info = opened.info;
    if (known && *known == stamp_of(opened.info)) {
        close(opened.fd);
        judgement.what = kind::unchanged;
        return judgement;
    }
    judgement.settle_wait = settle_wait_for(opened.info.st_ctim);
    if (judgement.settle_wait.count() > 0) {
        close(opened.fd);
        judgement.what = kind::settling;
        return judgement;
    }
    image_content_verdict content = check_image_content(opened.fd, opened.info.st_size, &stopping);
    // A write during the check could have left a mix that looks damaged.
    struct stat after;
    bool unchanged = fstat(opened.fd, &after) == 0 && stamp_of(after) == stamp_of(opened.info);
    close(opened.fd);
    if (content.error == ECANCELED) {
        judgement.what = kind::trouble;
        judgement.trouble = "its check was stopped";
    } else if (!unchanged || content.error == EIO) {
        judgement.what = kind::settling;
        judgement.settle_wait = settle_time;
    } else if (content.error) {
        judgement.what = kind::trouble;
        judgement.trouble = with_error("cannot be read", content.error);
    } else {
        judgement.what = content.check.intact ? kind::intact : kind::damaged;
        judgement.damage = content.check;
    }
    return judgement;
}

bool key_of(const std::string& serial_number, std::uint32_t& key)
{
    if (serial_number.size() != 8)
        return false;
    key = 0;
    for (char c : serial_number) {
        if (c < '0' || c > '9')
            return false;
        key = key * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return true;
}

std::string serial_of(std::uint32_t key)
{
    char text[16];
    snprintf(text, sizeof text, "%08u", key);
    return text;
}

}  // namespace

file_stamp stamp_of(const struct stat& info)
{
    return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

bool operator==(const file_stamp& a, const file_stamp& b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

image_version::image_version(std::string serial_number, int fd, const file_stamp& stamp)
    : serial_number(std::move(serial_number)), fd(fd), stamp(stamp)
{
}

image_version::~image_version()
{
    if (fd >= 0)
        close(fd);
}

// Not the change time: a rename, a chmod or an unlink changes it too, and
// leave the bytes as they were.
bool still_the_version(const image_version& image)
{
    struct stat info;
    return image.fd >= 0 && fstat(image.fd, &info) == 0 && info.st_size == image.stamp.size &&
           same_time(info.st_mtim, image.stamp.modified);
}

image_store::folder::~folder()
{
    if (fd >= 0)
        close(fd);
}

image_store::image_store(asio::io_context& io, server_log& log, std::string directory,
                         int directory_fd, long long max_image_size)
    : io_(io), log_(log), directory_(std::move(directory)), max_image_size_(max_image_size),
      settle_timer_(io), watch_(io)
{
    open_folder(directory_fd);
}

image_store::~image_store()
{
    stop();
}

void image_store::stop()
{
    stopping_ = true;
    checker_.stop();
    checker_.join();
    settle_timer_.cancel();
    asio::error_code ignored;
    watch_.close(ignored);
}

// A new images folder (at start, or the old one replaced): watched, listed,
// and every image in it queued for its check.
void image_store::open_folder(int fd)
{
    folder_ = fd >= 0 ? std::make_shared<folder>(fd) : nullptr;
    verdicts_.clear();
    recent_.fill(nullptr);
    served_ = not_served_ = 0;
    background_.clear();
    requested_.clear();
    settling_.clear();
    queued_ = 0;
    asio::error_code ignored;
    watch_.close(ignored);
    if (!folder_)
        return;
    watch_folder();
    scan_folder();
}

bool image_store::same_version(const verdict& known, const struct stat& info)
{
    return known.device == info.st_dev && known.inode == info.st_ino &&
           known.size == info.st_size && known.modified_ns == nanoseconds_of(info.st_mtim) &&
           known.changed_ns == nanoseconds_of(info.st_ctim);
}

image_answer image_store::find(const std::string& serial_number)
{
    image_answer answer = look_up(serial_number);
    if (answer.what == image_answer::kind::checking)
        ++misses_;
    else if (answer.image || answer.reason == "damaged image")
        ++hits_;
    return answer;
}

image_answer image_store::look_up(const std::string& serial_number)
{
    serial_key key;
    if (!folder_)
        return {image_answer::kind::failed, nullptr, "images folder unreadable"};
    if (!key_of(serial_number, key))
        return {image_answer::kind::none, nullptr, "no image"};
    std::string name = serial_number + ".hex";
    if (image_ref held = recently_served(key, name))
        return {image_answer::kind::image, std::move(held), ""};
    opened_image_file opened = open_image_file(folder_->fd, name, max_image_size_);
    switch (opened.refusal) {
    case image_file_refusal::none:
        break;
    case image_file_refusal::missing:
        return {image_answer::kind::none, nullptr, "no image"};
    case image_file_refusal::outside:
        return {image_answer::kind::none, nullptr,
                "image a link leading out of the images folder or onto another mount"};
    case image_file_refusal::unreadable:
        return {image_answer::kind::failed, nullptr,
                std::string("image unreadable (") + strerror(opened.error) + ")",
                "image unreadable"};
    case image_file_refusal::not_regular:
        return {image_answer::kind::none, nullptr, "image not a regular file"};
    case image_file_refusal::hard_links:
        return {image_answer::kind::none, nullptr,
                "image has " + std::to_string(opened.info.st_nlink) + " hard links",
                "image has hard links"};
    case image_file_refusal::too_large:
        return {image_answer::kind::none, nullptr,
                "image of " + std::to_string(opened.info.st_size) +
                    " bytes, above --max-image-size",
                "image above --max-image-size"};
    }
    auto known = verdicts_.find(key);
    if (known != verdicts_.end() && known->second.state != judged::not_yet &&
        same_version(known->second, opened.info)) {
        if (known->second.state == judged::intact) {
            image_ref image =
                std::make_shared<image_version>(serial_number, opened.fd, stamp_of(opened.info));
            recent_[key % recent_.size()] = image;
            return {image_answer::kind::image, std::move(image), ""};
        }
        close(opened.fd);
        return {image_answer::kind::none, nullptr, "damaged image"};
    }
    close(opened.fd);
    queue_check(key);
    return {image_answer::kind::checking,
            std::make_shared<image_version>(serial_number, -1, stamp_of(opened.info)), ""};
}

// The name is looked at without following a link: a link, another file,
// or this one renamed, linked, written or changed in its mode, each shows
// another identity or change time, and the request opens it as any other.
image_ref image_store::recently_served(serial_key key, const std::string& name)
{
    image_ref* held = recent_slot(key);
    if (!held)
        return nullptr;
    struct stat info;
    auto known = verdicts_.find(key);
    bool same = fstatat(folder_->fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(info.st_mode) && info.st_nlink == 1 && stamp_of(info) == (*held)->stamp &&
                known != verdicts_.end() && known->second.state == judged::intact &&
                same_version(known->second, info);
    if (!same) {
        held->reset();
        return nullptr;
    }
    return *held;
}

// The slot of a version held open for this serial number, if one is.
image_ref* image_store::recent_slot(serial_key key)
{
    image_ref& held = recent_[key % recent_.size()];
    serial_key held_key;
    return held && key_of(held->serial_number, held_key) && held_key == key ? &held : nullptr;
}

void image_store::when_checked(const image_ref& image, std::function<void(image_answer)> done)
{
    serial_key key;
    if (!key_of(image->serial_number, key))
        return;
    waiting_[key].push_back({image.get(), std::move(done)});
    verdict& known = verdicts_[key];
    if (known.queued && !known.requested) {
        known.requested = true;
        requested_.push_back(key);
    }
    check_next();
}

void image_store::stop_waiting(const image_ref& image)
{
    serial_key key;
    auto found = key_of(image->serial_number, key) ? waiting_.find(key) : waiting_.end();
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

void image_store::queue_check(serial_key key)
{
    verdict& known = verdicts_[key];
    if (!known.queued) {
        known.queued = true;
        background_.push_back(key);
        ++queued_;
    }
    if (!known.requested && waiting_.count(key)) {
        known.requested = true;
        requested_.push_back(key);
    }
    check_next();
}

// One thing at a time on the checking thread: the folder's listing when it
// is wanted, then the images requests wait for, then the rest.
void image_store::check_next()
{
    if (checker_busy_ || stopping_ || !folder_)
        return;
    std::shared_ptr<folder> held = folder_;
    if (scan_wanted_) {
        scan_wanted_ = false;
        checker_busy_ = true;
        asio::post(checker_, [this, held] {
            std::vector<serial_key> keys;
            unsigned long entries = 0;
            int fd = dup(held->fd);
            DIR* listing = fd < 0 ? nullptr : fdopendir(fd);
            if (!listing && fd >= 0)
                close(fd);
            while (listing && !stopping_) {
                dirent* entry = readdir(listing);
                if (!entry)
                    break;
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                    ++entries;
                serial_key key;
                if (is_image_name(entry->d_name) &&
                    key_of(std::string(entry->d_name, 8), key))
                    keys.push_back(key);
            }
            if (listing)
                closedir(listing);
            asio::post(io_, [this, held, entries, keys = std::move(keys)] {
                checker_busy_ = false;
                if (held == folder_)
                    listed(keys, entries);
                check_next();
            });
        });
        return;
    }
    auto next = verdicts_.end();
    while (next == verdicts_.end() && !requested_.empty()) {
        auto found = verdicts_.find(requested_.front());
        requested_.pop_front();
        if (found == verdicts_.end())
            continue;
        found->second.requested = false;
        if (found->second.queued && waiting_.count(found->first))
            next = found;
    }
    while (next == verdicts_.end() && !background_.empty()) {
        auto found = verdicts_.find(background_.front());
        background_.pop_front();
        if (found != verdicts_.end() && found->second.queued)
            next = found;
    }
    if (next == verdicts_.end())
        return;
    serial_key key = next->first;
    verdict& known = next->second;
    known.queued = false;
    --queued_;
    std::unique_ptr<file_stamp> before;
    if (known.state != judged::not_yet)
        before.reset(new file_stamp{static_cast<dev_t>(known.device),
                                    static_cast<ino_t>(known.inode), known.size,
                                    {known.modified_ns / 1000000000, known.modified_ns % 1000000000},
                                    {known.changed_ns / 1000000000, known.changed_ns % 1000000000}});
    checker_busy_ = true;
    std::shared_ptr<file_stamp> was(std::move(before));
    asio::post(checker_, [this, held, key, was, limit = max_image_size_] {
        image_file_judgement judgement =
            judge_image(held->fd, serial_of(key) + ".hex", limit, was.get(), stopping_);
        asio::post(io_, [this, held, key, judgement] {
            checker_busy_ = false;
            if (held == folder_)
                checked(key, judgement);
            else
                answer_waiters(key, nullptr);  // they ask the new folder
            check_next();
        });
    });
}

void image_store::checked(serial_key key, const image_file_judgement& judgement)
{
    using kind = image_file_judgement::kind;
    auto found = verdicts_.find(key);
    if (found == verdicts_.end())
        return answer_waiters(key, nullptr);
    verdict& known = found->second;
    switch (judgement.what) {
    case kind::missing:
        counted_for_summary(known, false);
        count_standing(known, standing::unknown);
        if (!known.queued)
            verdicts_.erase(found);
        return answer_waiters(key, nullptr);
    case kind::refused:
        counted_for_summary(known, false);
        count_standing(known, standing::not_served);
        known.state = judged::not_yet;
        return answer_waiters(key, nullptr);
    case kind::settling:
        count_standing(known, standing::unknown);
        known.state = judged::not_yet;
        return settle_later(key, judgement.settle_wait);
    case kind::trouble: {
        counted_for_summary(known, false);
        known.state = judged::not_yet;
        log_.line_at(server_log::error,
                     "image %s/%s.hex %s: its requests are reset, the next one tries again",
                     directory_.c_str(), serial_of(key).c_str(), judgement.trouble.c_str());
        image_answer failure{image_answer::kind::failed, nullptr,
                             "image " + judgement.trouble, "image trouble"};
        return answer_waiters(key, &failure);
    }
    case kind::unchanged:
        counted_for_summary(known, known.state == judged::intact);
        return answer_waiters(key, nullptr);
    case kind::intact:
    case kind::damaged:
        break;
    }
    known.device = judgement.info.st_dev;
    known.inode = judgement.info.st_ino;
    known.size = judgement.info.st_size;
    known.modified_ns = nanoseconds_of(judgement.info.st_mtim);
    known.changed_ns = nanoseconds_of(judgement.info.st_ctim);
    known.state = judgement.what == kind::intact ? judged::intact : judged::damaged;
    counted_for_summary(known, known.state == judged::intact);
    count_standing(known, known.state == judged::intact ? standing::served : standing::not_served);
    if (known.state == judged::damaged)
        log_.line_at(server_log::warning,
                     "image %s/%s.hex is damaged (%s at line %llu): not served until it is "
                     "replaced",
                     directory_.c_str(), serial_of(key).c_str(), judgement.damage.problem,
                     judgement.damage.line);
    answer_waiters(key, nullptr);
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
    std::string serial_number = serial_of(key);
    for (waiter& w : waiters) {
        image_answer answer = failure ? *failure : look_up(serial_number);
        if (answer.what == image_answer::kind::checking) {
            waiting_[key].push_back(std::move(w));
            queue_check(key);
            continue;
        }
        w.done(std::move(answer));
    }
}

void image_store::settle_later(serial_key key, std::chrono::milliseconds wait)
{
    settling_.emplace(steady::now() + wait, key);
    arm_settle_timer();
}

void image_store::arm_settle_timer()
{
    if (settling_.empty() || stopping_)
        return;
    steady::time_point due = settling_.begin()->first;
    if (settle_timer_at_ != steady::time_point{} && settle_timer_at_ <= due)
        return;  // armed for the same or an earlier time
    settle_timer_at_ = due;
    settle_timer_.expires_at(due);
    settle_timer_.async_wait([this](asio::error_code error) {
        if (error)
            return;
        settle_timer_at_ = {};
        steady::time_point now = steady::now();
        while (!settling_.empty() && settling_.begin()->first <= now) {
            serial_key key = settling_.begin()->second;
            settling_.erase(settling_.begin());
            queue_check(key);
        }
        arm_settle_timer();
    });
}

void image_store::scan_folder()
{
    scan_wanted_ = true;
    check_next();
}

void image_store::listed(const std::vector<serial_key>& keys, unsigned long entries)
{
    bool summing_up = summary_due_ && summary_entries_ == 0 && summary_left_ == 0;
    if (summing_up) {
        summary_entries_ = entries;
        for (serial_key key : keys) {
            verdict& known = verdicts_[key];
            if (!known.first_listed) {
                known.first_listed = true;
                ++summary_left_;
            }
        }
        summary_images_ = summary_left_;
    }
    for (serial_key key : keys)
        queue_check(key);
    if (summing_up && summary_left_ == 0)
        log_summary();
}

void image_store::counted_for_summary(verdict& known, bool served)
{
    if (!known.first_listed)
        return;
    known.first_listed = false;
    summary_served_ += served;
    if (--summary_left_ == 0)
        log_summary();
}

void image_store::count_standing(verdict& known, standing now)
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

void image_store::log_summary()
{
    if (!summary_due_)
        return;
    summary_due_ = false;
    image_folder_report report;
    report.files = summary_entries_;
    report.servable = summary_served_;
    // As --check-images counts them: names that can't be an image's are
    // ignored, not refused.
    report.refused.resize(summary_images_ - std::min(summary_images_, summary_served_));
    report.ignored.resize(summary_entries_ - std::min(summary_entries_, summary_images_));
    log_.line_at(report.refused.empty() ? server_log::notice : server_log::warning,
                 "images folder %s: %s%s", directory_.c_str(), summary_of(report).c_str(),
                 report.refused.empty() ? "" : " (--check-images lists them)");
}

// Without a watch (the system's limit of watches reached), changes are still
// noticed by the requests: each confirms its file's stamp.
void image_store::watch_folder()
{
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0 && inotify_add_watch(fd, directory_.c_str(), watched_events) < 0) {
        int error = errno;
        close(fd);
        fd = -1;
        errno = error;
    }
    if (fd < 0) {
        log_.line_at(server_log::warning,
                     "images folder %s: no watch on it (%s): an image added later is checked "
                     "when it is first asked for",
                     directory_.c_str(), strerror(errno));
        return;
    }
    asio::error_code error;
    watch_.assign(fd, error);
    if (error) {
        close(fd);
        return;
    }
    if (!watch_buffer_)
        watch_buffer_.reset(new char[watch_buffer_size]);
    read_watch();
}

void image_store::read_watch()
{
    watch_.async_read_some(asio::buffer(watch_buffer_.get(), watch_buffer_size),
                           [this](asio::error_code error, std::size_t got) {
                               if (error || stopping_)
                                   return;
                               take_watch_events(got);
                               read_watch();
                           });
}

void image_store::take_watch_events(std::size_t length)
{
    for (std::size_t at = 0; at + sizeof(inotify_event) <= length;) {
        inotify_event event;
        memcpy(&event, watch_buffer_.get() + at, sizeof event);
        const char* name = watch_buffer_.get() + at + sizeof event;
        at += sizeof event + event.len;
        if (event.mask & IN_Q_OVERFLOW) {
            scan_folder();  // events were lost: everything is looked at again
            continue;
        }
        serial_key key;
        if (event.len > 0 && is_image_name(name) && key_of(std::string(name, 8), key)) {
            // A file removed or replaced frees its space at once.
            if (image_ref* held = recent_slot(key))
                held->reset();
            queue_check(key);
        }
    }
}

void image_store::revisit_directory()
{
    struct stat now, held;
    bool same = folder_ && stat(directory_.c_str(), &now) == 0 && fstat(folder_->fd, &held) == 0 &&
                now.st_dev == held.st_dev && now.st_ino == held.st_ino;
    if (same)
        return;
    int fd = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && !folder_)
        return;
    if (fd < 0)
        log_.line_at(server_log::error, "images folder %s: %s; serving no images until it is back",
                     directory_.c_str(), strerror(errno));
    else
        log_.line_at(server_log::notice, "images folder %s replaced: serving from the new one",
                     directory_.c_str());
    summary_due_ = false;  // the start's line is for the start's folder
    open_folder(fd);
    std::vector<serial_key> waited_for;
    for (const auto& entry : waiting_)
        waited_for.push_back(entry.first);
    for (serial_key key : waited_for)
        answer_waiters(key, nullptr);
}
