#pragma once
// How an image file is reached in the images folder and judged, the same for
// serving and for --check-images: never through a link leading out of the
// folder, never onto another mount, a regular file with a single link, at
// most --max-image-size bytes, and intact Intel HEX.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "image/hex_check.h"

// What the running kernel offers these rules. A test takes a feature away to
// run the way an older kernel takes.
struct kernel_features {
    bool openat2 = true;         // 5.6 and later
    bool statx_mount_id = true;  // 5.8 and later
};

// Opens a name in the images folder without blocking (a FIFO must not hold
// the event loop), without any link resolving outside the folder, and
// without crossing a mount point (a bind mount of an outside folder or
// file). Returns the descriptor, or -1 with errno (EXDEV or ELOOP for a link
// or mount that leads out). `mount_checked`, when given, tells whether the
// kernel itself refused any mount on the way (openat2; kernels before 5.6
// have none, and the file's mount must then be compared).
int open_beneath(int folder_fd, const std::string& name, bool* mount_checked = nullptr,
                 const kernel_features& kernel = {});

// Whether the open file lies on the folder's own mount. Compared by mount
// ID: on an overlayfs a file reports its layer's device, not the folder's.
bool on_folder_mount(int folder_fd, int file_fd, const kernel_features& kernel = {});

// Why a file is not opened as an image.
enum class image_file_refusal {
    none,         // opened: fd and info are set
    missing,      // no such file
    outside,      // a link leading out of the folder or onto another mount
    unreadable,   // the open failed otherwise (`error`)
    not_regular,  // a folder, a FIFO, a device...
    hard_links,   // more than one link: maybe the way into a file kept elsewhere
    too_large,    // above --max-image-size
};
struct opened_image_file {
    image_file_refusal refusal = image_file_refusal::none;
    int fd = -1;
    struct stat info {};
    int error = 0;  // when `unreadable`
};
// Opens IMAGES/name by the rules above; on a refusal nothing stays open.
opened_image_file open_image_file(int folder_fd, const std::string& name,
                                  long long max_image_size, const kernel_features& kernel = {});

// Reads the open file from its start and runs the same streaming check that
// vellor_update runs over what it downloads; stops at the first damage, or
// when `stop` is set (then `error` is ECANCELED). `error` is errno of a
// failed read, or EIO when the file ended before `size` bytes. `digest`:
// file_digest.hpp's of the bytes read, when the whole file was.
struct image_content_verdict {
    hex_check_result check;
    int error = 0;
    std::uint64_t digest = 0;
};
image_content_verdict check_image_content(int fd, off_t size,
                                          const std::atomic<bool>* stop = nullptr);
