/*
 * Builds a file_stamp from stat data and compares stamps, either field by field or, in same_bytes,
 * by just the fields that move when the contents change.
 */
#include "images/file_stamp.hpp"

namespace {

std::int64_t nanoseconds_of(const timespec& time)
{
    // Folds seconds and nanoseconds into one signed 64-bit count: for example, 2 s and 5 ns give
    // 2000000005.
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

}  // namespace

file_stamp stamp_of(const struct stat& info)
{
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::int64_t>(info.st_size), nanoseconds_of(info.st_mtim),
            nanoseconds_of(info.st_ctim)};
}

bool operator==(const file_stamp& a, const file_stamp& b)
{
    // Every field must match, so a differing change time alone makes two stamps unequal even when
    // the bytes are the same.
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

bool operator!=(const file_stamp& a, const file_stamp& b)
{
    return !(a == b);
}

bool same_bytes(const file_stamp& judged, const struct stat& now)
{
    return judged.size == now.st_size && judged.modified_ns == nanoseconds_of(now.st_mtim);
}
