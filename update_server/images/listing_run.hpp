#pragma once
// One listing of the images folder, read a part at a time on the checking
// thread, so that the checks requests wait for go between its parts. With
// the verdicts kept from the last run, each image name is looked at with a
// stat (never opened or read): a regular file of one link, within
// --max-image-size, whose identity is still the one kept, takes its kept
// verdict back; every other name is for the checker.
#include <dirent.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "images/serial_key.hpp"
#include "images/verdict_cache.hpp"

struct listed_part {
    std::vector<serial_key> to_check;       // image names to judge
    std::vector<cached_verdict> restored;   // image names whose kept verdict holds
    unsigned long entries = 0;              // every name, "." and ".." aside
    bool last = false;                      // the folder's end (or it can't be read)
};

class listing_run {
public:
    // A description of its own: a dup would share the read position.
    explicit listing_run(int folder_fd);
    ~listing_run();
    listing_run(const listing_run&) = delete;
    listing_run& operator=(const listing_run&) = delete;

    // The next `most` names at most. `kept`: the verdicts kept, if any.
    listed_part next_part(std::size_t most, const verdict_cache* kept, long long max_image_size,
                          const std::atomic<bool>& stopping);

private:
    int folder_fd_;
    DIR* folder_ = nullptr;
};
