#pragma once
// What a look-up in the image store gives a request: a version of the image
// held open, or why there is none, in the log's words.
#include <cstdint>
#include <memory>
#include <string>

#include "images/file_stamp.hpp"

struct opened_image_file;

// One request's hold on a version: the image file open, its stamp confirmed
// to be the version judged intact. (While its check is under way, only the
// serial number: fd is -1.)
struct image_version {
    image_version(std::string serial_number, int fd, const file_stamp& stamp,
                  std::uint64_t digest = 0);
    ~image_version();
    image_version(const image_version&) = delete;
    image_version& operator=(const image_version&) = delete;

    std::string serial_number;
    int fd;
    file_stamp stamp;
    std::uint64_t digest;  // of the bytes judged (file_digest.hpp)
};
using image_ref = std::shared_ptr<image_version>;

// Whether the open file still holds the bytes judged: its size and
// modification time (fstat on its descriptor), and, when its change time
// has moved since (a write that put the modification time back, but also a
// rename, chmod, link or unlink), the digest of its bytes read again.
bool still_the_version(const image_version& image);

struct image_answer {
    // none: answered like an unknown serial number (closed without a word);
    // failed: the server's own trouble, so the connection is reset and the
    // client sees a failed download instead of "no image".
    // checking: the version is new and being checked; wait with when_checked.
    enum class kind { image, none, failed, checking } what;
    image_ref image;     // when `image` or `checking`
    std::string reason;  // otherwise: what the log says
    std::string kind = "";  // the reason without its particulars, when they differ
    // Why there is no image, for the counting; `refused` covers the serving
    // rules' refusals (a link out, not a regular file, hard links, too large).
    enum class cause { none, no_image, damaged, refused, unreadable, trouble, no_folder };
    cause why = cause::none;
};

image_answer image_found(image_ref image);
image_answer image_being_checked(image_ref image);
image_answer no_image();
image_answer damaged_image();
// The serving rules turned the file away, or it couldn't be opened.
image_answer image_refused(const opened_image_file& opened);
// The server couldn't judge the version (descriptors, a read error):
// `trouble` says how.
image_answer image_trouble(const std::string& trouble);
image_answer images_folder_unreadable();
