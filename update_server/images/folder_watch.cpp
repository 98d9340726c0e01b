/*
 * Holds the images folder open, tells when its path now names another directory or none, and
 * follows it with inotify. watch starts an inotify instance on the path and hands it to an asio
 * stream descriptor. read_next keeps one asynchronous read pending, and take_events walks each
 * batch, reporting a queue overflow through `lost` and an image-named entry through `changed`. A
 * shared flag made for each watch and cleared by close lets a read that completes afterwards do
 * nothing.
 */
#include "images/folder_watch.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "images/image_folder_check.hpp"

namespace {

// IN_ONLYDIR makes the watch fail unless the path is a directory.
constexpr std::uint32_t watched_events = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                         IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR;

bool image_key_of(const char* name, serial_key& key)
{
    // Only image names are reported, keyed by their first eight characters.
    return is_image_name(name) && serial_key_of(std::string(name, 8), key);
}

}  // namespace

image_folder::~image_folder()
{
    if (fd >= 0)
        ::close(fd);
}

folder_revisit revisit_folder(const std::string& directory, const image_folder* held)
{
    struct stat now, open_one;
    // The folder counts as the same only when its path and the held descriptor name the same
    // device and inode; any failing stat counts as a change.
    bool same = held && stat(directory.c_str(), &now) == 0 && fstat(held->fd, &open_one) == 0 &&
                now.st_dev == open_one.st_dev && now.st_ino == open_one.st_ino;
    folder_revisit revisit;
    if (same)
        return revisit;
    // The descriptor opened is returned raw in the result, and nothing here closes it.
    revisit.fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (revisit.fd >= 0)
        revisit.what = folder_revisit::change::replaced;
    else if (held)
        revisit = {folder_revisit::change::gone, -1, errno};
    return revisit;  // gone before, gone still: no change
}

folder_watch::folder_watch(asio::io_context& io, std::size_t buffer_bytes,
                           std::function<void(serial_key)> changed, std::function<void()> lost)
    : watch_(io), buffer_(buffer_bytes), changed_(std::move(changed)), lost_(std::move(lost))
{
}

bool folder_watch::watch(const std::string& directory)
{
    // Any earlier watch is closed first, so its pending read finds its flag cleared.
    close();
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return false;
    if (inotify_add_watch(fd, directory.c_str(), watched_events) < 0) {
        int error = errno;
        ::close(fd);
        // errno is restored after close, which may overwrite it, so that the caller sees why the
        // watch failed.
        errno = error;
        return false;
    }
    asio::error_code error;
    watch_.assign(fd, error);
    if (error) {
        ::close(fd);
        errno = error.value();
        return false;
    }
    // Each watch gets a fresh flag, so a read still pending from an earlier watch holds the old,
    // cleared one.
    open_ = std::make_shared<bool>(true);
    read_next();
    return true;
}

void folder_watch::close()
{
    if (open_)
        *open_ = false;
    open_.reset();
    asio::error_code ignored;
    watch_.close(ignored);
}

void folder_watch::read_next()
{
    watch_.async_read_some(asio::buffer(buffer_),
                           [this, open = open_](asio::error_code error, std::size_t got) {
                               // An error, including the cancellation from close, or a cleared
                               // flag ends the chain of reads.
                               if (error || !*open)
                                   return;
                               take_events(got);
                               // A callback may have closed the watch, so the flag is checked
                               // again before another read starts.
                               if (*open)
                                   read_next();
                           });
}

void folder_watch::take_events(std::size_t length)
{
    // Each record is a fixed header followed by `len` name bytes; the loop stops when too few
    // bytes remain for a header, and the header is copied out because the buffer need not be
    // aligned for it.
    for (std::size_t at = 0; at + sizeof(inotify_event) <= length;) {
        inotify_event event;
        memcpy(&event, buffer_.data() + at, sizeof event);
        const char* name = buffer_.data() + at + sizeof event;
        at += sizeof event + event.len;
        serial_key key;
        if (event.mask & IN_Q_OVERFLOW)
            lost_();
        else if (event.len > 0 && image_key_of(name, key))
            changed_(key);
    }
}
