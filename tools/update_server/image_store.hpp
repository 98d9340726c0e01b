#pragma once
// The images the server hands out, one file DIR/<serial number>.hex each,
// kept in memory while the file doesn't change.
#include <map>
#include <memory>
#include <string>

using image_data = std::shared_ptr<const std::string>;

class image_store {
public:
    explicit image_store(std::string directory) : directory_(std::move(directory)) {}

    // The image for an 8-character serial number, or null when there is none
    // (no such file, not a regular file, unreadable, empty).
    image_data find(const std::string& serial_number);

private:
    struct cached_image {
        long long modified_ns;
        long long size;
        image_data data;
    };
    std::string directory_;
    std::map<std::string, cached_image> cache_;
};
