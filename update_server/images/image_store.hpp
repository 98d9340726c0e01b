#pragma once
// The images the server hands out, one file IMAGES/<serial number>.hex each.
//
// Each version of a file (device, inode, size, modification and change time)
// is judged once, when it appears: at start the folder is listed and every
// image queued for its check, and a watch on the folder (inotify) queues each
// file that is created, written, renamed, changed or removed. One checking
// thread reads each queued file through the same streaming check that
// vellor_update runs over what it downloads, and the verdict (intact or
// damaged) is remembered by the version's identity in a map of about 90
// bytes an image; no descriptor is held for an image that nobody downloads.
//
// A request opens the file by the serving rules (below), confirms with fstat
// that it is the version judged, and sends it with sendfile straight from
// the file (or, served a moment ago, from the few versions held open). A
// version not judged yet (new, just changed, or its watch event still on
// its way) is checked first, before the folder's queue, and the request
// waits for it; however many wait, none is turned away for it, and a
// waiter that goes away costs the others nothing. A request for a version
// judged damaged is answered like an unknown serial number.
//
// The open descriptor keeps the version a download began with: a rename over
// the file, a chmod or an unlink leave it whole. A write into the file in
// place is another matter. Every write sets the file's modification time to
// now, and the version was judged at least a second after its last change,
// so the size and modification time, taken with fstat on the open file, show
// any write since. (Not its change time: a rename, chmod or unlink changes
// that as well.) They are confirmed once the whole file has been handed over
// and the socket's send queue has drained (TCP_INFO: the client has
// acknowledged every byte), and only then is the connection closed in order;
// a changed file (or one that ended early) ends it with a reset, which the
// client takes for a failed download, never for a whole one. The wait for
// the acknowledgement matters: until then the socket refers to the file's
// pages, so a write made after the last sendfile could still reach the
// client in a retransmission.
//
// What remains, and why images are replaced by rename, never by writing into
// them: a writer that puts the modification time back after writing in place
// (cp -p or rsync --inplace over the file, to a source of the same time to
// the nanosecond) during a download goes unnoticed by that download; and a
// client on this same machine (loopback, a container's veth) whose kernel
// has acknowledged bytes its program has not read yet shares those pages
// until it reads them, so a write just after the close could still reach
// it. A remote client's kernel holds its own copy of what it acknowledged.
// The next request, in every case, gets the new version, checked: its
// change time differs from the version judged.
//
// What can go wrong with a version, and what the client sees:
//   damaged   its bytes aren't intact Intel HEX: no image, logged once
//   trouble   the server couldn't open or read it (descriptors, a read
//             error): the requests waiting for it are reset, and the next
//             request tries again
//   changed   the file changed while it was checked or sent: checked again
//             once settled; a download under way is reset
//
// A write in progress when a version is first seen could leave a mix of old
// and new bytes that no later change of the file's times reveals, so a file
// changed less than a second ago is checked (and served) only once that
// second has passed.
//
// Only regular files with a single link are served, opened without blocking,
// never through a link that leads out of the images folder or across a
// mount (a bind mount included): image_file_rules.hpp, shared with
// --check-images. Once every file of the start's listing is judged, the
// server logs what --check-images would say of the folder, in one line.
#include <asio.hpp>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class server_log;
struct image_file_judgement;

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

// One request's hold on a version: the image file open, its stamp confirmed
// to be the version judged intact. (While its check is under way, only the
// serial number: fd is -1.)
struct image_version {
    image_version(std::string serial_number, int fd, const file_stamp& stamp);
    ~image_version();
    image_version(const image_version&) = delete;
    image_version& operator=(const image_version&) = delete;

    std::string serial_number;
    int fd;
    file_stamp stamp;
};
using image_ref = std::shared_ptr<image_version>;

// Whether the open file still holds the bytes judged: its size and
// modification time (fstat on its descriptor).
bool still_the_version(const image_version& image);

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
    unsigned long long hits;            // look-ups answered by a verdict already made
    unsigned long long misses;          // look-ups that waited for a check
    unsigned long long verdicts;        // versions judged and remembered
    unsigned long long checks_waiting;  // images queued for their check or being checked
    unsigned long long served;          // image files judged intact
    unsigned long long not_served;      // image files judged damaged or refused by the rules
};

