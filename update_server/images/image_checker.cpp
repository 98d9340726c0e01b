#include "images/image_checker.hpp"

#include <asio/post.hpp>

#include <memory>

namespace {

using steady = std::chrono::steady_clock;

}  // namespace

image_checker::image_checker(asio::io_context& io, const image_verdicts& verdicts,
                             long long max_image_size, std::chrono::milliseconds settle_time,
                             outcomes on)
    : io_(io), verdicts_(verdicts), max_image_size_(max_image_size), settle_time_(settle_time),
      on_(std::move(on)), settle_timer_(io)
{
}

image_checker::~image_checker()
{
    stop();
}

void image_checker::stop()
{
    stopping_ = true;
    thread_.stop();
    thread_.join();
    settle_timer_.cancel();
}

void image_checker::use_folder(folder_ref folder)
{
    folder_ = std::move(folder);
    listing_wanted_ = false;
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
    if (queued_.insert(key).second)
        background_.push_back(key);
    if (on_.awaited(key))
        hurry(key);
    else
        check_next();
}

void image_checker::hurry(serial_key key)
{
    if (queued_.count(key) && in_hurry_.insert(key).second)
        hurried_.push_back(key);
    check_next();
}

void image_checker::check_next()
{
    if (busy_ || stopping_ || !folder_)
        return;
    serial_key key;
    if (!take_listing() && take_next(key))
        check(key);
}

bool image_checker::take_listing()
{
    if (!listing_wanted_)
        return false;
    listing_wanted_ = false;
    busy_ = true;
    asio::post(thread_, [this, folder = folder_] {
        auto listing = std::make_shared<folder_listing>(list_images(folder->fd, stopping_));
        asio::post(io_, [this, folder, listing] {
            busy_ = false;
            if (folder == folder_)
                on_.listed(*listing);
            check_next();
        });
    });
    return true;
}

bool image_checker::take_next(serial_key& key)
{
    while (!hurried_.empty()) {
        key = hurried_.front();
        hurried_.pop_front();
        in_hurry_.erase(key);
        if (queued_.count(key) && on_.awaited(key)) {
            queued_.erase(key);
            return true;
        }
    }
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
    if (const file_stamp* known = verdicts_.judged_version(key))
        before = std::make_shared<file_stamp>(*known);
    busy_ = true;
    asio::post(thread_, [this, folder = folder_, key, before, settle = settle_time_,
                         limit = max_image_size_] {
        auto judgement = std::make_shared<image_judgement>(
            judge_image(folder->fd, image_name_of(key), limit, before.get(), settle, stopping_));
        asio::post(io_, [this, folder, key, judgement] {
            busy_ = false;
            if (folder != folder_)
                judgement->what = image_judgement::kind::stale;
            on_.judged(key, *judgement);
            check_next();
        });
    });
}

void image_checker::queue_later(serial_key key, std::chrono::milliseconds wait)
{
    settling_.emplace(steady::now() + wait, key);
    arm_settle_timer();
}

void image_checker::arm_settle_timer()
{
    if (settling_.empty() || stopping_)
        return;
    steady::time_point due = settling_.begin()->first;
    if (settle_timer_at_ != steady::time_point{} && settle_timer_at_ <= due)
        return;  // armed for the same or an earlier time
    settle_timer_at_ = due;
    settle_timer_.expires_at(due);
    settle_timer_.async_wait([this](asio::error_code error) {
        if (!error)
            settled();
    });
}

void image_checker::settled()
{
    settle_timer_at_ = {};
    steady::time_point now = steady::now();
    while (!settling_.empty() && settling_.begin()->first <= now) {
        serial_key key = settling_.begin()->second;
        settling_.erase(settling_.begin());
        queue(key);
    }
    arm_settle_timer();
}
