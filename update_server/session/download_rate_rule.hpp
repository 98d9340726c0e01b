#pragma once
// Whether a download moves too slowly, judged at each of the server's sweeps
// (once a second, or a test's shorter time unit); the limits are in
// milliseconds. It is judged by what the client has received: the socket's
// buffer grows to megabytes, and the kernel calls it writable again only once
// a third of it has drained, so that what was written stands still for a
// minute and more under a client that reads at 16 KB/s. A balancer between
// them passes the reply on in bursts, for the same reason on its own side: a
// window that saw too little is forgiven while the download's average since
// its first byte still makes the minimum.
#include <cstddef>
#include <cstdint>

namespace update_server_detail {

struct download_rate_limits {
    unsigned min_rate;              // bytes a second, judged per window; 0: none
    std::uint64_t window_ms;
    std::uint64_t max_download_ms;  // 0: no limit
};

struct download_progress {
    std::uint64_t now_ms;
    std::uint64_t sending_since_ms;  // its first byte
    std::uint64_t window_start_ms;
    std::size_t received;            // what the client has received by now
    std::size_t window_received;     // what it had received at the window's start
};

enum class download_rate_verdict {
    in_window,    // its window is not over yet (or there is no minimum)
    next_window,  // it made the minimum: a new window starts now
    too_slow,     // below the minimum over its window and on average
    too_long,     // not complete within the longest a download may take
};

download_rate_verdict judge_download_rate(const download_rate_limits& limits,
                                          const download_progress& progress);

}  // namespace update_server_detail
