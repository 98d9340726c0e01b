#pragma once
// One image file judged on the checking thread: opened by the serving rules
// (image_file_rules.hpp), left alone until it has settled, and read through
// the same streaming check that vellor_update runs over what it downloads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "image/hex_check.h"
#include "images/file_stamp.hpp"

struct image_judgement {
    enum class kind {
        intact,
        damaged,
        unchanged,  // the version already judged: nothing was read
        refused,    // the serving rules turn it away before reading
        missing,
        settling,   // changed less than the settle time ago, or while it was read
        trouble,    // the server's own: descriptors, a read error
        stale,      // judged in an images folder since replaced: no verdict
    } what = kind::refused;
    file_stamp stamp;             // when intact, damaged or unchanged
    std::uint64_t digest = 0;     // when intact: file_digest.hpp's of its bytes
    bool kept = false;            // intact by the verdict kept from the last run, not read
    hex_check_result damage{};    // when damaged
    std::string trouble;          // when trouble
    std::chrono::milliseconds settle_wait{0};  // when settling
};

// `known`: the version judged before, if any, which needs no reading again.
// A check under way ends at its next block once `stopping` is set.
image_judgement judge_image(int folder_fd, const std::string& name, long long max_image_size,
                            const file_stamp* known, std::chrono::milliseconds settle_time,
                            const std::atomic<bool>& stopping);
