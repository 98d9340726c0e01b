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
// any write since; the change time is looked at as well (below). They are
// confirmed once the whole file has been handed over
// and the socket's send queue has drained (TCP_INFO: the client has
// acknowledged every byte), and only then is the connection closed in order;
// a changed file (or one that ended early) ends it with a reset, which the
// client takes for a failed download, never for a whole one. The wait for
// the acknowledgement matters: until then the socket refers to the file's
// pages, so a write made after the last sendfile could still reach the
// client in a retransmission.
//
// A writer can put the modification time back after writing in place (cp -p
// or rsync --inplace over the file, to a source of the same time to the
// nanosecond, or dd then touch -r); the change time it can't. So each
// verdict keeps a digest of the bytes judged, made as the check read them,
// and a download whose file's change time moved while it was sent reads
// the file again before its orderly close: bytes that differ from the
// version judged end it with a reset. A rename, chmod, link or unlink moves
// the change time too, and the bytes read again are the same.
//
// What remains, and why images are replaced by rename, never by writing into
// them: a write in place undone during one download (the version's own bytes
// written back, and its modification time) goes unnoticed by that download;
// and a client on this same machine (loopback, a container's veth) whose kernel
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
// changed less than a second ago (the settle time, image_store_tuning.hpp)
// is checked (and served) only once that second has passed.
//
// Only regular files with a single link are served, opened without blocking,
// never through a link that leads out of the images folder or across a
// mount (a bind mount included): image_file_rules.hpp, shared with
// --check-images. Once every file of the start's listing is judged, the
// server logs what --check-images would say of the folder, in one line.
//
// The listing runs a part at a time on the checking thread, and the checks
// requests wait for go between its parts, so a request is judged at once
// however large the folder. After lost watch events, the folder is listed
// again, and the names it no longer holds are checked again (and so lose
// their verdicts and their place in the counts).
//
// With --verdict-cache, the intact verdicts are kept in a file
// (verdict_cache.hpp) once the start's listing is judged, a minute after a
// change, and at the end; the next start takes a verdict back for a file
// whose full identity is still the one judged, with a stat and no read.
//
// Its jobs, one file each: the look-up (here) and what it answers
// (image_answer.hpp), the verdicts
// (image_verdicts.hpp), the checking thread and its queues
// (image_checker.hpp), the folder's watch (folder_watch.hpp), the versions
// held open (held_versions.hpp) and the line logged at start
// (start_summary.hpp).
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "images/folder_watch.hpp"
#include "images/held_versions.hpp"
#include "images/image_answer.hpp"
#include "images/image_checker.hpp"
#include "images/image_store_tuning.hpp"
#include "images/image_verdicts.hpp"
#include "images/start_summary.hpp"
#include "images/verdict_cache.hpp"

class server_log;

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
    // `kept_verdicts`: the --verdict-cache file, or empty.
    image_store(asio::io_context& io, server_log& log, std::string directory, int directory_fd,
                long long max_image_size, image_store_tuning tuning = {},
                std::string kept_verdicts = "");
    ~image_store();
    image_store(const image_store&) = delete;
    image_store& operator=(const image_store&) = delete;

    // Looks up the image for an 8-character serial number.
    image_answer find(const std::string& serial_number);
    // For an answer `checking`: calls `done` from the event loop with the
    // answer once the version is judged (or the server failed to judge it),
    // unless stop_waiting was called first.
    void when_checked(const image_ref& image, std::function<void(image_answer)> done);
    // The waiter holding `image` is gone.
    void stop_waiting(const image_ref& image);

    // Called once a second: notices the folder itself being replaced or gone.
    void revisit_directory();
    // Stops the checking thread (a check under way stops at its next block)
    // and keeps the verdicts.
    void stop();

    image_store_figures figures() const;

private:
    struct waiter {
        image_version* image;
        std::function<void(image_answer)> done;
    };

    image_answer look_up(const std::string& serial_number);
    void checked(serial_key key, const image_judgement& judgement);
    void remember(serial_key key, const image_judgement& judgement);
    void answer_waiters(serial_key key, const image_answer* failure);
    void listed(const listed_part& part, std::uint32_t listing);
    void take_back(const std::vector<cached_verdict>& restored, std::uint32_t listing,
                   std::vector<serial_key>& to_judge);
    void log_summary(const std::optional<image_folder_report>& report);
    void verdicts_changed();
    void keep_verdicts_soon();
    void keep_verdicts(bool now);
    void open_folder(int fd);
    void watch_folder();

    server_log& log_;
    std::string directory_;
    long long max_image_size_;
    folder_ref folder_;
    image_verdicts verdicts_;
    held_versions held_;
    std::unordered_map<serial_key, std::vector<waiter>> waiting_;
    start_summary summary_;
    image_checker checker_;
    folder_watch watch_;
    unsigned long long hits_ = 0, misses_ = 0;
    // --verdict-cache: the file, whether the verdicts changed since they
    // were kept, how many the start took back and how many images were read.
    std::string kept_path_;
    bool kept_stale_ = false, start_judged_ = false;
    unsigned long long taken_back_ = 0, read_ = 0;
    std::chrono::seconds keep_delay_;
    asio::steady_timer keep_timer_;
    bool keep_timer_armed_ = false;
    asio::thread_pool keeper_{1};  // writes the file off the event loop
};
