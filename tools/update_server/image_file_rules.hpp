#pragma once
// How an image file is reached in the images folder, the same for serving and
// for --check-images: never through a link leading out of the folder, never
// onto another mount.
#include <string>

// Opens a name in the images folder without blocking (a FIFO must not hold
// the event loop), without any link resolving outside the folder, and
// without crossing a mount point (a bind mount of an outside folder or
// file). Returns the descriptor, or -1 with errno (EXDEV or ELOOP for a link
// or mount that leads out).
int open_beneath(int folder_fd, const std::string& name);

// Whether the open file lies on the folder's own mount. Compared by mount
// ID: on an overlayfs a file reports its layer's device, not the folder's.
bool on_folder_mount(int folder_fd, int file_fd);
