#pragma once
// The image store's tuned figures. The defaults are the server's; a test
// shortens the settle time to run in milliseconds.
#include <chrono>
#include <cstddef>

struct image_store_tuning {
    // How long a file must have stayed unchanged before it is checked (and
    // served): a write in progress could otherwise leave a mix of old and new
    // bytes that no later change of the file's times reveals. It also makes
    // any write after the check show in the modification time, so it must
    // not be shorter than the file system's timestamp granularity.
    std::chrono::milliseconds settle_time{1000};
    // The versions served last, held open for the next requests.
    std::size_t held_versions = 64;
    // Bytes of the folder watch's events read at once.
    std::size_t watch_buffer_bytes = 64 * 1024;
    // How long after a change of the verdicts they are written to the
    // --verdict-cache file: one write for a burst of changes.
    std::chrono::seconds verdict_cache_delay{60};
};
