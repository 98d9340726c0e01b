#pragma once
// The images the server hands out, one file IMAGES/<serial number>.hex each.
//
// Each version of a file (device, inode, size, modification and change time)
// is copied once, by a worker thread that checks it on the way, into a
// private copy that nobody else can reach, and every request for that
// version is sent from that one copy (sendfile). Sending straight from the
// image file would not do: the socket refers to the file's pages until the
// client has read them, so a write after the send would still reach the
// client. Once a version is copied and checked its file no longer matters: a
// download in progress finishes with the version it started with, whatever
// happens to the file meanwhile; new requests see the file's new identity
// and get the new version once it is checked.
//
// The copy is an unnamed file that can never be linked, in $TMPDIR (else
// /var/tmp), or, where that can't be made, a memory file sealed once written.
//
// Every copy, cached or still being sent or being made, counts against
// --cache-size; a new version that doesn't fit once the unused copies are
// dropped is not copied, and its request is reset. Versions wait for the one
// checking thread in a bounded queue; a version nobody waits for any more is
// dropped from the queue (or its check stopped), and its descriptors closed.
//
// What can go wrong with a version, and what the client sees:
//   damaged   its bytes aren't intact Intel HEX: no image, logged once
//   trouble   the server couldn't copy or read it (space, descriptors, a
//             read error, the store full): the request is reset, nothing is
//             kept, and the next request tries again
//   changed   the file changed while it was copied: the same as trouble
//
// A write in progress when a version is first seen could leave a mix of old
// and new bytes that no later change of the file's times reveals, so a file
// changed less than a second ago is checked (and served) only once that
// second has passed.
//
// Only regular files with a single link are served, opened without blocking,
// never through a link that leads out of the images folder or across a
// mount (a bind mount included).
#include <asio.hpp>

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class server_log;

// The identity of one version of an image file.
struct file_stamp {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
};
file_stamp stamp_of(const struct stat& info);
bool operator==(const file_stamp& a, const file_stamp& b);

struct image_version {
    image_version(std::string serial_number, int source_fd, const file_stamp& stamp,
                  std::shared_ptr<std::atomic<long long>> counted_bytes);
    ~image_version();
    image_version(const image_version&) = delete;
    image_version& operator=(const image_version&) = delete;

    std::string serial_number;
    int source_fd;  // the image file, until its check has ended
    int fd = -1;    // its private copy, once checked intact
    file_stamp stamp;
    enum class status { settling, queued, checking, intact, damaged, trouble } state =
        status::settling;
    std::string trouble;  // when `trouble`: what went wrong
    // Called from the event loop when the check ends; `waiters` of them
    // still want the answer.
    std::vector<std::function<void()>> waiting;
    unsigned waiters = 0;
    std::atomic<bool> abandoned{false};  // nobody waits any more: the check stops
    std::shared_ptr<std::atomic<long long>> counted_bytes;  // the store's count
    long long counted = 0;  // what this version adds to it
};
using image_ref = std::shared_ptr<image_version>;

// What a look-up found.
struct image_answer {
    // none: answered like an unknown serial number (closed without a word);
    // failed: the server's own trouble, so the connection is reset and the
    // client sees a failed download instead of "no image".
    // checking: the version is new and being checked; wait with when_checked.
    enum class kind { image, none, failed, checking } what;
    image_ref image;     // when `image` or `checking`
    std::string reason;  // otherwise: what the log says
    std::string kind = "";  // the reason without its particulars, when they differ
};

// For the metrics.
struct image_store_figures {
    unsigned long long hits;            // look-ups answered by a version already open
    unsigned long long misses;          // look-ups that opened the file
    unsigned long long bytes_held;      // bytes of copies: cached, being sent or being made
    unsigned long long checks_waiting;  // versions queued for their check or being checked
};

class image_store {
public:
    // `directory_fd` is the open images folder; the store takes it over.
    image_store(asio::io_context& io, server_log& log, std::string directory, int directory_fd,
                long long max_image_size, long long cache_size);
    ~image_store();

    // Looks up the image for an 8-character serial number.
    image_answer find(const std::string& serial_number);
    // For an answer `checking`: calls `done` from the event loop once the
    // check has ended, unless stop_waiting was called first.
    void when_checked(const image_ref& image, std::function<void(image_answer)> done);
    // The waiter for `image` is gone; the last one to go drops the check.
    void stop_waiting(const image_ref& image);

    // Called once a second: notices the folder itself being replaced.
    void revisit_directory();
    // Stops the checking thread (a check under way stops at its next block);
    // lookups still waiting are dropped.
    void stop();

    // Bytes of copies counted now: cached, being sent or being made.
    long long counted_bytes() const { return *counted_bytes_; }
    image_store_figures figures() const
    {
        return {hits_, misses_, static_cast<unsigned long long>(counted_bytes()),
                queue_.size() + (checker_busy_ ? 1u : 0u)};
    }

private:
    struct cached {
        image_ref image;
        std::list<std::string>::iterator recency;
    };
    static image_answer answer_for(const image_ref& image);
    image_answer open_version(const std::string& serial_number, const std::string& name);
    bool make_room_for(long long size);
    void check_when_settled(const image_ref& image);
    void enqueue(const image_ref& image);
    void check_next();
    void checked(const image_ref& image, const struct check_outcome& outcome);
    void give_up(const image_ref& image, const std::string& why);
    void remember(const image_ref& image);
    void forget(const std::string& serial_number);
    void forget_version(const image_ref& image);

    asio::io_context& io_;
    server_log& log_;
    std::string directory_;
    int directory_fd_;
    long long max_image_size_;
    long long cache_size_;
    std::shared_ptr<std::atomic<long long>> counted_bytes_ =
        std::make_shared<std::atomic<long long>>(0);
    std::unordered_map<std::string, cached> cache_;
    std::list<std::string> recency_;  // most recently used first
    std::deque<image_ref> queue_;  // versions waiting for their check
    bool checker_busy_ = false;
    unsigned long long hits_ = 0, misses_ = 0;
    std::atomic<bool> stopping_{false};
    asio::thread_pool checker_{1};
};
