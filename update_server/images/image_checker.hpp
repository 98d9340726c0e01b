#pragma once
// The checking thread and its queues. One thing at a time on the thread: the
// images requests wait for, in the order they were asked for, then the next
// part of the folder's listing while one is under way, then the rest in the
// order they came. A file that hasn't settled yet comes back to the queue
// once it has. Results come back on the event loop; a result from a folder
// since replaced comes back stale.
//
// With --verdict-cache, the verdicts kept by the last run are read on a
// thread of their own (the checks requests wait for go on meanwhile), serve
// the first listing (and the checks made meanwhile), which waits for them,
// and are let go once it ends.
//
// The thread goes on with the listing's next part while the event loop
// takes in the last one's results.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "images/folder_watch.hpp"
#include "images/image_judgement.hpp"
#include "images/image_verdicts.hpp"
#include "images/listing_run.hpp"

class image_checker {
public:
    struct outcomes {
        std::function<void(serial_key, const image_judgement&)> judged;
        // A part of the folder's listing number `listing`.
        std::function<void(const listed_part&, std::uint32_t listing)> listed;
        // Whether a request waits for the image: its check goes first.
        std::function<bool(serial_key)> awaited;
        // The verdicts kept were not taken, and why.
        std::function<void(const std::string&)> kept_not_taken;
        // The verdicts kept were read: `count` of them.
        std::function<void(std::size_t count)> kept_read;
    };
    // `verdicts`: the versions judged before, which need no reading again.
    // `kept_path`: the file of the verdicts kept by the last run, or empty.
    image_checker(asio::io_context& io, const image_verdicts& verdicts, long long max_image_size,
                  std::chrono::milliseconds settle_time, std::string kept_path, outcomes on);
    ~image_checker();
    image_checker(const image_checker&) = delete;
    image_checker& operator=(const image_checker&) = delete;

    // Checks from now on look in `folder` (null: none); the queues start empty.
    void use_folder(folder_ref folder);
    // The folder is listed (again, from its start) before the next part.
    void list_folder();
    // The number of the last listing begun.
    std::uint32_t listing_number() const { return listing_number_; }
    bool listing() const { return listing_wanted_ || run_ != nullptr; }
    // Queued behind the others, unless a request waits for it.
    void queue(serial_key key);
    // A request waits for it: checked before the folder's queue.
    void hurry(serial_key key);
    // Queued once `wait` has passed.
    void queue_later(serial_key key, std::chrono::milliseconds wait);
    bool is_queued(serial_key key) const { return queued_.count(key) != 0; }
    // Images queued for their check or being checked.
    unsigned long long waiting() const { return queued_.size() + (busy_ ? 1u : 0u); }
    // Stops the thread; a check under way stops at its next block.
    void stop();

private:
    void check_next();
    bool take_hurried(serial_key& key);
    bool take_listing();
    bool take_background(serial_key& key);
    void check(serial_key key);
    bool read_kept();
    void arm_settle_timer();
    void settled();

    asio::io_context& io_;
    const image_verdicts& verdicts_;
    long long max_image_size_;
    std::chrono::milliseconds settle_time_;
    outcomes on_;
    folder_ref folder_;
    bool listing_wanted_ = false;
    std::shared_ptr<listing_run> run_;
    std::uint32_t listing_number_ = 0;
    bool busy_ = false;
    std::deque<serial_key> background_;  // in the order they came
    std::deque<serial_key> hurried_;     // of those, the ones requests wait for
    std::unordered_set<serial_key> queued_, in_hurry_;
    std::multimap<std::chrono::steady_clock::time_point, serial_key> settling_;
    asio::steady_timer settle_timer_;
    std::chrono::steady_clock::time_point settle_timer_at_{};
    // The file to take kept verdicts from (until it is read), whether it is
    // being read, and the verdicts taken from it (until the first listing
    // ends; the checking thread reads them through the copies it is handed).
    std::string kept_path_;
    bool kept_reading_ = false;
    std::shared_ptr<const verdict_cache> kept_;
    std::atomic<bool> stopping_{false};
    asio::thread_pool thread_{1};
    asio::thread_pool kept_reader_{1};
};
