#include "platform/posix/overlay_folder.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/vfs.h>
#include <unistd.h>

// The kernel's magic number for overlayfs (linux/magic.h).
constexpr long overlay_magic = 0x794c7630;

// A field of /proc/self/mountinfo, its octal escapes (\040 for a blank, \054
// for a comma) undone.
static std::string unescaped(const std::string& field)
{
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3') {
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

static bool is_under(const std::string& folder, const std::string& mount_point)
{
    if (mount_point == "/")
        return true;
    return folder.compare(0, mount_point.size(), mount_point) == 0 &&
           (folder.size() == mount_point.size() || folder[mount_point.size()] == '/');
}

// The value of one option in a mount's comma-separated options, escapes kept.
static std::string option_value(const std::string& options, const std::string& name)
{
    size_t at = 0;
    while (at < options.size()) {
        size_t end = options.find(',', at);
        if (end == std::string::npos)
            end = options.size();
        if (options.compare(at, name.size() + 1, name + "=") == 0)
            return options.substr(at + name.size() + 1, end - at - name.size() - 1);
        at = end + 1;
    }
    return "";
}

bool overlay_upper_folder(char* path, size_t size)
{
    struct statfs folder_system {};
    if (statfs(".", &folder_system) != 0 || folder_system.f_type != overlay_magic)
        return false;
    char current[4096];
    if (!getcwd(current, sizeof current))
        return false;
    FILE* mounts = fopen("/proc/self/mountinfo", "re");
    if (!mounts)
        return false;
    // The mount the current folder is on: the longest mount point above it.
    std::string best_point, best_root, best_upper;
    bool best_is_overlay = false;
    char line[8192];
    while (fgets(line, sizeof line, mounts)) {
        char root[4096], point[4096], type[64], options[4096];
        const char* separator = strstr(line, " - ");
        if (!separator || sscanf(line, "%*s %*s %*s %4095s %4095s", root, point) != 2 ||
            sscanf(separator + 3, "%63s %*s %4095s", type, options) != 2)
            continue;
        std::string mount_point = unescaped(point);
        if (!is_under(current, mount_point) || mount_point.size() < best_point.size())
            continue;
        best_point = mount_point;
        best_root = unescaped(root);
        best_is_overlay = strcmp(type, "overlay") == 0;
        best_upper = unescaped(option_value(options, "upperdir"));
    }
    fclose(mounts);
    // A layer given relative to where the overlay was mounted from can't be
    // found from here.
    if (!best_is_overlay || best_upper.empty() || best_upper[0] != '/')
        return false;
    std::string below = std::string(current).substr(best_point == "/" ? 0 : best_point.size());
    std::string root = best_root == "/" ? "" : best_root;
    snprintf(path, size, "%s%s%s", best_upper.c_str(), root.c_str(), below.c_str());
    return true;
}
