/*
 * Caches image versions, each a checked private copy of one serial number's file, so downloads
 * send bytes that later writes to the folder cannot change. find matches files by their stat
 * stamp; on a miss, open_version opens the file, counts its size against the cache budget, and
 * waits until it has settled before queuing it. One check at a time runs on checker_, and its
 * outcome is posted back to io_, where checked or give_up sets the state and resumes waiters.
 * Versions are shared pointers, so an evicted one lives on with its downloads and stays counted
 * until its destructor runs.
 */
#include "image_store.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "image/hex_check.h"
#include "image_file_rules.hpp"
#include "server_log.hpp"

namespace {

// Versions kept at once; each costs a descriptor, its bytes live in the
// page cache.
constexpr std::size_t most_open_versions = 256;
// Versions waiting for the checking thread; beyond them, requests for new
// versions are reset.
constexpr std::size_t most_queued_checks = 32;
// How long a file must have stayed unchanged before it is checked.
constexpr std::chrono::milliseconds settle_time{1000};

bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A link out of the folder counts as no image; anything else is our trouble.
image_answer open_failure(int error)
{
    // EXDEV and ELOOP come from open_beneath refusing a way out of the folder, so they are
    // answered as no image rather than as a server failure.
    if (error == EXDEV || error == ELOOP)
        return {image_answer::kind::none, nullptr,
                "image a link leading out of the images folder or onto another mount"};
    return {image_answer::kind::failed, nullptr,
            std::string("image unreadable (") + strerror(error) + ")", "image unreadable"};
}

struct private_copy {
    int fd;
    bool sealable;  // a memory file, sealed once written
};

// A file for the copy that nobody else can reach: unnamed, never to be
// linked, in the temporary folder (a disk's page cache sends with less work
// than shared memory), else a memory file. Which of the two it is, is known
// from how it was made: an unnamed file on a tmpfs answers F_GET_SEALS too.
private_copy open_private_copy()
{
    const char* directory = getenv("TMPDIR");
    if (!directory || !*directory)
        directory = "/var/tmp";
    // O_TMPFILE makes an unnamed file, and O_EXCL keeps it from ever being linked into the file
    // tree. Where this open fails, a memory file is used instead.
    int fd = open(directory, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        return {fd, false};
    // Sealing is allowed so the finished copy can be made unchangeable. On failure fd is -1, which
    // copy_and_check reports as trouble.
    return {memfd_create("vellor-image", MFD_CLOEXEC | MFD_ALLOW_SEALING), true};
}

}  // namespace

// What the checking thread found.
struct check_outcome {
    image_version::status state;  // intact, damaged or trouble
    int copy = -1;                // when intact
    hex_check_result damage{};    // when damaged
    std::string trouble;          // when trouble
};

namespace {

// An error of 0 adds no errno text.
check_outcome trouble(const char* what, int error)
{
    check_outcome outcome{image_version::status::trouble, -1, {}, ""};
    outcome.trouble = what;
    if (error)
        outcome.trouble += std::string(" (") + strerror(error) + ")";
    return outcome;
}

bool write_all(int fd, const char* data, std::size_t length)
{
    while (length > 0) {
        // Loops over short writes and retries on EINTR. A write of 0 bytes counts as failure, so
        // the loop cannot spin.
        ssize_t put = write(fd, data, length);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        data += put;
        length -= static_cast<std::size_t>(put);
    }
    return true;
}

// Run on the checking thread: copies the file into its private copy,
// feeding the same streaming check that vellor_update runs over what it
// downloads, and stops at the first damage or when told to.
check_outcome copy_and_check(const image_version& image, const std::atomic<bool>& stopping)
{
    static thread_local char block[64 * 1024];
    private_copy copy = open_private_copy();
    if (copy.fd < 0)
        return trouble("cannot make its copy", errno);
    hex_check check;
    start_hex_check(check);
    check_outcome outcome{image_version::status::intact, -1, {}, ""};
    // The loop ends at the stamped size, or as soon as the streaming check has found damage, so a
    // damaged file is not copied past the block where the damage was found.
    for (off_t offset = 0; offset < image.stamp.size && check.result.intact;) {
        // This is tested once per 64 KiB block, so a dropped or stopping check ends within one
        // read.
        if (image.abandoned || stopping) {
            outcome = trouble("its check was dropped", 0);
            break;
        }
        ssize_t got = pread(image.source_fd, block, sizeof block, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            outcome = got < 0 ? trouble("cannot be read", errno)
                              : trouble("changed while it was copied (it got shorter)", 0);
            break;
        }
        feed_hex_check(check, block, static_cast<std::size_t>(got));
        if (!write_all(copy.fd, block, static_cast<std::size_t>(got))) {
            outcome = trouble("cannot be copied", errno);
            break;
        }
        offset += got;
    }
    // A write during the copy could have left a mix that looks damaged.
    struct stat info;
    // The source is stat'ed again after copying. If any stamp field moved, the copy may mix old
    // and new bytes and is not trusted.
    if (outcome.state == image_version::status::intact &&
        (fstat(image.source_fd, &info) != 0 || !(stamp_of(info) == image.stamp)))
        outcome = trouble("changed while it was copied", 0);
    if (outcome.state == image_version::status::intact) {
        // When the loop stopped on damage, check.result already holds the verdict. Only a clean
        // full pass still needs finish_hex_check to judge the end of the file.
        hex_check_result verdict = check.result.intact ? finish_hex_check(check) : check.result;
        if (!verdict.intact) {
            outcome.state = image_version::status::damaged;
            outcome.damage = verdict;
        } else if (copy.sealable && fcntl(copy.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW |
                                                                    F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
            outcome = trouble("cannot seal its copy", errno);
        }
    }
    // Ownership of the copy's descriptor passes to the outcome only when the image is intact;
    // every other path closes it here.
    if (outcome.state == image_version::status::intact)
        outcome.copy = copy.fd;
    else
        close(copy.fd);
    return outcome;
}

}  // namespace

file_stamp stamp_of(const struct stat& info)
{
    return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

// A rename over the file gives a new inode, and a write in place moves the times, so either makes
// a cached version stale.
bool operator==(const file_stamp& a, const file_stamp& b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

image_version::image_version(std::string serial_number, int source_fd, const file_stamp& stamp,
                             std::shared_ptr<std::atomic<long long>> counted_bytes)
    : serial_number(std::move(serial_number)), source_fd(source_fd), stamp(stamp),
      counted_bytes(std::move(counted_bytes))
{
}

// counted_bytes is shared with the store, so the count is still lowered when the last holder is a
// download that outlived the version's eviction.
image_version::~image_version()
{
    *counted_bytes -= counted;
    if (source_fd >= 0)
        close(source_fd);
    if (fd >= 0)
        close(fd);
}

image_store::image_store(asio::io_context& io, server_log& log, std::string directory,
                         int directory_fd, long long max_image_size, long long cache_size)
    : io_(io), log_(log), directory_(std::move(directory)), directory_fd_(directory_fd),
      max_image_size_(max_image_size), cache_size_(cache_size)
{
}

image_store::~image_store()
{
    stop();
    if (directory_fd_ >= 0)
        close(directory_fd_);
}

void image_store::stop()
{
    // stopping_ is read by copy_and_check between blocks, so a check in progress ends soon and
    // join does not wait out a whole copy.
    stopping_ = true;
    checker_.stop();
    checker_.join();
}

image_answer image_store::find(const std::string& serial_number)
{
    if (directory_fd_ < 0)
        return {image_answer::kind::failed, nullptr, "images folder unreadable"};
    std::string name = serial_number + ".hex";
    struct stat info;
    // fstatat with flags of 0 follows links. Whether a link is allowed is decided only when
    // open_version opens the file.
    if (fstatat(directory_fd_, name.c_str(), &info, 0) != 0) {
        // A missing or unusable file drops any cached version, so a later file under that name
        // starts with a fresh check.
        forget(serial_number);
        if (errno == ENOENT || errno == ENOTDIR)
            return {image_answer::kind::none, nullptr, "no image"};
        return open_failure(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        forget(serial_number);
        return {image_answer::kind::none, nullptr, "image not a regular file"};
    }
    auto found = cache_.find(serial_number);
    // A hit needs an unchanged stamp. The hit moves the entry to the front of recency_, whose back
    // is evicted first.
    if (found != cache_.end() && found->second.image->stamp == stamp_of(info)) {
        ++hits_;
        recency_.splice(recency_.begin(), recency_, found->second.recency);
        return answer_for(found->second.image);
    }
    ++misses_;
    image_answer opened = open_version(serial_number, name);
    return opened.image ? answer_for(opened.image) : opened;
}

image_answer image_store::answer_for(const image_ref& image)
{
    // Any state other than the three decided ones means the version is still settling or being
    // checked, so it is handed out for when_checked.
    switch (image->state) {
    case image_version::status::intact:
        return {image_answer::kind::image, image, ""};
    case image_version::status::damaged:
        return {image_answer::kind::none, nullptr, "damaged image"};
    case image_version::status::trouble:
        return {image_answer::kind::failed, nullptr, "image " + image->trouble, "image trouble"};
    default:
        return {image_answer::kind::checking, image, ""};
    }
}

void image_store::when_checked(const image_ref& image, std::function<void(image_answer)> done)
{
    // waiters counts the callers that may later call stop_waiting; checked and give_up reset it
    // after running the callbacks.
    ++image->waiters;
    image->waiting.push_back([image, done = std::move(done)] { done(answer_for(image)); });
}

void image_store::stop_waiting(const image_ref& image)
{
    // Only the last waiter to leave acts, and a version that is already decided is left as it is.
    if (image->waiters == 0 || --image->waiters != 0)
        return;
    if (image->state == image_version::status::intact ||
        image->state == image_version::status::damaged ||
        image->state == image_version::status::trouble)
        return;
    // Nobody wants it any more: no check, no descriptors, nothing counted.
    image->abandoned = true;
    image->waiting.clear();
    // A version already on the checking thread is not in queue_. abandoned makes copy_and_check
    // drop it, and checked then closes its copy.
    queue_.erase(std::remove(queue_.begin(), queue_.end(), image), queue_.end());
    forget_version(image);
    *counted_bytes_ -= image->counted;
    image->counted = 0;
}

image_answer image_store::open_version(const std::string& serial_number, const std::string& name)
{
    int fd = open_beneath(directory_fd_, name);
    if (fd < 0) {
        int error = errno;
        forget(serial_number);
        if (error == ENOENT)
            return {image_answer::kind::none, nullptr, "no image"};
        return open_failure(error);
    }
    // Every refusal closes the descriptor and drops any cached version of this serial number.
    auto refuse = [&](decltype(image_answer::what) kind, std::string why, std::string summary = "") {
        close(fd);
        forget(serial_number);
        return image_answer{kind, nullptr, std::move(why), std::move(summary)};
    };
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return refuse(image_answer::kind::none, "image not a regular file");
    // A hard link may be the only way into a file kept outside the folder.
    if (info.st_nlink != 1)
        return refuse(image_answer::kind::none,
                      "image has " + std::to_string(info.st_nlink) + " hard links",
                      "image has hard links");
    if (!on_folder_mount(directory_fd_, fd))
        return refuse(image_answer::kind::none,
                      "image a link leading out of the images folder or onto another mount");
    if (info.st_size > max_image_size_)
        return refuse(image_answer::kind::none,
                      "image of " + std::to_string(info.st_size) + " bytes, above --max-image-size",
                      "image above --max-image-size");
    // A file within --max-image-size but larger than the whole cache budget can never be copied,
    // so it is a server failure rather than a missing image.
    if (info.st_size > cache_size_)
        return refuse(image_answer::kind::failed,
                      "image of " + std::to_string(info.st_size) + " bytes, above --cache-size",
                      "image above --cache-size");
    forget(serial_number);  // the old version stays with the downloads that hold it
    if (!make_room_for(info.st_size))
        return refuse(image_answer::kind::failed,
                      "no room for its copy: " + std::to_string(counted_bytes()) +
                          " bytes of copies in use, --cache-size " + std::to_string(cache_size_),
                      "no room for an image's copy");
    auto image = std::make_shared<image_version>(serial_number, fd, stamp_of(info), counted_bytes_);
    // Bytes are counted from acceptance, before the check, so versions that are waiting or being
    // checked cannot together exceed --cache-size.
    image->counted = info.st_size;
    *counted_bytes_ += image->counted;
    remember(image);
    check_when_settled(image);
    return {image_answer::kind::checking, image, ""};
}

// Drops the least recently used copies that nothing is sending or making,
// until `size` more bytes fit.
bool image_store::make_room_for(long long size)
{
    auto full = [&] {
        return counted_bytes() + size > cache_size_ || cache_.size() >= most_open_versions;
    };
    // Walks back from the least recently used end. Only versions held by the cache alone
    // (use_count 1) and already decided intact or damaged are dropped. Example: with --cache-size
    // 100 MB, 90 MB counted and a 20 MB file, versions are dropped until at most 80 MB is counted,
    // or the walk reaches the front and false is returned.
    for (auto at = recency_.end(); full() && at != recency_.begin();) {
        auto here = std::prev(at);
        const image_ref& image = cache_.at(*here).image;
        bool unused = image.use_count() == 1 && (image->state == image_version::status::intact ||
                                                 image->state == image_version::status::damaged);
        if (unused)
            forget(std::string(*here));  // `at` stays valid: it is the entry after
        else
            at = here;
    }
    return !full();
}

void image_store::check_when_settled(const image_ref& image)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Time since the file's last status change, measured on the wall clock because ctime is a
    // wall-clock time. A change 300 ms ago gives a wait of 700 ms; a change 2 s ago gives a
    // negative wait and an immediate enqueue.
    auto since_change = std::chrono::seconds(now.tv_sec - image->stamp.changed.tv_sec) +
                        std::chrono::nanoseconds(now.tv_nsec - image->stamp.changed.tv_nsec);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(settle_time - since_change);
    if (wait <= std::chrono::milliseconds(0))
        return enqueue(image);
    auto timer = std::make_shared<asio::steady_timer>(
        io_, std::min<std::chrono::milliseconds>(wait, settle_time));
    std::weak_ptr<image_version> settling = image;
    // The handler holds the timer, so the timer lives until it fires. It holds only a weak pointer
    // to the version, so a version dropped in the meantime is neither kept alive nor checked.
    timer->async_wait([this, settling, timer](asio::error_code error) {
        image_ref image = settling.lock();
        if (!error && image && !image->abandoned)
            enqueue(image);
    });
}

void image_store::enqueue(const image_ref& image)
{
    // Beyond most_queued_checks the version is given up at once, which resets its waiters.
    if (queue_.size() >= most_queued_checks)
        return give_up(image, "waits behind too many images for its check");
    image->state = image_version::status::queued;
    queue_.push_back(image);
    check_next();
}

void image_store::check_next()
{
    // Runs only on io_, so checker_busy_ and queue_ are touched from one thread; at most one check
    // is in flight.
    if (checker_busy_ || stopping_ || queue_.empty())
        return;
    image_ref image = std::move(queue_.front());
    queue_.pop_front();
    checker_busy_ = true;
    image->state = image_version::status::checking;
    asio::post(checker_, [this, image] {
        check_outcome outcome = copy_and_check(*image, stopping_);
        // The outcome is posted back to io_, where all version state is changed, and the next
        // queued check starts from there.
        asio::post(io_, [this, image, outcome] {
            checker_busy_ = false;
            checked(image, outcome);
            check_next();
        });
    });
}

void image_store::checked(const image_ref& image, const check_outcome& outcome)
{
    // source_fd is closed for every outcome, including an abandoned version.
    close(image->source_fd);  // a checked version needs its file no more
    image->source_fd = -1;
    // stop_waiting has already uncounted and forgotten an abandoned version, so only its copy
    // needs closing.
    if (image->abandoned) {
        if (outcome.copy >= 0)
            close(outcome.copy);
        return;
    }
    if (outcome.state == image_version::status::trouble)
        return give_up(image, outcome.trouble);
    if (outcome.state == image_version::status::intact) {
        image->fd = outcome.copy;
        image->state = image_version::status::intact;
    } else {
        // A damaged version keeps no copy, so its bytes are uncounted. It stays cached, so
        // requests get "damaged image" without a new check until the file's stamp changes.
        image->state = image_version::status::damaged;
        *counted_bytes_ -= image->counted;
        image->counted = 0;
        log_.line_at(server_log::warning,
                     "image %s/%s.hex is damaged (%s at line %llu): not served until it is "
                     "replaced",
                     directory_.c_str(), image->serial_number.c_str(), outcome.damage.problem,
                     outcome.damage.line);
    }
    // Callbacks run from a swapped-out vector, so a callback that registers a new wait on this
    // version cannot disturb the loop.
    std::vector<std::function<void()>> waiting;
    waiting.swap(image->waiting);
    image->waiters = 0;
    for (auto& resume : waiting)
        resume();
}

// The server's own trouble: the requests waiting for this version are
// reset, nothing of it is kept, and the next request tries again.
void image_store::give_up(const image_ref& image, const std::string& why)
{
    image->state = image_version::status::trouble;
    image->trouble = why;
    *counted_bytes_ -= image->counted;
    image->counted = 0;
    // The version is removed from the cache only if it is still the cached one, so the next
    // request opens the file anew.
    forget_version(image);
    log_.line_at(server_log::error,
                 "image %s/%s.hex %s: its requests are reset, the next one tries again",
                 directory_.c_str(), image->serial_number.c_str(), why.c_str());
    std::vector<std::function<void()>> waiting;
    waiting.swap(image->waiting);
    image->waiters = 0;
    for (auto& resume : waiting)
        resume();
}

void image_store::remember(const image_ref& image)
{
    // Any older entry for the same serial number is dropped first, so each serial number has one
    // cache entry and one place in recency_.
    forget(image->serial_number);
    recency_.push_front(image->serial_number);
    cache_[image->serial_number] = {image, recency_.begin()};
}

void image_store::forget(const std::string& serial_number)
{
    auto found = cache_.find(serial_number);
    if (found == cache_.end())
        return;
    recency_.erase(found->second.recency);
    cache_.erase(found);
}

void image_store::forget_version(const image_ref& image)
{
    auto found = cache_.find(image->serial_number);
    // A newer version cached under the same serial number is left alone.
    if (found != cache_.end() && found->second.image == image)
        forget(image->serial_number);
}

void image_store::revisit_directory()
{
    struct stat now, held;
    // The folder is reopened only when its path now names a different directory (device or inode
    // differ) or no descriptor is held.
    bool same = directory_fd_ >= 0 && stat(directory_.c_str(), &now) == 0 &&
                fstat(directory_fd_, &held) == 0 && now.st_dev == held.st_dev &&
                now.st_ino == held.st_ino;
    if (same)
        return;
    int fd = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // If the folder is still missing and none is held, there is nothing to change or log.
    if (fd < 0 && directory_fd_ < 0)
        return;
    if (fd < 0)
        log_.line_at(server_log::error, "images folder %s: %s; serving no images until it is back",
                     directory_.c_str(), strerror(errno));
    else
        log_.line_at(server_log::notice, "images folder %s replaced: serving from the new one",
                     directory_.c_str());
    if (directory_fd_ >= 0)
        close(directory_fd_);
    // With an fd of -1, find answers every request as a failure until a later call finds the
    // folder again.
    directory_fd_ = fd;
    // Cached versions belong to the old folder; downloads that hold them keep them through their
    // shared pointers.
    cache_.clear();
    recency_.clear();
}
