/*
 * Reads the images folder through its own directory stream and gives back at most a given number
 * of image names per call. Each name goes either with a kept verdict whose stamp still matches, or
 * on the list to check. still_kept applies the serving rules with a stat that does not follow
 * links.
 */
#include "images/listing_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "images/image_folder_check.hpp"

namespace {

bool image_key_of(const char* name, serial_key& key)
{
    // Only the name's first eight characters are taken as the serial number.
    return is_image_name(name) && serial_key_of(std::string(name, 8), key);
}

// Whether the file under `name` is the version `kept` describes, by the
// same rules a request opens it by.
bool still_kept(int folder_fd, const char* name, const cached_verdict& kept,
                long long max_image_size)
{
    struct stat info;
    // A symbolic link, a second hard link, a file grown past the limit or any change of stamp
    // sends the name to the checker instead.
    return fstatat(folder_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
           info.st_nlink == 1 && info.st_size <= max_image_size && stamp_of(info) == kept.stamp;
}

}  // namespace

listing_run::listing_run(int folder_fd) : folder_fd_(folder_fd)
{
    int fd = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // If fdopendir fails, the descriptor is closed here, and every part after that is empty and
    // marked last.
    folder_ = fd < 0 ? nullptr : fdopendir(fd);
    if (!folder_ && fd >= 0)
        close(fd);
}

listing_run::~listing_run()
{
    if (folder_)
        closedir(folder_);
}

listed_part listing_run::next_part(std::size_t most, const verdict_cache* kept,
                                   long long max_image_size, const std::atomic<bool>& stopping)
{
    listed_part part;
    part.last = true;
    // A stop ends the part marked last, as the folder's end would.
    while (folder_ && !stopping) {
        // The bound is checked before each readdir, so a part holds at most `most` images; names
        // that aren't images don't count toward it.
        if (part.to_check.size() + part.restored.size() >= most) {
            part.last = false;
            break;
        }
        dirent* entry = readdir(folder_);
        if (!entry)
            break;
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        ++part.entries;
        serial_key key;
        if (!image_key_of(entry->d_name, key))
            continue;
        const cached_verdict* known = kept ? find_cached(*kept, key) : nullptr;
        if (known && still_kept(folder_fd_, entry->d_name, *known, max_image_size))
            part.restored.push_back(*known);
        else
            part.to_check.push_back(key);
    }
    return part;
}
