#include "image_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static image_data read_whole(int fd, long long size)
{
    auto data = std::make_shared<std::string>(static_cast<size_t>(size), '\0');
    size_t done = 0;
    while (done < data->size()) {
        ssize_t got = read(fd, data->data() + done, data->size() - done);
        if (got <= 0)
            return nullptr;
        done += static_cast<size_t>(got);
    }
    return data;
}

image_data image_store::find(const std::string& serial_number)
{
    std::string path = directory_ + "/" + serial_number + ".hex";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        cache_.erase(serial_number);
        return nullptr;
    }
    struct stat info;
    image_data data;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        long long modified = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL +
                             info.st_mtim.tv_nsec;
        auto cached = cache_.find(serial_number);
        if (cached != cache_.end() && cached->second.modified_ns == modified &&
            cached->second.size == info.st_size) {
            data = cached->second.data;
        } else if ((data = read_whole(fd, info.st_size))) {
            cache_[serial_number] = {modified, info.st_size, data};
        }
    }
    close(fd);
    return data;
}
