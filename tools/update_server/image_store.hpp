#pragma once
// The images the server hands out, one file IMAGES/<serial number>.hex each.
//
// Each version of a file (device, inode, size, modification and change time)
// is copied once, by a worker thread that checks it on the way, into a
// private file that nobody else can reach (unnamed and never to be linked,
// in $TMPDIR or /var/tmp; failing that, a memory file sealed once written);
// its bytes go from there to the sockets without further copies (sendfile).
// Sending straight from the image file would not do: the socket refers to
// the file's pages until the client has read them, so a write after the send
// would still reach the client. A version is served only when its copy is
// intact Intel HEX and the file did not change while it was copied; the
// event loop never reads a file. The
// copies are kept up to --cache-size bytes, least recently used dropped first. Only regular files are served, opened without
// blocking and never through a link that leads out of the images folder.
//
// A write in progress when a version is first seen could leave a mix of old
// and new bytes that no later change of the file's times reveals, so a file
// changed less than a second ago is checked (and served) only once that
// second has passed.
#include <asio.hpp>

#include <sys/stat.h>

#include <cstdint>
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
    image_version(int source_fd, const file_stamp& stamp) : source_fd(source_fd), stamp(stamp) {}
    ~image_version();
    image_version(const image_version&) = delete;
    image_version& operator=(const image_version&) = delete;

    // Whether the file is still this version: false once it was written to,
    // truncated or had its times changed since it was checked.
    bool unchanged() const;

    int source_fd;  // the image file
    int fd = -1;    // its sealed copy, once checked intact
    file_stamp stamp;
    enum class status { checking, intact, damaged, changed } state = status::checking;
    std::vector<std::function<void()>> waiting;  // called when the check ends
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
    unsigned long long bytes_held;      // bytes of the versions kept
    unsigned long long checks_waiting;  // versions not checked yet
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
    // check has ended.
    void when_checked(const image_ref& image, std::function<void(image_answer)> done);

    // Called once a second: notices the folder itself being replaced.
    void revisit_directory();
    // Stops the checking thread; lookups still waiting are dropped.
    void stop();
    image_store_figures figures() const
    {
        return {hits_, misses_, static_cast<unsigned long long>(cached_bytes_), checks_waiting_};
    }

private:
    struct cached {
        image_ref image;
        std::list<std::string>::iterator recency;
    };
    static image_answer answer_for(const image_ref& image);
    image_answer open_version(const std::string& serial_number, const std::string& name);
    void check_when_settled(const std::string& serial_number, const image_ref& image);
    void start_check(const std::string& serial_number, const image_ref& image);
    void remember(const std::string& serial_number, const image_ref& image);
    void forget(const std::string& serial_number);

    asio::io_context& io_;
    server_log& log_;
    std::string directory_;
    int directory_fd_;
    long long max_image_size_;
    long long cache_size_;
    long long cached_bytes_ = 0;
    unsigned long long hits_ = 0, misses_ = 0, checks_waiting_ = 0;
    asio::thread_pool checker_{1};
    std::unordered_map<std::string, cached> cache_;
    std::list<std::string> recency_;  // most recently used first
};
