#include "image_store.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/hex_check.h"
#include "server_log.hpp"

namespace {

// Versions kept open at once; each costs a descriptor, its bytes live in the
// page cache.
constexpr std::size_t most_open_versions = 256;
// How long a file must have stayed unchanged before it is checked.
constexpr std::chrono::milliseconds settle_time{1000};

bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Opens a name in the images folder without blocking (a FIFO must not hold
// the event loop) and without any link resolving outside the folder.
int open_beneath(int directory_fd, const std::string& name)
{
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, directory_fd, name.c_str(), &how, sizeof how);
    if (fd < 0 && errno == ENOSYS)  // kernels before 5.6: no links at all
        fd = openat(directory_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY |
                                                     O_NOFOLLOW);
    return static_cast<int>(fd);
}

// A link out of the folder counts as no image; anything else is our trouble.
image_answer open_failure(int error)
{
    if (error == EXDEV || error == ELOOP)
        return {image_answer::kind::none, nullptr, "image a link leading out of the images folder"};
    return {image_answer::kind::failed, nullptr,
            std::string("image unreadable (") + strerror(error) + ")"};
}

// A file for the copy that nobody else can reach: unnamed, never to be
// linked, in the temporary folder (a disk's page cache sends with less work
// than shared memory), else a memory file sealed once written.
int open_private_copy()
{
    const char* directory = getenv("TMPDIR");
    if (!directory || !*directory)
        directory = "/var/tmp";
    int fd = open(directory, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    return memfd_create("vellor-image", MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

bool is_memory_file(int fd)
{
    return fcntl(fd, F_GET_SEALS) >= 0;
}

// Run on the checking thread: copies the file into a sealed memory file,
// feeding the same streaming check that vellor_update runs over what it
// downloads. Returns the copy's descriptor, or -1.
int copy_and_check(int source_fd, off_t size, hex_check_result& result)
{
    static thread_local char block[64 * 1024];
    int copy = open_private_copy();
    if (copy < 0) {
        result = {false, 0, "cannot be copied"};
        return -1;
    }
    hex_check check;
    start_hex_check(check);
    for (off_t offset = 0; offset < size;) {
        ssize_t got = pread(source_fd, block, sizeof block, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            result = {false, 0, got < 0 ? "cannot be read" : "shorter than its size"};
            close(copy);
            return -1;
        }
        feed_hex_check(check, block, static_cast<size_t>(got));
        for (ssize_t written = 0; written < got;) {
            ssize_t put = write(copy, block + written, static_cast<size_t>(got - written));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                result = {false, 0, "cannot be copied"};
                close(copy);
                return -1;
            }
            written += put;
        }
        offset += got;
    }
    result = finish_hex_check(check);
    if (!result.intact || (is_memory_file(copy) && fcntl(copy, F_ADD_SEALS,
                                                         F_SEAL_SHRINK | F_SEAL_GROW |
                                                             F_SEAL_WRITE | F_SEAL_SEAL) != 0)) {
        close(copy);
        return -1;
    }
    return copy;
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

image_version::~image_version()
{
    close(source_fd);
    if (fd >= 0)
        close(fd);
}

bool image_version::unchanged() const
{
    struct stat info;
    return fstat(source_fd, &info) == 0 && stamp_of(info) == stamp;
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
    checker_.stop();
    checker_.join();
}

image_answer image_store::find(const std::string& serial_number)
{
    auto done = [](image_answer answer) { return answer; };
    if (directory_fd_ < 0)
        return done({image_answer::kind::failed, nullptr, "images folder unreadable"});
    std::string name = serial_number + ".hex";
    struct stat info;
    if (fstatat(directory_fd_, name.c_str(), &info, 0) != 0) {
        forget(serial_number);
        if (errno == ENOENT || errno == ENOTDIR)
            return done({image_answer::kind::none, nullptr, "no image"});
        return done(open_failure(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        forget(serial_number);
        return done({image_answer::kind::none, nullptr, "image not a regular file"});
    }
    auto found = cache_.find(serial_number);
    image_ref image;
    if (found != cache_.end() && found->second.image->stamp == stamp_of(info)) {
        image = found->second.image;
        ++hits_;
        recency_.splice(recency_.begin(), recency_, found->second.recency);
    } else {
        ++misses_;
        image_answer opened = open_version(serial_number, name);
        if (!opened.image)
            return done(opened);
        image = opened.image;
    }
    return answer_for(image);
}

image_answer image_store::answer_for(const image_ref& image)
{
    switch (image->state) {
    case image_version::status::intact:
        return {image_answer::kind::image, image, ""};
    case image_version::status::checking:
        return {image_answer::kind::checking, image, ""};
    case image_version::status::changed:
        return {image_answer::kind::failed, nullptr, "image changed while it was checked"};
    default:
        return {image_answer::kind::none, nullptr, "damaged image"};
    }
}

void image_store::when_checked(const image_ref& image, std::function<void(image_answer)> done)
{
    image->waiting.push_back([image, done = std::move(done)] { done(answer_for(image)); });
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
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        forget(serial_number);
        return {image_answer::kind::none, nullptr, "image not a regular file"};
    }
    if (info.st_size > max_image_size_) {
        close(fd);
        forget(serial_number);
        return {image_answer::kind::none, nullptr,
                "image of " + std::to_string(info.st_size) + " bytes, above --max-image-size",
                "image above --max-image-size"};
    }
    auto image = std::make_shared<image_version>(fd, stamp_of(info));
    remember(serial_number, image);
    ++checks_waiting_;
    check_when_settled(serial_number, image);
    return {image_answer::kind::image, image, ""};
}

void image_store::check_when_settled(const std::string& serial_number, const image_ref& image)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    auto since_change = std::chrono::seconds(now.tv_sec - image->stamp.changed.tv_sec) +
                        std::chrono::nanoseconds(now.tv_nsec - image->stamp.changed.tv_nsec);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(settle_time - since_change);
    if (wait <= std::chrono::milliseconds(0))
        return start_check(serial_number, image);
    auto timer = std::make_shared<asio::steady_timer>(io_, std::min<std::chrono::milliseconds>(
                                                               wait, settle_time));
    timer->async_wait([this, serial_number, image, timer](asio::error_code error) {
        if (!error)
            start_check(serial_number, image);
    });
}

void image_store::start_check(const std::string& serial_number, const image_ref& image)
{
    asio::post(checker_, [this, serial_number, image] {
        hex_check_result result;
        int copy = copy_and_check(image->source_fd, image->stamp.size, result);
        bool unchanged = image->unchanged();
        asio::post(io_, [this, serial_number, image, result, unchanged, copy] {
            --checks_waiting_;
            if (!unchanged) {
                if (copy >= 0)
                    close(copy);
                image->state = image_version::status::changed;
                forget(serial_number);
            } else if (result.intact) {
                image->fd = copy;
                image->state = image_version::status::intact;
            } else {
                image->state = image_version::status::damaged;
                log_.line_at(server_log::warning, "image %s/%s.hex is damaged (%s at line %llu): not served until it is "
                          "replaced",
                          directory_.c_str(), serial_number.c_str(), result.problem, result.line);
            }
            std::vector<std::function<void()>> waiting;
            waiting.swap(image->waiting);
            for (auto& resume : waiting)
                resume();
        });
    });
}

void image_store::remember(const std::string& serial_number, const image_ref& image)
{
    forget(serial_number);
    // Versions being sent stay with their connections; only the store lets go.
    while (!recency_.empty() && (cache_.size() >= most_open_versions ||
                                 cached_bytes_ + image->stamp.size > cache_size_))
        forget(std::string(recency_.back()));
    recency_.push_front(serial_number);
    cache_[serial_number] = {image, recency_.begin()};
    cached_bytes_ += image->stamp.size;
}

void image_store::forget(const std::string& serial_number)
{
    auto found = cache_.find(serial_number);
    if (found == cache_.end())
        return;
    cached_bytes_ -= found->second.image->stamp.size;
    recency_.erase(found->second.recency);
    cache_.erase(found);
}

void image_store::revisit_directory()
{
    struct stat now, held;
    bool same = directory_fd_ >= 0 && stat(directory_.c_str(), &now) == 0 &&
                fstat(directory_fd_, &held) == 0 && now.st_dev == held.st_dev &&
                now.st_ino == held.st_ino;
    if (same)
        return;
    int fd = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && directory_fd_ < 0)
        return;
    if (fd < 0)
        log_.line("images folder %s: %s; serving no images until it is back", directory_.c_str(),
                  strerror(errno));
    else
        log_.line("images folder %s replaced: serving from the new one", directory_.c_str());
    if (directory_fd_ >= 0)
        close(directory_fd_);
    directory_fd_ = fd;
    cache_.clear();
    recency_.clear();
    cached_bytes_ = 0;
}
