// The verdicts kept across a restart (--verdict-cache): a restart reads only
// the images changed while the server was down, never serves a damaged one
// for a verdict kept, and a cache file it can't trust is ignored with a
// warning, every image judged as on a first start.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "hex_image.h"
#include "image_store_waits.h"
#include "program_run.h"
#include "server_process.h"
#include "update_requests.h"

namespace {

std::string request_for_serial(const std::string& serial)
{
    return update_request_for((" " + serial).c_str());
}

std::string serial_of(int number)
{
    char serial[16];
    snprintf(serial, sizeof serial, "06%06d", number);
    return serial;
}

const std::string damaged_hex = ":0100000001FF\n:00000001FF\n";

class verdict_cache_test : public ::testing::Test {
public:
    void SetUp() override
    {
        images_ = scratch_.file("images");
        mkdir(images_.c_str(), 0755);
        cache_ = scratch_.file("verdicts");
        for (int i = 1; i <= images; ++i)
            write_file(image_path(i), make_hex_image(3 + i % 7));
        write_file(images_ + "/07000001.hex", damaged_hex);
    }

    std::string image_path(int number) const { return images_ + "/" + serial_of(number) + ".hex"; }

    // A run of the server until every image of its start is judged; its log.
    std::string run_once(const std::string& images_folder)
    {
        server_process server(VELLOR_SERVER_BINARY, images_folder,
                              with_settle_time({"--verdict-cache", cache_}));
        EXPECT_TRUE(server.wait_for_log("verdict cache " + cache_ + ": ")) << server.log();
        EXPECT_EQ(server.stop(), 0);
        return server.log();
    }

    static constexpr int images = 40;
    scratch_directory scratch_;
    std::string images_, cache_;
};

}  // namespace

// Nothing changed: every intact verdict comes back with a stat, no image is
// read but the damaged one, which is logged at each start. Then images
// changed while the server was down (one damaged in place with its times put
// back, one replaced by rename, one removed, one added) are judged again,
// and only they.
TEST_F(verdict_cache_test, a_restart_reads_only_the_images_changed_meanwhile)
{
    std::string first = run_once(images_);
    EXPECT_NE(first.find("verdict cache " + cache_ + ": 0 verdicts taken back, 41 images read"),
              std::string::npos)
        << first;
    EXPECT_EQ(first.find("every image is judged again"), std::string::npos) << first;

    server_process again(VELLOR_SERVER_BINARY, images_,
                         with_settle_time({"--verdict-cache", cache_}));
    EXPECT_TRUE(again.wait_for_log("verdict cache " + cache_ +
                                   ": 40 verdicts taken back, 1 images read"))
        << again.log();
    EXPECT_TRUE(logged_soon(again, "images folder " + images_ +
                                       ": 41 files: 40 served, 1 not served"))
        << again.log();
    EXPECT_TRUE(logged_soon(again, "07000001.hex is damaged")) << again.log();
    fetch_result served = fetch_image(again.port(), {request_for_serial(serial_of(5))});
    EXPECT_TRUE(served.reply == read_file(image_path(5))) << served.reply.size();
    EXPECT_EQ(again.stop(), 0);

    struct stat before;
    ASSERT_EQ(stat(image_path(1).c_str(), &before), 0);
    std::string damaged = read_file(image_path(1));
    damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == '0' ? '1' : '0';
    int fd = open(image_path(1).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, damaged.data(), damaged.size(), 0), static_cast<ssize_t>(damaged.size()));
    close(fd);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, image_path(1).c_str(), times, 0), 0);
    std::string staged = images_ + "/.staged";
    std::string replacement = make_hex_image(30);
    write_file(staged, replacement);
    ASSERT_EQ(rename(staged.c_str(), image_path(2).c_str()), 0);
    ASSERT_EQ(unlink(image_path(3).c_str()), 0);
    write_file(image_path(99), make_hex_image(5));

    server_process changed(VELLOR_SERVER_BINARY, images_,
                           with_settle_time({"--verdict-cache", cache_}));
    EXPECT_TRUE(changed.wait_for_log("verdict cache " + cache_ +
                                     ": 37 verdicts taken back, 4 images read"))
        << changed.log();
    EXPECT_TRUE(logged_soon(changed, "images folder " + images_ +
                                         ": 41 files: 39 served, 2 not served"))
        << changed.log();
    fetch_result not_served = fetch_image(changed.port(), {request_for_serial(serial_of(1))});
    EXPECT_TRUE(not_served.closed_by_server);
    EXPECT_EQ(not_served.reply, "");
    EXPECT_TRUE(fetch_image(changed.port(), {request_for_serial(serial_of(2))}).reply ==
                replacement);
    EXPECT_EQ(fetch_image(changed.port(), {request_for_serial(serial_of(3))}).reply, "");
}

