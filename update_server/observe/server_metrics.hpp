#pragma once
// What the server counts, and its text for Prometheus (the text exposition
// format, version 0.0.4).
#include <string>

// How a request ended. No request: the connection ended before a whole
// request (the owner declined at the prompt or walked away, a scanner, its
// idle time-out, the server stopping); refused: turned away at a cap or a
// limit (the caps per address, --max-connections with no room to make,
// --unknown-rate); malformed: the bytes were no valid request (nor a valid
// PROXY header); no image: none to serve for its serial number (also a file
// that isn't one, or too large); damaged: its image is damaged; failed: the
// server's own trouble (an unreadable image); cut: its reply was cut off;
// evicted: closed to make room for a newer connection (a download too, when
// its network held the most).
enum class request_outcome {
    complete, no_image, damaged, malformed, cut, evicted, refused, failed, no_request, count
};

struct server_counters {
    unsigned long long requests[static_cast<int>(request_outcome::count)] = {};
    unsigned long long bytes_sent = 0;
    // Requests refused because their address or network asked for too many
    // serial numbers with no image; also counted as refused.
    unsigned long long unknown_rate_refused = 0;
};

inline void count_request(server_counters& counters, request_outcome outcome)
{
    ++counters.requests[static_cast<int>(outcome)];
}

// Everything one scrape shows.
struct metrics_snapshot {
    server_counters counters;
    unsigned long long connections_waiting = 0;  // for their request
    unsigned long long connections_busy = 0;     // being answered
    unsigned long long connections_finished = 0; // reply sent, waiting for the client's close
    unsigned long long image_hits = 0;           // look-ups answered by a verdict already made
    unsigned long long image_misses = 0;         // look-ups that waited for their image's check
    unsigned long long image_verdicts = 0;       // images the store knows: judged or to be checked
    unsigned long long image_checks_waiting = 0; // images queued for their check or being checked
    unsigned long long log_lines_dropped = 0;
    // The images folder as its last full check found it (at start, and
    // after each change of the folder's listing); absent before the first.
    unsigned long long images_served = 0;
    unsigned long long images_not_served = 0;
    double process_start_time = 0;  // seconds since the epoch
};

std::string metrics_text(const metrics_snapshot& snapshot, const std::string& version);
