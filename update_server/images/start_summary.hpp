#pragma once
// The one line the server logs at start: what --check-images would say of the
// images folder, once every image of the start's listing has been judged.
#include <optional>
#include <unordered_set>

#include "images/folder_watch.hpp"
#include "images/image_folder_check.hpp"

class start_summary {
public:
    // A listing of the folder: the first one is the start's. The report,
    // when nothing in it is left to judge.
    std::optional<image_folder_report> listed(const folder_listing& listing);
    // An image judged: the report once it was the last of the start's
    // listing left.
    std::optional<image_folder_report> judged(serial_key key, bool served);
    // The folder was replaced: the start's line is for the start's folder.
    void drop();

private:
    image_folder_report report() const;

    bool listed_ = false, due_ = true;
    std::unordered_set<serial_key> left_;
    unsigned long entries_ = 0, images_ = 0, served_ = 0;
};
