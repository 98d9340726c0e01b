// The sweep's look at a download under way: its time-out, its rate.
#include "session/session.hpp"

#include <algorithm>
#include <string>

#include "observe/seconds_text.hpp"
#include "session/download_rate_rule.hpp"

namespace update_server_detail {

using asio::ip::tcp;

// What the client has received: bytes handed to the socket less those
// it still holds, sent or not, unacknowledged.
std::size_t session::delivered()
{
    return sent_ - std::min(sent_, held_by_socket());
}

// The rule is download_rate_rule.hpp's; a download taking its reply
// starts its time-out anew.
void session::check_progress(std::uint64_t now_ms)
{
    if (phase_ != phase::busy || !image_ || waiting_check_)
        return;
    const download_rate_limits& limits = context_.limits.download;
    std::size_t received = delivered();
    download_rate_verdict verdict = judge_download_rate(
        limits, {now_ms, sending_since_ms_, window_start_ms_, received, window_delivered_});
    if (verdict == download_rate_verdict::too_long)
        return cut("cut, too slow: not complete within --max-download-time " +
                   seconds_text(limits.max_download_ms) + " s,");
    if (received > last_delivered_) {
        last_delivered_ = received;
        move_to(busy_list);
    }
    if (verdict == download_rate_verdict::too_slow)
        return cut("cut, too slow: " + std::to_string(received - window_delivered_) +
                   " bytes received in " + seconds_text(limits.window_ms) + " s, " +
                   std::to_string(received) + " in " +
                   std::to_string((now_ms - sending_since_ms_) / 1000) +
                   " s since its start, below --min-rate " + std::to_string(limits.min_rate) +
                   ",");
    if (verdict == download_rate_verdict::next_window) {
        window_start_ms_ = now_ms;
        window_delivered_ = received;
    }
}

}  // namespace update_server_detail
