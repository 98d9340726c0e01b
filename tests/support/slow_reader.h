#pragma once
// A client on a slow link: it takes its reply at a steady rate, a slice
// every 100 ms, for a while or until it has received `enough`.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

struct slow_read {
    std::size_t received = 0;
    bool ended = false;  // the server closed or reset it
    bool reset = false;  // ... with a reset
};

inline slow_read read_steadily(int fd, std::size_t bytes_per_second,
                               std::chrono::milliseconds how_long,
                               std::size_t enough = SIZE_MAX)
{
    using steady = std::chrono::steady_clock;
    constexpr int slices_per_second = 10;
    char buffer[65536];
    slow_read result;
    auto start = steady::now();
    for (int slice = 0; steady::now() - start < how_long && result.received < enough; ++slice) {
        std::size_t due = bytes_per_second / slices_per_second;
        while (due > 0) {
            ssize_t got = recv(fd, buffer, std::min(due, sizeof buffer), MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
                             errno != EINTR)) {
                result.ended = true;
                result.reset = got < 0 && errno == ECONNRESET;
                return result;
            }
            if (got < 0)
                break;
            result.received += static_cast<std::size_t>(got);
            due -= static_cast<std::size_t>(got);
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(1000 / slices_per_second) *
                                                  (slice + 1));
    }
    return result;
}
