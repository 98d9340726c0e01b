/*
 * Lists an images folder and judges each entry as the server would, giving a report and a one-line
 * summary. check_image_folder reads every name first and sorts them. It sets aside names that fail
 * is_image_name and runs judge_file on the rest. judge_file opens each file by the shared rules
 * and reads its content. summary_of turns the report's counts into text.
 */
#include "images/image_folder_check.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "images/image_file_rules.hpp"

namespace {

std::string unreadable(int error)
{
    return std::string("unreadable (") + strerror(error) + ")";
}

// Empty when the file would be served, else why not: the server's own
// rules (image_file_rules.hpp), in its words for a listing.
std::string judge_file(int folder_fd, const std::string& name, long long max_image_size)
{
    opened_image_file opened = open_image_file(folder_fd, name, max_image_size);
    switch (opened.refusal) {
    case image_file_refusal::none:
        break;
    // A missing file shares the unreadable wording, so a name removed between listing and opening
    // shows ENOENT's message.
    case image_file_refusal::missing:
    case image_file_refusal::unreadable:
        return unreadable(opened.error);
    case image_file_refusal::outside:
        return "a link leading out of the images folder or onto another mount";
    case image_file_refusal::not_regular:
        return "not a regular file";
    case image_file_refusal::hard_links:
        return "has " + std::to_string(opened.info.st_nlink) +
               " hard links (replace images by rename)";
    case image_file_refusal::too_large:
        return "too large: " + std::to_string(opened.info.st_size) +
               " bytes, above --max-image-size " + std::to_string(max_image_size);
    }
    // Reached only when nothing was refused, so opened.fd is valid here, and it is closed right
    // after the read whatever the outcome.
    image_content_verdict content = check_image_content(opened.fd, opened.info.st_size);
    close(opened.fd);
    // EIO from the content check means the file ended before its stat size, as when it is
    // rewritten during the read.
    if (content.error == EIO)
        return "shorter than its size (written to while read?)";
    if (content.error)
        return unreadable(content.error);
    if (!content.check.intact)
        return "damaged at line " + std::to_string(content.check.line) + ": " +
               content.check.problem;
    return "";
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

bool is_image_name(const std::string& name)
{
    // For example, "06123456.hex" passes: 12 characters, ".hex" at offset 8, '0' then '6', and
    // digits in positions 2 to 7. "6123456.hex" fails, being one character short.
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
    // closedir closes the duplicate that fdopendir takes, so folder_fd stays open for opening each
    // file by name. A failed dup makes fdopendir fail too.
    DIR* listing = folder_fd < 0 ? nullptr : fdopendir(dup(folder_fd));
    if (!listing) {
        report.folder_error = strerror(errno);
        if (folder_fd >= 0)
            close(folder_fd);
        return report;
    }
    std::vector<std::string> names;
    // Cleared so that a null from readdir can be read correctly: errno still zero means the end,
    // anything else a read error. On an error, the names gathered so far are still judged.
    errno = 0;
    while (dirent* entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    if (errno != 0)
        report.folder_error = strerror(errno);
    closedir(listing);
    // Sorting here is what puts the refused and ignored lists in name order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // Names not reached once stop is set are left out of files as well.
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
    // The error replaces the summary only when nothing was counted. A listing cut short still
    // gives its counts, with the error appended.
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
