#pragma once
// The versions served last, held open in their serial number's slot: a few,
// whatever the number of images. A request whose file name still names that
// very file, unchanged, is served from the descriptor held: a stat in place
// of an open, a check and a close.
#include <cstddef>
#include <vector>

#include "images/image_answer.hpp"
#include "images/serial_key.hpp"

class held_versions {
public:
    explicit held_versions(std::size_t slots);

    // The version held for `key`, if the folder's name for it still names
    // that very file, unchanged; otherwise it lets it go.
    image_ref still_named(serial_key key, int folder_fd);
    void hold(serial_key key, image_ref image);
    // The file was removed or replaced: its space is freed at once.
    void let_go(serial_key key);
    void clear();

private:
    image_ref* slot_of(serial_key key);

    std::vector<image_ref> slots_;
};
