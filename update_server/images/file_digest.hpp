#pragma once
// A digest (xxHash's XXH3) of an image file's bytes: made by the check as it
// reads a version, and made again from the open file when a download must
// know whether the bytes it sent are still that version's.
#include <sys/types.h>

#include <cstdint>

// Reads `size` bytes of the open file from its start; false when it can't
// (a read error, or the file ended early).
bool file_digest(int fd, off_t size, std::uint64_t& digest);
