/*
 * Opens a name in an already open images folder, decides whether it may be served, and reads its
 * bytes through the hex check. open_beneath asks the kernel to refuse links and mount crossings,
 * and falls back to a plain no-follow open. open_image_file maps an open failure to a refusal,
 * then checks kind, link count, mount and size on the descriptor. It calls on_folder_mount only
 * when the kernel did not check the mount itself.
 */
#include "images/image_file_rules.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#define XXH_INLINE_ALL
#include <xxhash.h>

int open_beneath(int folder_fd, const std::string& name, bool* mount_checked,
                 const kernel_features& kernel)
{
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    long fd = -1;
    // Set in advance so that when openat2 is not tried, the test below sees ENOSYS and falls back
    // exactly as on a kernel without the call.
    errno = ENOSYS;
    if (kernel.openat2)
        fd = syscall(SYS_openat2, folder_fd, name.c_str(), &how, sizeof how);
    // Only a missing syscall leads to the fallback. Any other openat2 failure, such as EXDEV or
    // ELOOP, stays a failure, with mount_checked reported true.
    bool by_openat2 = !(fd < 0 && errno == ENOSYS);
    if (!by_openat2)  // kernels before 5.6: no links at all
        fd = openat(folder_fd, name.c_str(),
                    O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (mount_checked)
        *mount_checked = by_openat2;
    return static_cast<int>(fd);
}

bool on_folder_mount(int folder_fd, int file_fd, const kernel_features& kernel)
{
    struct statx folder, file;
    if (statx(folder_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &folder) != 0 ||
        statx(file_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &file) != 0)
        return false;
    if (!kernel.statx_mount_id)
        folder.stx_mask &= ~STATX_MNT_ID;
    if ((folder.stx_mask & file.stx_mask & STATX_MNT_ID) != 0)
        return folder.stx_mnt_id == file.stx_mnt_id;
    // Kernels before 5.8 name no mount: the device is the best left.
    return folder.stx_dev_major == file.stx_dev_major &&
           folder.stx_dev_minor == file.stx_dev_minor;
}

opened_image_file open_image_file(int folder_fd, const std::string& name,
                                  long long max_image_size, const kernel_features& kernel)
{
    opened_image_file opened;
    opened.refusal = image_file_refusal::none;
    bool mount_checked = false;
    opened.fd = open_beneath(folder_fd, name, &mount_checked, kernel);
    if (opened.fd < 0) {
        opened.error = errno;
        opened.refusal = opened.error == ENOENT || opened.error == ENOTDIR
                             ? image_file_refusal::missing
                         : opened.error == EXDEV || opened.error == ELOOP
                             ? image_file_refusal::outside
                             : image_file_refusal::unreadable;
        return opened;
    }
    // A failed fstat counts as not_regular. Because of the order of these tests, a FIFO with
    // several links is reported as not_regular, not hard_links.
    if (fstat(opened.fd, &opened.info) != 0 || !S_ISREG(opened.info.st_mode))
        opened.refusal = image_file_refusal::not_regular;
    else if (opened.info.st_nlink != 1)
        opened.refusal = image_file_refusal::hard_links;
    // RESOLVE_NO_XDEV refused every mount crossing on the way, a bind mount
    // of a file onto the name included: the file is on the folder's mount.
    else if (!mount_checked && !on_folder_mount(folder_fd, opened.fd, kernel))
        opened.refusal = image_file_refusal::outside;
    else if (opened.info.st_size > max_image_size)
        opened.refusal = image_file_refusal::too_large;
    // info stays filled after a refusal, so callers can still report the link count or size that
    // caused it.
    if (opened.refusal != image_file_refusal::none) {
        close(opened.fd);
        opened.fd = -1;
    }
    return opened;
}

image_content_verdict check_image_content(int fd, off_t size, const std::atomic<bool>* stop)
{
    // One 64 KiB buffer per thread is reused across calls, which keeps it off the stack and lets
    // checks on different threads run side by side.
    static thread_local char block[64 * 1024];
    image_content_verdict verdict{};
    hex_check check;
    start_hex_check(check);
    XXH3_state_t digest;
    XXH3_64bits_reset(&digest);
    for (off_t offset = 0; offset < size && check.result.intact;) {
        if (stop && *stop) {
            verdict.error = ECANCELED;
            return verdict;
        }
        ssize_t got = pread(fd, block, sizeof block, offset);
        if (got < 0 && errno == EINTR)
            continue;
        // A read of zero bytes before offset reaches size means the file shrank since fstat, and
        // is reported as EIO.
        if (got <= 0) {
            verdict.error = got < 0 ? errno : EIO;
            return verdict;
        }
        feed_hex_check(check, block, static_cast<std::size_t>(got));
        XXH3_64bits_update(&digest, block, static_cast<std::size_t>(got));
        offset += got;
    }
    // After damage the loop stops early, so the result is taken as it stands and the digest covers
    // only the bytes read up to that point.
    verdict.check = check.result.intact ? finish_hex_check(check) : check.result;
    verdict.digest = XXH3_64bits_digest(&digest);
    return verdict;
}
