/*
 * Decides what the checking thread makes of one image file. judge_image opens it by the serving
 * rules and skips reading when its stamp matches the known version. It waits while its change time
 * is recent, and otherwise reads it through read_and_judge. read_and_judge turns a file altered
 * during the read into one still settling.
 */
#include "images/image_judgement.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "images/image_file_rules.hpp"

namespace {

using kind = image_judgement::kind;

std::string with_error(const char* what, int error)
{
    return std::string(what) + " (" + strerror(error) + ")";
}

// How much longer a file changed at `changed` must be left alone.
std::chrono::milliseconds settle_wait_for(const timespec& changed,
                                          std::chrono::milliseconds settle_time)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The change time is a wall-clock stamp, so it is measured against CLOCK_REALTIME. The
    // nanosecond part may go negative and the sum still comes out right.
    auto since_change = std::chrono::seconds(now.tv_sec - changed.tv_sec) +
                        std::chrono::nanoseconds(now.tv_nsec - changed.tv_nsec);
    // For example, with a settle time of 2000 ms: changed 500 ms ago, the wait is 1500 ms; changed
    // 3 s ago, the wait is -1000 ms and the file is read.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(settle_time - since_change);
    return std::min(wait, settle_time);  // a change time in the future waits the whole time
}

image_judgement judged(kind what)
{
    image_judgement judgement;
    judgement.what = what;
    return judgement;
}

// The open file's bytes, read through the check. A write during the check
// could have left a mix that looks damaged: such a file is left to settle.
image_judgement read_and_judge(const opened_image_file& opened,
                               std::chrono::milliseconds settle_time,
                               const std::atomic<bool>& stopping)
{
    image_content_verdict content = check_image_content(opened.fd, opened.info.st_size, &stopping);
    struct stat after;
    // The stamps before and after the read are compared, because a write in between could leave
    // the checked bytes a mix of two versions.
    bool unchanged = fstat(opened.fd, &after) == 0 && stamp_of(after) == stamp_of(opened.info);
    image_judgement judgement;
    // Tested first, so a stopped check reads as trouble rather than settling.
    if (content.error == ECANCELED) {
        judgement.what = kind::trouble;
        judgement.trouble = "its check was stopped";
    } else if (!unchanged || content.error == EIO) {
        judgement.what = kind::settling;
        // A file that changed during the read waits the full settle time, not a remainder.
        judgement.settle_wait = settle_time;
    } else if (content.error) {
        judgement.what = kind::trouble;
        judgement.trouble = with_error("cannot be read", content.error);
    } else {
        judgement.what = content.check.intact ? kind::intact : kind::damaged;
        judgement.damage = content.check;
        judgement.stamp = stamp_of(opened.info);
        judgement.digest = content.digest;
    }
    return judgement;
}

}  // namespace

image_judgement judge_image(int folder_fd, const std::string& name, long long max_image_size,
                            const file_stamp* known, std::chrono::milliseconds settle_time,
                            const std::atomic<bool>& stopping)
{
    opened_image_file opened = open_image_file(folder_fd, name, max_image_size);
    if (opened.refusal == image_file_refusal::missing)
        return judged(kind::missing);
    if (opened.refusal == image_file_refusal::unreadable) {
        image_judgement judgement = judged(kind::trouble);
        judgement.trouble = with_error("cannot be opened", opened.error);
        return judgement;
    }
    // The other refusals (outside, not regular, hard links, too large) need no message, and
    // open_image_file has already closed their descriptor.
    if (opened.refusal != image_file_refusal::none)
        return judged(kind::refused);
    image_judgement judgement;
    if (known && *known == stamp_of(opened.info)) {
        judgement = judged(kind::unchanged);
        judgement.stamp = *known;
    } else if (auto wait = settle_wait_for(opened.info.st_ctim, settle_time); wait.count() > 0) {
        judgement = judged(kind::settling);
        judgement.settle_wait = wait;
    } else {
        judgement = read_and_judge(opened, settle_time, stopping);
    }
    close(opened.fd);
    return judgement;
}
