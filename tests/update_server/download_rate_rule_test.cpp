// The rule that cuts a download too slow or too long, on a clock of the
// test's own: --min-rate 1000 judged over --rate-window 10 s (10,000 bytes a
// window), --max-download-time 300 s.
#include <gtest/gtest.h>

#include "session/download_rate_rule.hpp"

using namespace update_server_detail;

// Window 10000 ms needs 10000 bytes. At 20000 with the window from 10000 and 19999 received, 9999
// were made in the window and the average of 19999 over 20 s is also short, so it is too slow. A
// window misses only when the average since the first byte also falls below the minimum, so at
// 40000 a total of 40000 bytes is enough.
TEST(download_rate_rule, judges_each_window_and_the_average_since_the_first_byte)
{
    using verdict = download_rate_verdict;
    // Minimum bytes per second, window length and longest download, all as ms of the test's clock.
    // A 0 turns the minimum or the longest time off.
    const download_rate_limits limits{1000, 10000, 300000};
    struct {
        const char* name;
        download_progress progress;  // now, first byte, window start, received, at window start
        download_rate_limits limits;
        verdict expected;
    } cases[] = {
        {"its window is not over", {19999, 0, 10000, 0, 0}, limits, verdict::in_window},
        {"the minimum made in its window", {20000, 0, 10000, 30000, 20000}, limits,
         verdict::next_window},
        {"exactly the minimum", {20000, 0, 10000, 20000, 10000}, limits, verdict::next_window},
        {"too little in its window and on average", {20000, 0, 10000, 19999, 10000}, limits,
         verdict::too_slow},
        {"nothing at all", {10000, 0, 0, 0, 0}, limits, verdict::too_slow},
        {"a burst before: the average forgives the window", {40000, 0, 30000, 40000, 39000},
         limits, verdict::next_window},
        {"the average exactly at the minimum", {40000, 0, 30000, 40000, 39999}, limits,
         verdict::next_window},
        {"the average just below", {40001, 0, 30001, 40000, 39999}, limits, verdict::too_slow},
        {"judged from its first byte, not its accept", {25000, 5000, 15000, 20000, 19000},
         limits, verdict::next_window},
        {"no minimum", {100000, 0, 0, 0, 0}, {0, 10000, 300000}, verdict::in_window},
        {"its longest time reached", {305000, 5000, 300000, 1 << 30, 0}, limits,
         verdict::too_long},
        {"just before its longest time", {304999, 5000, 290000, 1 << 30, 0}, limits,
         verdict::next_window},
        {"no longest time", {10000000, 0, 9990000, 1 << 30, (1 << 30) - 10000}, {1000, 10000, 0},
         verdict::next_window},
        {"too long comes before too slow", {300000, 0, 290000, 0, 0}, limits, verdict::too_long},
        {"a window shorter than a second: its share of the minimum made",
         {400, 0, 200, 400, 200}, {1000, 200, 0}, verdict::next_window},
        {"a window shorter than a second: a byte short", {400, 0, 200, 399, 200},
         {1000, 200, 0}, verdict::too_slow},
    };
    // Too long is judged from the first byte (305000 − 5000 = 300000) and comes before too slow. A
    // 200 ms window needs 200 bytes, so 399 − 200 is a byte short.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is judged on its own limits, and SCOPED_TRACE names the case that fails.
        EXPECT_EQ(judge_download_rate(c.limits, c.progress), c.expected);
    }
}
