/*
 * Schedules image checks on a single worker thread and brings each result back to the event loop.
 * check_next is the only dispatcher and acts only while no work is out. It picks a hurried key a
 * request still awaits, then the reading of kept verdicts, then the next listing part, then a
 * background key. Each piece of work carries copies of the folder, run and kept verdicts. Its
 * completion clears busy_, marks results from a replaced folder, and calls check_next again, so
 * the chain drives itself.
 */
#include "images/image_checker.hpp"

#include <asio/post.hpp>

namespace {

using steady = std::chrono::steady_clock;

// Names a part of the listing takes: the checks requests wait for go
// between parts, and the event loop takes each part's results in a moment.
constexpr std::size_t names_a_part = 4096;

}  // namespace

image_checker::image_checker(asio::io_context& io, const image_verdicts& verdicts,
                             long long max_image_size, std::chrono::milliseconds settle_time,
                             std::string kept_path, outcomes on)
    : io_(io), verdicts_(verdicts), max_image_size_(max_image_size), settle_time_(settle_time),
      on_(std::move(on)), settle_timer_(io), kept_path_(std::move(kept_path))
{
}

image_checker::~image_checker()
{
    stop();
}

void image_checker::stop()
{
    // stopping_ is set before joining, so a check or listing part under way, which is handed the
    // flag, can end early.
    stopping_ = true;
    thread_.stop();
    thread_.join();
    kept_reader_.stop();
    kept_reader_.join();
    settle_timer_.cancel();
}

void image_checker::use_folder(folder_ref folder)
{
    folder_ = std::move(folder);
    listing_wanted_ = false;
    run_.reset();
    kept_.reset();  // made for the folder replaced
    // The old folder's queues are dropped; results still on their way are recognised by the folder
    // they carry.
    background_.clear();
    hurried_.clear();
    queued_.clear();
    in_hurry_.clear();
    settling_.clear();
}

void image_checker::list_folder()
{
    listing_wanted_ = true;
    check_next();
}

void image_checker::queue(serial_key key)
{
    // A key already queued is not added to the background queue twice; queued_ alone tells whether
    // it is still pending.
    if (queued_.insert(key).second)
        background_.push_back(key);
    if (on_.awaited(key))
        hurry(key);
    else
        check_next();
}

void image_checker::hurry(serial_key key)
{
    // Only a key still queued can be hurried, and in_hurry_ keeps it from entering hurried_ twice;
    // its background entry is later skipped because queued_ no longer holds it.
    if (queued_.count(key) && in_hurry_.insert(key).second)
        hurried_.push_back(key);
    check_next();
}

void image_checker::check_next()
{
    // Only one piece of work runs at a time; each completion calls check_next again, which keeps
    // the chain going.
    if (busy_ || stopping_ || !folder_)
        return;
    serial_key key;
    if (take_hurried(key))
        check(key);
    else if (read_kept())
        return;  // the listing, and the rest, wait for the verdicts kept
    else if (!take_listing() && take_background(key))
        check(key);
}

bool image_checker::take_hurried(serial_key& key)
{
    while (!hurried_.empty()) {
        key = hurried_.front();
        hurried_.pop_front();
        in_hurry_.erase(key);
        // A key already checked, or no longer awaited, is dropped from the hurried queue; one not
        // awaited stays in queued_ for its background turn.
        if (queued_.count(key) && on_.awaited(key)) {
            queued_.erase(key);
            return true;
        }
    }
    return false;
}

bool image_checker::take_listing()
{
    if (listing_wanted_) {
        listing_wanted_ = false;
        // A wanted listing restarts from the folder's start under a new number, replacing any run
        // under way.
        run_ = std::make_shared<listing_run>(folder_->fd);
        ++listing_number_;
    }
    if (!run_)
        return false;
    busy_ = true;
    asio::post(thread_, [this, folder = folder_, run = run_, number = listing_number_,
                         kept = kept_, limit = max_image_size_] {
        auto part = std::make_shared<listed_part>(
            run->next_part(names_a_part, kept.get(), limit, stopping_));
        asio::post(io_, [this, folder, run, number, part] {
            busy_ = false;
            // A part from a replaced run or folder is not reported, but check_next still runs so
            // that work goes on.
            bool current = folder == folder_ && run == run_;
            if (current && part->last) {
                // The current run's last part ends the run and lets the kept verdicts go.
                run_.reset();
                kept_.reset();
            }
            check_next();  // the thread lists on while this part is taken in
            if (current)
                on_.listed(*part, number);
        });
    });
    return true;
}

