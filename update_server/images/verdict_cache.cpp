/*
 * Reads and writes the file that keeps intact verdicts across restarts: a 40-byte header giving
 * the format, the entry size and the folder's device and inode, then the entries sorted by key,
 * then an XXH3 64-bit digest of everything before it. Loading checks each of these in turn and
 * turns the whole file down on any mismatch, then builds an open-addressing index so find_cached
 * needs only a step or two. Saving writes a .new file beside the path, syncs it and renames it
 * over the old one, so the path holds either the old file or the whole new one.
 */
#include "images/verdict_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

constexpr char magic[8] = {'V', 'L', 'R', 'V', 'E', 'R', 'D', 'C'};
constexpr std::uint32_t format = 1;
// Far more than any images folder holds: a count beyond it is damage.
constexpr std::uint64_t most_entries = 100000000;

struct cache_header {
    char magic[8];
    std::uint32_t format;
    std::uint32_t entry_size;
    std::uint64_t folder_device, folder_inode;
    std::uint64_t entries;
};
// Entries are written and read as raw memory, so these sizes are the layout on disk; a change to
// cached_verdict fails the build.
static_assert(sizeof(cached_verdict) == 56, "the file's entry layout");
static_assert(sizeof(cache_header) == 40, "the file's header layout");

bool read_whole(int fd, std::vector<char>& bytes)
{
    struct stat info;
    if (fstat(fd, &info) != 0)
        return false;
    // The size is taken from fstat once; a read that returns 0 before that size is reached fails
    // the load.
    bytes.resize(static_cast<std::size_t>(info.st_size));
    for (std::size_t at = 0; at < bytes.size();) {
        ssize_t got = read(fd, bytes.data() + at, bytes.size() - at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += static_cast<std::size_t>(got);
    }
    return true;
}

bool write_whole(int fd, const void* data, std::size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t put = write(fd, bytes, size);
        if (put < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure, so the loop can't spin on a write that makes no progress.
        if (put <= 0)
            return false;
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

std::string problem_with(const char* what, int error)
{
    return std::string(what) + " (" + strerror(error) + ")";
}

// What is wrong with the file's bytes, or nothing.
const char* damage_in(const std::vector<char>& bytes, const cache_header& header,
                      const folder_identity& folder)
{
    // A file shorter than the header was copied into a zeroed header, so it fails on the length or
    // the magic here.
    if (bytes.size() < sizeof header || memcmp(header.magic, magic, sizeof magic) != 0)
        return "not a verdict cache";
    if (header.format != format || header.entry_size != sizeof(cached_verdict))
        return "of another format";
    // A cache made for another folder (another device or inode) is turned down whole, since its
    // stamps describe other files.
    if (header.folder_device != folder.device || header.folder_inode != folder.inode)
        return "made for another images folder";
    // The entry bound is checked before the sum, so entries times 56 can't overflow. For example,
    // 1000 entries need exactly 40 + 56000 + 8 = 56048 bytes.
    if (header.entries > most_entries ||
        bytes.size() != sizeof header + header.entries * sizeof(cached_verdict) + 8)
        return "damaged (its length)";
    std::uint64_t kept;
    // The digest is in the last 8 bytes, in the byte order save wrote it in.
    memcpy(&kept, bytes.data() + bytes.size() - 8, 8);
    if (XXH3_64bits(bytes.data(), bytes.size() - 8) != kept)
        return "damaged (its digest)";
    return nullptr;
}

std::size_t place_of(serial_key key, std::size_t mask)
{
    // slots is a power of two and mask is slots - 1, so the AND keeps the low bits of the hash as
    // the slot.
    return static_cast<std::size_t>(XXH3_64bits(&key, sizeof key)) & mask;
}

// Open addressing with linear probing, at most half full: the slot of a key
// absent is found empty within a step or two.
void index_places(verdict_cache& cache)
{
    // Slots double from 2 until they are at least twice the entries: 3 entries give 8 slots, and 0
    // entries give 2.
    std::size_t slots = 2;
    while (slots < 2 * cache.verdicts.size())
        slots *= 2;
    cache.places.assign(slots, 0);
    std::size_t mask = slots - 1;
    for (std::size_t i = 0; i < cache.verdicts.size(); ++i) {
        std::size_t at = place_of(cache.verdicts[i].key, mask);
        while (cache.places[at] != 0)
            at = (at + 1) & mask;
        // The slot stores the index plus one, so that 0 can mean empty.
        cache.places[at] = static_cast<std::uint32_t>(i + 1);
    }
}

}  // namespace

bool identity_of_folder(int folder_fd, folder_identity& identity)
{
    struct stat info;
    if (fstat(folder_fd, &info) != 0)
        return false;
    identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    return true;
}

const cached_verdict* find_cached(const verdict_cache& cache, serial_key key)
{
    if (cache.places.empty())
        return nullptr;
    std::size_t mask = cache.places.size() - 1;
    // The loop ends, because at least half of the slots are always empty.
    for (std::size_t at = place_of(key, mask);; at = (at + 1) & mask) {
        std::uint32_t place = cache.places[at];
        if (place == 0)
            return nullptr;
        if (cache.verdicts[place - 1].key == key)
            return &cache.verdicts[place - 1];
    }
}

verdict_cache_load load_verdict_cache(const std::string& path, const folder_identity& folder)
{
    verdict_cache_load load;
    // Without blocking: a named pipe put there would hold the start's
    // listing (and the server's stop) until someone wrote into it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // A missing file only means there are no verdicts to take back; any other failure to open
        // is reported.
        load.missing = errno == ENOENT;
        if (!load.missing)
            load.problem = problem_with("cannot be opened", errno);
        return load;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        load.problem = "not a regular file";
        return load;
    }
    std::vector<char> bytes;
    bool read_it = read_whole(fd, bytes);
    // errno is saved before close, which could change it.
    int error = errno;
    close(fd);
    if (!read_it) {
        load.problem = problem_with("cannot be read", error);
        return load;
    }
    cache_header header{};
    memcpy(&header, bytes.data(), std::min(bytes.size(), sizeof header));
    if (const char* damage = damage_in(bytes, header, folder)) {
        load.problem = damage;
        return load;
    }
    load.cache.verdicts.resize(header.entries);
    memcpy(load.cache.verdicts.data(), bytes.data() + sizeof header,
           header.entries * sizeof(cached_verdict));
    // save always sorts the entries, so entries out of order are taken as damage.
    bool sorted = std::is_sorted(
        load.cache.verdicts.begin(), load.cache.verdicts.end(),
        [](const cached_verdict& a, const cached_verdict& b) { return a.key < b.key; });
    if (!sorted) {
        load.cache.verdicts.clear();
        load.problem = "damaged (its order)";
        return load;
    }
    index_places(load.cache);
    return load;
}

bool save_verdict_cache(const std::string& path, const folder_identity& folder,
                        std::vector<cached_verdict> verdicts, std::string& error)
{
    // Sorting by key lets the load's order check pass, and the same verdicts always give the same
    // bytes.
    std::sort(verdicts.begin(), verdicts.end(),
              [](const cached_verdict& a, const cached_verdict& b) { return a.key < b.key; });
    cache_header header{};
    memcpy(header.magic, magic, sizeof magic);
    header.format = format;
    header.entry_size = sizeof(cached_verdict);
    header.folder_device = folder.device;
    header.folder_inode = folder.inode;
    header.entries = verdicts.size();
    XXH3_state_t digest;
    XXH3_64bits_reset(&digest);
    // The digest covers the header and the entries, matching damage_in, which hashes everything
    // but the last 8 bytes.
    XXH3_64bits_update(&digest, &header, sizeof header);
    XXH3_64bits_update(&digest, verdicts.data(), verdicts.size() * sizeof(cached_verdict));
    std::uint64_t kept = XXH3_64bits_digest(&digest);

    std::string beside = path + ".new";
    int fd = open(beside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = problem_with("cannot be written", errno);
        return false;
    }
    bool written = write_whole(fd, &header, sizeof header) &&
                   write_whole(fd, verdicts.data(), verdicts.size() * sizeof(cached_verdict)) &&
                   write_whole(fd, &kept, sizeof kept) && fsync(fd) == 0;
    int write_error = errno;
    // A close error is reported only if the writes succeeded, so the first error is the one kept.
    if (close(fd) != 0 && written) {
        written = false;
        write_error = errno;
    }
    // On any failure the .new file is removed and the old cache at `path` is left as it was.
    if (!written || rename(beside.c_str(), path.c_str()) != 0) {
        error = problem_with("cannot be written", written ? errno : write_error);
        unlink(beside.c_str());
        return false;
    }
    return true;
}
