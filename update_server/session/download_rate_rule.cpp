#include "session/download_rate_rule.hpp"

namespace update_server_detail {

download_rate_verdict judge_download_rate(const download_rate_limits& limits,
                                          const download_progress& progress)
{
    std::uint64_t since_start_ms = progress.now_ms - progress.sending_since_ms;
    if (limits.max_download_seconds != 0 &&
        since_start_ms >= limits.max_download_seconds * 1000ULL)
        return download_rate_verdict::too_long;
    if (limits.min_rate == 0 ||
        progress.now_ms - progress.window_start_ms < limits.window_seconds * 1000ULL)
        return download_rate_verdict::in_window;
    std::uint64_t window_minimum = static_cast<std::uint64_t>(limits.min_rate) * limits.window_seconds;
    std::uint64_t moved = progress.received - progress.window_received;
    if (moved < window_minimum &&
        progress.received * 1000ULL < static_cast<std::uint64_t>(limits.min_rate) * since_start_ms)
        return download_rate_verdict::too_slow;
    return download_rate_verdict::next_window;
}

}  // namespace update_server_detail
