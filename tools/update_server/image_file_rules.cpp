/*
 * Opens image files so that no link or mount leads outside the images folder, and checks after
 * opening that a file shares the folder's mount.
 */
#include "image_file_rules.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

int open_beneath(int folder_fd, const std::string& name)
{
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // RESOLVE_BENEATH refuses any step above folder_fd, RESOLVE_NO_XDEV refuses any mount
    // crossing, and RESOLVE_NO_MAGICLINKS refuses /proc-style links.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    long fd = syscall(SYS_openat2, folder_fd, name.c_str(), &how, sizeof how);
    // The fallback refuses a link only as the last path component, where O_NOFOLLOW makes the open
    // fail with ELOOP.
    if (fd < 0 && errno == ENOSYS)  // kernels before 5.6: no links at all
        fd = openat(folder_fd, name.c_str(),
                    O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    return static_cast<int>(fd);
}

bool on_folder_mount(int folder_fd, int file_fd)
{
    struct statx folder, file;
    if (statx(folder_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &folder) != 0 ||
        statx(file_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &file) != 0)
        return false;
    // A mount ID is used only when both statx calls report one.
    if ((folder.stx_mask & file.stx_mask & STATX_MNT_ID) != 0)
        return folder.stx_mnt_id == file.stx_mnt_id;
    // Kernels before 5.8 name no mount: the device is the best left.
    return folder.stx_dev_major == file.stx_dev_major &&
           folder.stx_dev_minor == file.stx_dev_minor;
}
