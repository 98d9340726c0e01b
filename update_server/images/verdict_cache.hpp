#pragma once
// The verdicts kept across restarts (--verdict-cache FILE): each intact
// version's full identity (device, inode, size, modification and change
// time) and the digest of its bytes, for the images folder they were made
// in. A start takes a verdict from it only for a file whose identity is
// still that one; the change time can't be set back by anyone, so such a
// file holds the very bytes judged. Damaged versions are not kept: they are
// read and logged again at each start.
//
// The file: a header (what it is, its format, the folder's device and
// inode, the number of entries), the entries sorted by serial number, and
// an XXH3 digest of all that. Written whole beside itself and renamed over
// it, so a crash leaves the old file or the new one.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "images/file_stamp.hpp"
#include "images/serial_key.hpp"

struct cached_verdict {
    serial_key key = 0;
    std::uint32_t unused = 0;
    file_stamp stamp;
    std::uint64_t digest = 0;
};

struct folder_identity {
    std::uint64_t device = 0, inode = 0;
};
// The open folder's; false when fstat fails.
bool identity_of_folder(int folder_fd, folder_identity& identity);

struct verdict_cache {
    std::vector<cached_verdict> verdicts;  // sorted by key
    // Each verdict's place in `verdicts` plus one, at its key's hash (0:
    // none), so that a listing, which meets the names in no order, finds
    // each with about one memory access rather than a search.
    std::vector<std::uint32_t> places;
};
// The verdict kept for `key`, if any.
const cached_verdict* find_cached(const verdict_cache& cache, serial_key key);

struct verdict_cache_load {
    verdict_cache cache;
    bool missing = false;  // no such file: a first start, no warning
    std::string problem;   // why the file was not taken (damaged, foreign...)
};
verdict_cache_load load_verdict_cache(const std::string& path, const folder_identity& folder);

// Writes `verdicts` (any order) as the cache of `folder`; false with
// `error` set when it can't.
bool save_verdict_cache(const std::string& path, const folder_identity& folder,
                        std::vector<cached_verdict> verdicts, std::string& error);
