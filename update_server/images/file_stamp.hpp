#pragma once
// The identity of one version of an image file: its device, inode, size,
// modification and change time to the nanosecond. A version is judged,
// remembered, held open and served by its stamp; 40 bytes.
#include <sys/stat.h>

#include <cstdint>

struct file_stamp {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
};

file_stamp stamp_of(const struct stat& info);
bool operator==(const file_stamp& a, const file_stamp& b);
bool operator!=(const file_stamp& a, const file_stamp& b);

// Whether a file now described by `now` still holds the bytes of the version
// stamped `judged`: the same size and modification time. Not the change
// time: a rename, a chmod or an unlink changes it too, and leaves the bytes
// as they were.
bool same_bytes(const file_stamp& judged, const struct stat& now);
