#pragma once
// The one line the server logs at start: what --check-images would say of the
// images folder, once every image of the start's listing has been judged.
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "images/image_folder_check.hpp"
#include "images/serial_key.hpp"

class start_summary {
public:
    // A part of the folder's listing number `listing`: its names
    // (`entries`), the images in it still to judge and those whose kept
    // verdict (intact) was taken back. The first listing to end is the
    // start's; a newer listing begun before it ended starts the count
    // again. The report, when nothing of it is left to judge.
    std::optional<image_folder_report> listed(std::uint32_t listing, unsigned long entries,
                                              const std::vector<serial_key>& to_judge,
                                              unsigned long kept, bool last);
    // An image judged: the report once it was the last of the start's
    // listing left.
    std::optional<image_folder_report> judged(serial_key key, bool served);
    // The folder was replaced: the start's line is for the start's folder.
    void drop();

private:
    image_folder_report report() const;

    bool listed_ = false, due_ = true;
    std::uint32_t listing_ = 0;
    std::unordered_set<serial_key> left_;
    unsigned long entries_ = 0, images_ = 0, served_ = 0;
};