// Reads the verdicts the last run kept, once, on a thread of its own: true
// while they are being read.
bool image_checker::read_kept()
{
    if (kept_reading_)
        return true;
    if (kept_path_.empty())
        return false;
    kept_reading_ = true;
    asio::post(kept_reader_, [this, folder = folder_, path = std::move(kept_path_)] {
        folder_identity identity;
        auto load = std::make_shared<verdict_cache_load>();
        // If the folder's identity cannot be had, the load stays empty and nothing is taken.
        if (identity_of_folder(folder->fd, identity))
            *load = load_verdict_cache(path, identity);
        asio::post(io_, [this, folder, load] {
            kept_reading_ = false;
            if (!load->problem.empty())
                on_.kept_not_taken(load->problem);
            // Verdicts for a folder replaced meanwhile, or an empty set, are not kept.
            if (folder == folder_ && !load->cache.verdicts.empty()) {
                kept_ = std::make_shared<const verdict_cache>(std::move(load->cache));
                on_.kept_read(kept_->verdicts.size());
            }
            check_next();
        });
    });
    // Clearing the path makes later calls return false, so the kept verdicts are read at most
    // once.
    kept_path_.clear();
    return true;
}

bool image_checker::take_background(serial_key& key)
{
    while (!background_.empty()) {
        key = background_.front();
        background_.pop_front();
        if (queued_.erase(key))
            return true;
    }
    return false;
}

void image_checker::check(serial_key key)
{
    std::shared_ptr<file_stamp> before;
    // A version judged before is passed as the stamp to compare with; only a key with no such
    // version consults the kept cache.
    if (const file_stamp* known = verdicts_.judged_version(key))
        before = std::make_shared<file_stamp>(*known);
    busy_ = true;
    asio::post(thread_, [this, folder = folder_, key, before, cache = kept_,
                         settle = settle_time_, limit = max_image_size_] {
        const cached_verdict* kept = !before && cache ? find_cached(*cache, key) : nullptr;
        auto judgement = std::make_shared<image_judgement>(
            judge_image(folder->fd, image_name_of(key), limit,
                        before ? before.get() : kept ? &kept->stamp : nullptr, settle,
                        stopping_));
        // A file that matches the kept verdict's stamp is reported intact with the kept digest,
        // marked as taken from the kept verdicts.
        if (kept && judgement->what == image_judgement::kind::unchanged) {
            judgement->what = image_judgement::kind::intact;
            judgement->digest = kept->digest;
            judgement->kept = true;
        }
        asio::post(io_, [this, folder, key, judgement] {
            busy_ = false;
            // A result for a folder replaced meanwhile is marked stale before it is reported.
            if (folder != folder_)
                judgement->what = image_judgement::kind::stale;
            on_.judged(key, *judgement);
            check_next();
        });
    });
}

void image_checker::queue_later(serial_key key, std::chrono::milliseconds wait)
{
    // A multimap, because several keys may fall due at the same time point.
    settling_.emplace(steady::now() + wait, key);
    arm_settle_timer();
}

void image_checker::arm_settle_timer()
{
    if (settling_.empty() || stopping_)
        return;
    steady::time_point due = settling_.begin()->first;
    // A zero time point means no timer is armed; a later due time leaves an armed timer alone, so
    // with the timer armed for 5 s, a key due at 8 s waits for the 5 s firing to rearm.
    if (settle_timer_at_ != steady::time_point{} && settle_timer_at_ <= due)
        return;  // armed for the same or an earlier time
    settle_timer_at_ = due;
    settle_timer_.expires_at(due);
    // When stop cancels the wait, it ends with an error and nothing is requeued.
    settle_timer_.async_wait([this](asio::error_code error) {
        if (!error)
            settled();
    });
}

void image_checker::settled()
{
    // Cleared first so that arm_settle_timer below arms for the next key due.
    settle_timer_at_ = {};
    steady::time_point now = steady::now();
    while (!settling_.empty() && settling_.begin()->first <= now) {
        serial_key key = settling_.begin()->second;
        settling_.erase(settling_.begin());
        // Each due key goes through queue, so one that a request awaits is hurried.
        queue(key);
    }
    arm_settle_timer();
}