// A folder of more names than a part of the listing takes (4,096): the
// parts are taken in while the next ones are listed, and every verdict comes
// back from the cache, none read again.
TEST_F(verdict_cache_test, a_restart_lists_a_large_folder_in_parts_and_reads_no_image)
{
    std::string large = scratch_.file("large");
    mkdir(large.c_str(), 0755);
    const std::string image = make_hex_image(3);
    const int count = 10000;
    for (int i = 0; i < count; ++i)
        write_file(large + "/" + serial_of(100000 + i) + ".hex", image);
    std::string first = run_once(large);
    EXPECT_NE(first.find(": 0 verdicts taken back, 10000 images read"), std::string::npos)
        << first;

    server_process again(VELLOR_SERVER_BINARY, large,
                         with_settle_time({"--verdict-cache", cache_}));
    EXPECT_TRUE(again.wait_for_log("verdict cache " + cache_ +
                                   ": 10000 verdicts taken back, 0 images read"))
        << again.log();
    EXPECT_TRUE(logged_soon(again, "images folder " + large +
                                       ": 10000 files: 10000 served, 0 not served"))
        << again.log();
    EXPECT_TRUE(fetch_image(again.port(), {request_for_serial(serial_of(100000 + count - 1))})
                    .reply == image);
    EXPECT_EQ(again.stop(), 0);
}

// A cache file the server can't trust: a warning that says why, and every
// image judged as on a first start (and served).
TEST_F(verdict_cache_test, a_damaged_or_foreign_cache_is_ignored_with_a_warning)
{
    struct spoiling {
        const char* name;
        std::function<void(const std::string& cache, verdict_cache_test& test)> spoil;
        const char* why;
    };
    const spoiling cases[] = {
        {"not a cache", [](const std::string& cache, verdict_cache_test&) {
             write_file(cache, "images 06000001 intact\n");
         }, "not a verdict cache"},
        {"cut short", [](const std::string& cache, verdict_cache_test&) {
             ASSERT_EQ(truncate(cache.c_str(), static_cast<off_t>(read_file(cache).size()) - 9), 0);
         }, "damaged (its length)"},
        {"a byte changed", [](const std::string& cache, verdict_cache_test&) {
             std::string bytes = read_file(cache);
             bytes[bytes.size() / 2] ^= 0x20;
             write_file(cache, bytes);
         }, "damaged (its digest)"},
        {"a named pipe", [](const std::string& cache, verdict_cache_test&) {
             ASSERT_EQ(unlink(cache.c_str()), 0);
             ASSERT_EQ(mkfifo(cache.c_str(), 0600), 0);
         }, "not a regular file"},
        {"another folder's", [](const std::string&, verdict_cache_test& test) {
             std::string other = test.scratch_.file("other");
             mkdir(other.c_str(), 0755);
             write_file(other + "/06000001.hex", make_hex_image(3));
             test.run_once(other);
         }, "made for another images folder"},
    };
    for (const spoiling& c : cases) {
        unlink(cache_.c_str());
        run_once(images_);
        c.spoil(cache_, *this);
        server_process server(VELLOR_SERVER_BINARY, images_,
                              with_settle_time({"--verdict-cache", cache_}));
        EXPECT_TRUE(server.wait_for_log("verdict cache " + cache_ + " " + c.why +
                                        ": every image is judged again"))
            << c.name << "\n" << server.log();
        EXPECT_TRUE(server.wait_for_log("verdict cache " + cache_ +
                                        ": 0 verdicts taken back, 41 images read"))
            << c.name << "\n" << server.log();
        EXPECT_TRUE(fetch_image(server.port(), {request_for_serial(serial_of(7))}).reply ==
                    read_file(image_path(7)))
            << c.name;
    }
}
