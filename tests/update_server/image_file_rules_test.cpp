// The serving rules on the ways older kernels take: without openat2 (before
// 5.6) no link is followed at all and the file's mount is compared after the
// open; without a mount ID from statx (before 5.8) the device is compared.
// Each is run on this kernel by taking the feature away.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "hex_image.h"
#include "images/image_file_rules.hpp"
#include "program_run.h"

namespace {

const kernel_features this_kernel{};
const kernel_features without_openat2{false, true};
const kernel_features without_mount_id{true, false};
const kernel_features neither{false, false};

class image_file_rules_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_path_ = scratch_.file("images");
        mkdir(folder_path_.c_str(), 0755);
        folder_ = open(folder_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder_, 0);
        write_file(folder_path_ + "/06000001.hex", make_hex_image(3));
        write_file(scratch_.file("outside.hex"), make_hex_image(3));
        ASSERT_EQ(symlink("06000001.hex", (folder_path_ + "/06000002.hex").c_str()), 0);
        ASSERT_EQ(symlink("../outside.hex", (folder_path_ + "/06000003.hex").c_str()), 0);
    }
    void TearDown() override
    {
        if (folder_ >= 0)
            close(folder_);
    }

    image_file_refusal refusal_of(const std::string& name, const kernel_features& kernel)
    {
        opened_image_file opened = open_image_file(folder_, name, 1 << 20, kernel);
        if (opened.fd >= 0)
            close(opened.fd);
        return opened.refusal;
    }

    scratch_directory scratch_;
    std::string folder_path_;
    int folder_ = -1;
};

}  // namespace

TEST_F(image_file_rules_test, without_openat2_no_link_is_followed)
{
    struct {
        const char* name;
        const kernel_features& kernel;
        image_file_refusal expected;
    } cases[] = {
        {"06000001.hex", this_kernel, image_file_refusal::none},
        {"06000001.hex", without_openat2, image_file_refusal::none},
        {"06000001.hex", neither, image_file_refusal::none},
        // A link to another image of the folder: followed only beneath it.
        {"06000002.hex", this_kernel, image_file_refusal::none},
        {"06000002.hex", without_openat2, image_file_refusal::outside},
        {"06000003.hex", this_kernel, image_file_refusal::outside},
        {"06000003.hex", without_openat2, image_file_refusal::outside},
        {"06000009.hex", without_openat2, image_file_refusal::missing},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal_of(c.name, c.kernel), c.expected)
            << c.name << (c.kernel.openat2 ? "" : " without openat2")
            << (c.kernel.statx_mount_id ? "" : " without a mount ID");
    bool mount_checked = true;
    int fd = open_beneath(folder_, "06000001.hex", &mount_checked, without_openat2);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
    EXPECT_FALSE(mount_checked) << "without openat2 the mount must be compared after the open";
}

// A file on another file system is on another mount either way.
TEST_F(image_file_rules_test, without_a_mount_id_the_device_tells_the_mount)
{
    int same = open((folder_path_ + "/06000001.hex").c_str(), O_RDONLY | O_CLOEXEC);
    int other = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(same, 0);
    ASSERT_GE(other, 0);
    for (const kernel_features& kernel : {this_kernel, without_mount_id}) {
        EXPECT_TRUE(on_folder_mount(folder_, same, kernel)) << kernel.statx_mount_id;
        EXPECT_FALSE(on_folder_mount(folder_, other, kernel)) << kernel.statx_mount_id;
    }
    close(same);
    close(other);
}

// A bind mount of a file of the same file system onto an image's name: the
// mount ID tells it apart; the device alone can't, as documented for
// kernels before 5.8.
TEST_F(image_file_rules_test, a_bind_mount_is_told_apart_by_its_mount_id_only)
{
    std::string target = folder_path_ + "/06000004.hex";
    write_file(target, "");
    if (mount(scratch_.file("outside.hex").c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "a bind mount needs root: " << strerror(errno);
    int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_FALSE(on_folder_mount(folder_, fd, this_kernel));
    EXPECT_TRUE(on_folder_mount(folder_, fd, without_mount_id));
    close(fd);
    // openat2 refuses the crossing itself; without it, the mount ID does.
    EXPECT_EQ(refusal_of("06000004.hex", this_kernel), image_file_refusal::outside);
    EXPECT_EQ(refusal_of("06000004.hex", without_openat2), image_file_refusal::outside);
    umount2(target.c_str(), MNT_DETACH);
}
