#include "images/held_versions.hpp"

#include <fcntl.h>
#include <sys/stat.h>

held_versions::held_versions(std::size_t slots) : slots_(slots > 0 ? slots : 1) {}

// The name is looked at without following a link: a link, another file,
// or this one renamed, linked, written or changed in its mode, each shows
// another identity or change time, and the request opens it as any other.
image_ref held_versions::still_named(serial_key key, int folder_fd)
{
    image_ref* held = slot_of(key);
    if (!held)
        return nullptr;
    struct stat info;
    bool same = fstatat(folder_fd, image_name_of(key).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(info.st_mode) && info.st_nlink == 1 && stamp_of(info) == (*held)->stamp;
    if (!same) {
        held->reset();
        return nullptr;
    }
    return *held;
}

void held_versions::hold(serial_key key, image_ref image)
{
    slots_[key % slots_.size()] = std::move(image);
}

void held_versions::let_go(serial_key key)
{
    if (image_ref* held = slot_of(key))
        held->reset();
}

void held_versions::clear()
{
    for (image_ref& held : slots_)
        held.reset();
}

// The slot of a version held open for this serial number, if one is.
image_ref* held_versions::slot_of(serial_key key)
{
    image_ref& held = slots_[key % slots_.size()];
    serial_key held_key;
    return held && serial_key_of(held->serial_number, held_key) && held_key == key ? &held
                                                                                  : nullptr;
}
