/*
 * Judges a download at each sweep, deciding whether it has run too long, is still inside its
 * window, has made the minimum rate, or has fallen short both over the window and on average since
 * its first byte.
 */
#include "session/download_rate_rule.hpp"

namespace update_server_detail {

download_rate_verdict judge_download_rate(const download_rate_limits& limits,
                                          const download_progress& progress)
{
    std::uint64_t since_start_ms = progress.now_ms - progress.sending_since_ms;
    if (limits.max_download_ms != 0 && since_start_ms >= limits.max_download_ms)
        return download_rate_verdict::too_long;
    if (limits.min_rate == 0 || progress.now_ms - progress.window_start_ms < limits.window_ms)
        return download_rate_verdict::in_window;
    // Both sides in bytes a second times milliseconds.
    std::uint64_t window_minimum = static_cast<std::uint64_t>(limits.min_rate) * limits.window_ms;
    std::uint64_t moved = progress.received - progress.window_received;
    // With min_rate 16000 and a 10000 ms window, 150000 bytes moved falls short (150000000 <
    // 160000000), but 400000 received over 20000 ms still averages enough (400000000 >=
    // 320000000), so the download gets next_window.
    if (moved * 1000ULL < window_minimum &&
        progress.received * 1000ULL < static_cast<std::uint64_t>(limits.min_rate) * since_start_ms)
        return download_rate_verdict::too_slow;
    return download_rate_verdict::next_window;
}

}  // namespace update_server_detail
