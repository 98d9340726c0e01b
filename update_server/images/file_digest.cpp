/*
 * Hashes an open file's first `size` bytes with XXH3, reading them in 64 KiB blocks at explicit
 * offsets so that the descriptor's own file position is left alone.
 */
#include "images/file_digest.hpp"

#include <unistd.h>

#include <cerrno>

#define XXH_INLINE_ALL
#include <xxhash.h>

bool file_digest(int fd, off_t size, std::uint64_t& digest)
{
    // thread_local gives one buffer to each thread, kept off the stack and never shared by two
    // threads hashing at once.
    static thread_local char block[64 * 1024];
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    for (off_t offset = 0; offset < size;) {
        ssize_t got = pread(fd, block, sizeof block, offset);
        // An interrupted read is retried at the same offset; a read of zero bytes before `size` is
        // reached means the file ended early.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        XXH3_64bits_update(&state, block, static_cast<std::size_t>(got));
        offset += got;
    }
    digest = XXH3_64bits_digest(&state);
    return true;
}
