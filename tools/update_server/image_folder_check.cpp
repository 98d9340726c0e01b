/*
 * Checks a whole images folder the way the server would serve it. Each name is listed and sorted,
 * then tested against the serial-number pattern. Each matching file is opened under the same rules
 * and fed through the streaming hex check. The results go into an image_folder_report of counts
 * and per-file reasons, which summary_of turns into one line.
 */
#include "image_folder_check.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "image/hex_check.h"
#include "image_file_rules.hpp"

namespace {

std::string unreadable(int error)
{
    return std::string("unreadable (") + strerror(error) + ")";
}

// Empty when the file would be served, else why not.
std::string judge_file(int folder_fd, const std::string& name, long long max_image_size)
{
    // Every refusal below closes fd itself before it returns.
    int fd = open_beneath(folder_fd, name);
    if (fd < 0) {
        if (errno == EXDEV || errno == ELOOP)
            return "a link leading out of the images folder or onto another mount";
        return unreadable(errno);
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return "not a regular file";
    }
    // As the server: a hard link may be the way into a file kept elsewhere.
    if (info.st_nlink != 1) {
        close(fd);
        return "has " + std::to_string(info.st_nlink) + " hard links (replace images by rename)";
    }
    if (!on_folder_mount(folder_fd, fd)) {
        close(fd);
        return "a link leading out of the images folder or onto another mount";
    }
    // The size is tested before any reading, so an oversized file is never read.
    if (info.st_size > max_image_size) {
        close(fd);
        return "too large: " + std::to_string(info.st_size) + " bytes, above --max-image-size " +
               std::to_string(max_image_size);
    }
    // Each thread gets one 64 KiB buffer, which keeps it off the stack and avoids an allocation on
    // each call.
    static thread_local char block[64 * 1024];
    hex_check check;
    start_hex_check(check);
    // Reads up to the st_size that fstat recorded. A read that returns 0 before then means the
    // file shrank in the meantime.
    for (off_t offset = 0; offset < info.st_size;) {
        ssize_t got = pread(fd, block, sizeof block, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            int error = got < 0 ? errno : 0;
            close(fd);
            return error ? unreadable(error) : "shorter than its size (written to while read?)";
        }
        feed_hex_check(check, block, static_cast<size_t>(got));
        offset += got;
    }
    close(fd);
    hex_check_result result = finish_hex_check(check);
    if (!result.intact)
        return "damaged at line " + std::to_string(result.line) + ": " + result.problem;
    return "";
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

bool is_image_name(const std::string& name)
{
    // 06123456.hex passes: it has twelve characters, .hex at offset 8, '0' then '6', and digits in
    // positions 2 to 7. 05123456.hex fails on its second character.
    if (name.size() != 12 || name.compare(8, 4, ".hex") != 0 || name[0] != '0' ||
        (name[1] != '6' && name[1] != '7'))
        return false;
    return std::all_of(name.begin() + 2, name.begin() + 8, is_digit);
}

image_folder_report check_image_folder(const std::string& folder, long long max_image_size,
                                       const std::atomic<bool>* stop)
{
    image_folder_report report;
    int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The listing gets a duplicate descriptor, because closedir closes the one fdopendir takes,
    // while folder_fd is still needed to open each file.
    DIR* listing = folder_fd < 0 ? nullptr : fdopendir(dup(folder_fd));
    if (!listing) {
        report.folder_error = strerror(errno);
        if (folder_fd >= 0)
            close(folder_fd);
        return report;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on error, so errno is cleared first to tell the two
    // apart.
    errno = 0;
    while (dirent* entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    if (errno != 0)
        report.folder_error = strerror(errno);
    closedir(listing);
    // Sorting gives the same report order on every run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // A stop request ends the loop between files, so files counts only the names that were
        // looked at.
        if (stop && *stop)
            break;
        ++report.files;
        if (!is_image_name(name)) {
            report.ignored.push_back(
                {name, "not named <serial number>.hex (0, 6 or 7, six digits, .hex)"});
            continue;
        }
        std::string problem = judge_file(folder_fd, name, max_image_size);
        if (problem.empty())
            ++report.servable;
        else
            report.refused.push_back({name, problem});
    }
    close(folder_fd);
    return report;
}

std::string summary_of(const image_folder_report& report)
{
    // A folder that failed before any file was listed gets only its error. One that broke off
    // midway still reports what it found, as in "3 files: 2 served, 1 not served (the folder could
    // not be listed to its end: ...)".
    if (!report.folder_error.empty() && report.files == 0)
        return "images folder unreadable (" + report.folder_error + ")";
    std::string summary = std::to_string(report.files) + " files: " +
                          std::to_string(report.servable) + " served, " +
                          std::to_string(report.refused.size()) + " not served";
    if (!report.ignored.empty())
        summary += ", " + std::to_string(report.ignored.size()) + " ignored";
    if (!report.folder_error.empty())
        summary += " (the folder could not be listed to its end: " + report.folder_error + ")";
    return summary;
}
