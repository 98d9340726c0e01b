/*
 * Owns an image version's descriptor, decides whether that open file still holds the bytes judged,
 * and builds the image_answer values a look-up returns. still_the_version compares fstat data
 * first and rereads and hashes the file only when the change time alone has moved. image_refused
 * maps each refusal of the serving rules onto a log reason and a cause.
 */
#include "images/image_answer.hpp"

#include <unistd.h>

#include <cstring>

#include "images/file_digest.hpp"
#include "images/image_file_rules.hpp"

image_version::image_version(std::string serial_number, int fd, const file_stamp& stamp,
                             std::uint64_t digest)
    : serial_number(std::move(serial_number)), fd(fd), stamp(stamp), digest(digest)
{
}

image_version::~image_version()
{
    // A version with no file open (fd -1 while its check runs) has nothing to close.
    if (fd >= 0)
        close(fd);
}

// The read happens on the event loop, but only for a download whose file's
// change time moved while it was sent, and it reads what the download just
// read: at most --max-image-size bytes, most likely from the page cache.
bool still_the_version(const image_version& image)
{
    struct stat info;
    // A differing size or modification time already means the bytes changed, so no digest is
    // needed.
    if (image.fd < 0 || fstat(image.fd, &info) != 0 || !same_bytes(image.stamp, info))
        return false;
    // With size and modification time equal and an unchanged change time, the version counts as
    // the same without any read.
    if (stamp_of(info).changed_ns == image.stamp.changed_ns)
        return true;
    std::uint64_t digest = 0;
    // Otherwise the whole file is hashed again at its current size, which equals the judged size
    // here, and the result is compared with the judged digest.
    return file_digest(image.fd, info.st_size, digest) && digest == image.digest;
}

namespace {

using cause = image_answer::cause;

image_answer not_served(cause why, std::string reason, std::string kind_of_reason = "")
{
    // The default empty kind means the reason has no particulars to strip.
    return {image_answer::kind::none, nullptr, std::move(reason), std::move(kind_of_reason), why};
}

}  // namespace

image_answer image_found(image_ref image)
{
    return {image_answer::kind::image, std::move(image), "", "", cause::none};
}

image_answer image_being_checked(image_ref image)
{
    return {image_answer::kind::checking, std::move(image), "", "", cause::none};
}

image_answer no_image()
{
    return not_served(cause::no_image, "no image");
}

image_answer damaged_image()
{
    return not_served(cause::damaged, "damaged image");
}

image_answer image_refused(const opened_image_file& opened)
{
    switch (opened.refusal) {
    case image_file_refusal::none:
    // No refusal, or a missing file, falls through to the plain no-image answer below.
    case image_file_refusal::missing:
        break;
    case image_file_refusal::outside:
        return not_served(cause::refused,
                          "image a link leading out of the images folder or onto another mount");
    case image_file_refusal::unreadable:
        // An unreadable file is the server's own trouble, so the answer is failed rather than
        // none; the log's kind leaves out the errno text.
        return {image_answer::kind::failed, nullptr,
                std::string("image unreadable (") + strerror(opened.error) + ")",
                "image unreadable", cause::unreadable};
    case image_file_refusal::not_regular:
        return not_served(cause::refused, "image not a regular file");
    case image_file_refusal::hard_links:
        return not_served(cause::refused,
                          "image has " + std::to_string(opened.info.st_nlink) + " hard links",
                          "image has hard links");
    case image_file_refusal::too_large:
        // The size goes into the full reason but not into the kind, so every oversized image is
        // counted under one kind.
        return not_served(cause::refused,
                          "image of " + std::to_string(opened.info.st_size) +
                              " bytes, above --max-image-size",
                          "image above --max-image-size");
    }
    return no_image();
}

image_answer image_trouble(const std::string& trouble)
{
    return {image_answer::kind::failed, nullptr, "image " + trouble, "image trouble", cause::trouble};
}

image_answer images_folder_unreadable()
{
    return {image_answer::kind::failed, nullptr, "images folder unreadable", "", cause::no_folder};
}