class image_store {
public:
    // `directory_fd` is the open images folder; the store takes it over.
    image_store(asio::io_context& io, server_log& log, std::string directory, int directory_fd,
                long long max_image_size);
    ~image_store();

    // Looks up the image for an 8-character serial number.
    image_answer find(const std::string& serial_number);
    // For an answer `checking`: calls `done` from the event loop with the
    // answer once the version is judged (or the server failed to judge it),
    // unless stop_waiting was called first.
    void when_checked(const image_ref& image, std::function<void(image_answer)> done);
    // The waiter holding `image` is gone.
    void stop_waiting(const image_ref& image);

    // Called once a second: notices the folder itself being replaced.
    void revisit_directory();
    // Stops the checking thread (a check under way stops at its next block).
    void stop();

    image_store_figures figures() const
    {
        return {hits_,   misses_, verdicts_.size(), queued_ + (checker_busy_ ? 1u : 0u),
                served_, not_served_};
    }

private:
    // The serial number's eight digits as a number.
    using serial_key = std::uint32_t;
    enum class judged : std::uint8_t { not_yet, intact, damaged };
    // Whether the file would be served, for the metrics.
    enum class standing : std::uint8_t { unknown, served, not_served };
    // What is known of one image file: 48 bytes beside its key, about 90
    // with the map's node and bucket.
    struct verdict {
        std::uint64_t device = 0, inode = 0;
        std::int64_t size = 0, modified_ns = 0, changed_ns = 0;
        judged state = judged::not_yet;
        bool queued = false;     // in background_ for its check
        bool requested = false;  // in requested_ as well
        bool first_listed = false;  // in the start's listing, not judged yet
        standing counted = standing::unknown;  // what the served figures count it as
    };
    struct waiter {
        image_version* image;
        std::function<void(image_answer)> done;
    };
    // The folder's descriptor, shared with the checking thread.
    struct folder {
        explicit folder(int fd) : fd(fd) {}
        ~folder();
        int fd;
    };

    static bool same_version(const verdict& known, const struct stat& info);
    image_answer look_up(const std::string& serial_number);
    image_ref recently_served(serial_key key, const std::string& name);
    image_ref* recent_slot(serial_key key);
    void queue_check(serial_key key);
    void check_next();
    void checked(serial_key key, const image_file_judgement& judgement);
    void settle_later(serial_key key, std::chrono::milliseconds wait);
    void arm_settle_timer();
    void answer_waiters(serial_key key, const image_answer* failure);
    void scan_folder();
    void listed(const std::vector<serial_key>& keys, unsigned long entries);
    void counted_for_summary(verdict& known, bool served);
    void count_standing(verdict& known, standing now);
    void log_summary();
    void watch_folder();
    void read_watch();
    void take_watch_events(std::size_t length);
    void open_folder(int fd);

    asio::io_context& io_;
    server_log& log_;
    std::string directory_;
    std::shared_ptr<folder> folder_;
    long long max_image_size_;
    std::unordered_map<serial_key, verdict> verdicts_;
    // The versions served last, held open in their serial number's slot: a
    // few, whatever the number of images. A request whose file name still
    // names that very file, unchanged, is served from the descriptor held:
    // a stat in place of an open, a check and a close.
    std::array<image_ref, 64> recent_;
    std::deque<serial_key> background_;  // images to check, in the order they came
    std::deque<serial_key> requested_;   // of those, the ones requests wait for: first
    std::size_t queued_ = 0;
    std::unordered_map<serial_key, std::vector<waiter>> waiting_;
    std::multimap<std::chrono::steady_clock::time_point, serial_key> settling_;
    asio::steady_timer settle_timer_;
    std::chrono::steady_clock::time_point settle_timer_at_{};
    bool scan_wanted_ = false;
    // The one line at start: what --check-images would say of the folder.
    bool summary_due_ = true;
    unsigned long summary_entries_ = 0, summary_images_ = 0, summary_left_ = 0,
                  summary_served_ = 0;
    asio::posix::stream_descriptor watch_;
    std::unique_ptr<char[]> watch_buffer_;
    bool checker_busy_ = false;
    unsigned long long hits_ = 0, misses_ = 0;
    unsigned long long served_ = 0, not_served_ = 0;
    std::atomic<bool> stopping_{false};
    asio::thread_pool checker_{1};
};
