#pragma once
// The images folder as the store follows it: held open (and shared with the
// checking thread, which lists it: listing_run.hpp), watched with inotify for each file created,
// written, renamed, changed or removed, and looked at again for the folder
// itself replaced or gone.
//
// When the watch's queue overflows, events are lost: the folder is listed
// again and every image in it queued for its check. Without a watch at all
// (the system's limit of watches reached), changes are still noticed by the
// requests: each confirms its file's stamp.
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "images/serial_key.hpp"

// The open images folder; it closes with the last of its holders.
struct image_folder {
    explicit image_folder(int fd) : fd(fd) {}
    ~image_folder();
    image_folder(const image_folder&) = delete;
    image_folder& operator=(const image_folder&) = delete;
    const int fd;
};
using folder_ref = std::shared_ptr<const image_folder>;

// What became of the folder's path since the folder held was opened.
struct folder_revisit {
    enum class change { none, replaced, gone } what = change::none;
    int fd = -1;    // the new folder, when replaced
    int error = 0;  // errno, when gone
};
// `held`: the folder open now, if any.
folder_revisit revisit_folder(const std::string& directory, const image_folder* held);

class folder_watch {
public:
    // `changed`: an image's name had an event; `lost`: events were lost.
    folder_watch(asio::io_context& io, std::size_t buffer_bytes,
                 std::function<void(serial_key)> changed, std::function<void()> lost);

    // Watches the folder at `directory` (instead of any before); false with
    // errno set when the system gives no watch.
    bool watch(const std::string& directory);
    void close();

private:
    void read_next();
    void take_events(std::size_t length);

    asio::posix::stream_descriptor watch_;
    std::vector<char> buffer_;
    std::function<void(serial_key)> changed_;
    std::function<void()> lost_;
    std::shared_ptr<bool> open_;  // cleared on close: a read under way comes back to nothing
};
