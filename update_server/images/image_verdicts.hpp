#pragma once
// What the store knows of each image file: the version judged last (its
// stamp), whether it is intact and the digest of its bytes, and the last
// listing of the folder that saw its name; 56 bytes an image beside its key,
// about 100 with the map's node and bucket; and how many files would be
// served, for the metrics.
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "images/file_stamp.hpp"
#include "images/serial_key.hpp"
#include "images/verdict_cache.hpp"

enum class verdict_state : std::uint8_t { not_yet, intact, damaged };

class image_verdicts {
public:
    // The state of the version stamped `stamp`: not_yet unless that very
    // version was judged.
    verdict_state of(serial_key key, const file_stamp& stamp) const;
    // The version judged last, if any.
    const file_stamp* judged_version(serial_key key) const;

    // The digest of the version judged last (0 when none is intact).
    std::uint64_t digest_of(serial_key key) const;

    // A version judged intact (with the digest of its bytes) or damaged.
    void judged(serial_key key, const file_stamp& stamp, bool intact, std::uint64_t digest = 0);
    // The file the rules turn away: not served, whatever its bytes.
    void refused(serial_key key);
    // The file is changing: to be judged again, not counted meanwhile.
    void unsettled(serial_key key);
    // Its check failed for the server's own trouble: to be judged again, not
    // served meanwhile.
    void in_doubt(serial_key key);
    // The file is gone.
    void forget(serial_key key);
    void clear();
    // About `count` images are coming: room for them at once, so the map
    // doesn't grow (and rehash) a step at a time while they come in.
    void expect(std::size_t count);

    // The folder's listing number `listing` saw the name.
    void seen(serial_key key, std::uint32_t listing);
    // The names known that `listing`, now ended, did not see: gone while
    // their events were lost, or made since it began.
    std::vector<serial_key> unseen_by(std::uint32_t listing) const;

    // The versions judged intact, to be kept across a restart.
    std::vector<cached_verdict> intact_versions() const;

    unsigned long long size() const { return verdicts_.size(); }
    unsigned long long served() const { return served_; }
    unsigned long long not_served() const { return not_served_; }

private:
    // Whether the file would be served, for the metrics.
    enum class standing : std::uint8_t { unknown, served, not_served };
    struct verdict {
        file_stamp stamp;
        std::uint64_t digest = 0;
        std::uint32_t listing = 0;
        verdict_state state = verdict_state::not_yet;
        standing counted = standing::unknown;
    };
    void count(verdict& known, standing now);

    std::unordered_map<serial_key, verdict> verdicts_;
    unsigned long long served_ = 0, not_served_ = 0;
};
