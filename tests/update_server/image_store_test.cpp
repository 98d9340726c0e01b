// The server's image store: one checked copy per image version, shared by
// every request for it, within --cache-size; the server's own trouble is a
// reset and is tried again; a download finishes with the version it
// started with. Each case runs with the copies' temporary folder on a tmpfs
// and on a disk, since an unnamed file behaves differently on each.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/update_run_fixture.h"
#include "hex_image.h"
#include "server_process.h"
#include "update_requests.h"

namespace {

using steady = std::chrono::steady_clock;

std::string request_for_serial(const std::string& serial)
{
    return update_request_for((" " + serial).c_str());
}

bool on_tmpfs(const std::string& path)
{
    struct statfs info;
    return statfs(path.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC;
}

// A tmpfs of its own, mounted for the test (root only), unmounted after.
struct tmpfs_mount {
    tmpfs_mount(const std::string& path, const std::string& size) : path(path)
    {
        mkdir(path.c_str(), 0700);
        if (mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0)
            mounted = true;
        else
            why = strerror(errno);
    }
    ~tmpfs_mount()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
    std::string path;
    bool mounted = false;
    std::string why;
};

// Bytes the server has written with write() and its kin so far.
long long bytes_written_by(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    long long value = 0;
    while (io >> name >> value) {
        if (name == "wchar:")
            return value;
    }
    return -1;
}

// The log comes a moment after the reset it tells of.
bool logged_soon(server_process& server, const std::string& text)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server.log().find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return server.log().find(text) != std::string::npos;
}

enum class copy_place { tmpfs, disk };

std::string name_of(const ::testing::TestParamInfo<copy_place>& info)
{
    return info.param == copy_place::tmpfs ? "copies_on_tmpfs" : "copies_on_disk";
}

class image_store_test : public update_run_test,
                         public ::testing::WithParamInterface<copy_place> {
protected:
    void SetUp() override
    {
        update_run_test::SetUp();
        images_ = scratch_.file("images");
        mkdir(images_.c_str(), 0755);
        if (GetParam() == copy_place::tmpfs) {
            tmpfs_ = std::make_unique<tmpfs_mount>(scratch_.file("tmpfs"), "64m");
            if (!tmpfs_->mounted)
                GTEST_SKIP() << "mounting a tmpfs for the copies needs root: " << tmpfs_->why;
            copies_ = tmpfs_->path;
        } else {
            // Beside the test program, in the build tree: a disk, not /tmp.
            char name[] = "store-copies-XXXXXX";
            ASSERT_NE(mkdtemp(name), nullptr);
            copies_ = std::filesystem::absolute(name).string();
            if (on_tmpfs(copies_))
                GTEST_SKIP() << "the build tree is on a tmpfs, no disk folder for the copies";
        }
    }
    void TearDown() override
    {
        for (int fd : held_)
            close(fd);
        if (GetParam() == copy_place::disk && !copies_.empty())
            std::filesystem::remove_all(copies_);
    }

    std::vector<std::string> environment() const { return {"TMPDIR=" + copies_}; }

    // Copies the server holds open now: unnamed files in the copies' folder,
    // or memory files.
    static int copies_held(server_process& server)
    {
        int copies = 0;
        for (const std::string& target : server.descriptor_targets())
            copies += target.find("(deleted)") != std::string::npos;
        return copies;
    }

    // A download that is under way and stays so: a small window, never read.
    int start_stalled_download(int port, const std::string& serial)
    {
        int fd = connect_small_window(port, 4096);
        std::string request = request_for_serial(serial);
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char first;
        EXPECT_EQ(recv(fd, &first, 1, MSG_PEEK), 1) << serial;
        held_.push_back(fd);
        return fd;
    }

    void release_stalled_downloads()
    {
        for (int fd : held_) {
            linger abortive{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            close(fd);
        }
        held_.clear();
    }

    // The image files were written long enough ago to be checked at once.
    static void let_files_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

    program_result owner_asks_for(int port, const std::string& serial_digits)
    {
        write_file(adapter_state(), "bootloader\n");
        return run(port, "y\n" + serial_digits + "\ny\n");
    }

    std::string images_;
    std::string copies_;
    std::unique_ptr<tmpfs_mount> tmpfs_;
    std::vector<int> held_;
};

}  // namespace

// Every request for a version is sent from the one copy, whatever the
// temporary folder is; the owner's run flashes the image whole.
TEST_P(image_store_test, serves_every_request_from_one_checked_copy)
{
    std::string small = make_hex_image(3);
    std::string large = make_hex_image(200000);  // about 9 MiB, more than the sockets hold
    write_file(images_ + "/06123456.hex", small);
    write_file(images_ + "/07000001.hex", large);
    let_files_settle();
    server_process server(VELLOR_SERVER_BINARY, images_, {}, environment());

    program_result result = owner_asks_for(server.port(), "6123456");
    EXPECT_EQ(result.exit_code(), 0) << result.output << server.log();
    EXPECT_EQ(read_file(flashed_image()), small);
    for (int i = 0; i < 8; ++i)  // within the share of downloads of one address
        start_stalled_download(server.port(), "07000001");
    EXPECT_EQ(copies_held(server), 2) << server.log();
    fetch_result whole = fetch_image(server.port(), {request_for_serial("07000001")});
    EXPECT_TRUE(whole.closed_by_server);
    EXPECT_TRUE(whole.reply == large) << whole.reply.size() << " bytes\n" << server.log();
    EXPECT_EQ(server.log().find("is damaged"), std::string::npos) << server.log();
    release_stalled_downloads();
}

// Copies being sent count against --cache-size with the cached ones: a new
// image that doesn't fit is not copied, its request is reset (the owner is
// told of a failed download, not of a wrong serial number), and once the
// copies are free it is served.
TEST_P(image_store_test, never_copies_beyond_its_budget)
{
    std::vector<std::string> images;
    for (int i = 0; i < 3; ++i) {
        images.push_back(make_hex_image(200000 + i));  // about 9 MiB each
        write_file(images_ + "/0700000" + std::to_string(i + 1) + ".hex", images.back());
    }
    let_files_settle();
    server_process server(VELLOR_SERVER_BINARY, images_,
                          {"--cache-size", std::to_string(20 << 20)}, environment());
    for (int i = 0; i < 4; ++i) {
        start_stalled_download(server.port(), "07000001");
        start_stalled_download(server.port(), "07000002");
    }
    EXPECT_EQ(copies_held(server), 2);

    program_result refused = owner_asks_for(server.port(), "7000003");
    EXPECT_EQ(refused.exit_code(), 1) << refused.output;
    EXPECT_EQ(refused.output.find("Wrong serial number!"), std::string::npos) << refused.output;
    EXPECT_FALSE(file_exists(flashed_image()));
    EXPECT_EQ(copies_held(server), 2);
    EXPECT_TRUE(logged_soon(server, "serial 07000003: no room for its copy")) << server.log();

    release_stalled_downloads();
    program_result served = owner_asks_for(server.port(), "7000003");
    EXPECT_EQ(served.exit_code(), 0) << served.output << server.log();
    EXPECT_TRUE(read_file(flashed_image()) == images[2]);
}

// An image asked for and given up at once, many different ones in a row:
// their checks are dropped, their files closed, and an owner's request that
// follows is served.
TEST_P(image_store_test, drops_the_checks_nobody_waits_for)
{
    constexpr int images = 60;
    for (int i = 0; i < images; ++i)
        write_file(images_ + "/0600" + std::to_string(1000 + i) + ".hex", make_hex_image(2000));
    std::string owners = make_hex_image(5);
    write_file(images_ + "/06123456.hex", owners);
    let_files_settle();
    server_process server(VELLOR_SERVER_BINARY, images_, {}, environment());
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < images; ++i) {
            int fd = connect_loopback(server.port());
            std::string request = request_for_serial("0600" + std::to_string(1000 + i));
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            linger abortive{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            close(fd);
        }
    }
    program_result result = owner_asks_for(server.port(), "6123456");
    EXPECT_EQ(result.exit_code(), 0) << result.output << server.log();
    EXPECT_EQ(read_file(flashed_image()), owners);

    // No image file stays open once its check has ended or was dropped:
    // only the images folder itself.
    auto files_open = [&] {
        int open_files = 0;
        for (const std::string& target : server.descriptor_targets())
            open_files += target.rfind(images_, 0) == 0;
        return open_files;
    };
    auto deadline = steady::now() + std::chrono::seconds(10);
    while (files_open() > 1 && steady::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(files_open(), 1) << server.log();
    EXPECT_EQ(server.log().find("is damaged"), std::string::npos) << server.log();
}

// A new version renamed over the image, or the image's mode changed, while
// slow downloads run: each finishes whole with the version it started with,
// and new requests get the new version.
TEST_P(image_store_test, a_download_in_progress_finishes_with_its_version)
{
    std::string first = make_hex_image(200000);  // about 9 MiB
    std::string second = first;
    for (char& c : second)
        if (c == 'A')
            c = 'a';  // the same image in lower-case digits: same size, other bytes
    std::string path = images_ + "/07000001.hex";
    write_file(path, first);
    let_files_settle();
    server_process server(VELLOR_SERVER_BINARY, images_, {}, environment());
    std::vector<int> slow;
    for (int i = 0; i < 3; ++i)
        slow.push_back(start_stalled_download(server.port(), "07000001"));
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    std::string staged = images_ + "/.07000001.hex.new";
    write_file(staged, second);
    ASSERT_EQ(rename(staged.c_str(), path.c_str()), 0);
    for (int fd : slow) {
        std::string reply;
        EXPECT_TRUE(read_to_end(fd, reply, 0, 16384));
        EXPECT_TRUE(reply == first) << reply.size() << " bytes\n" << server.log();
    }
    fetch_result now = fetch_image(server.port(), {request_for_serial("07000001")});
    EXPECT_TRUE(now.reply == second) << now.reply.size() << " bytes";
    EXPECT_EQ(server.log().find("cut"), std::string::npos) << server.log();
}

// A 2 GiB file damaged at its first line is judged there: the check stops
// at the first damage instead of copying the rest.
TEST_P(image_store_test, stops_a_check_at_the_first_damage)
{
    std::string path = images_ + "/07000009.hex";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 2LL << 30), 0);  // all zero bytes, and no line end
    close(fd);
    let_files_settle();
    std::string three_gib = std::to_string(3LL << 30);
    server_process server(VELLOR_SERVER_BINARY, images_,
                          {"--max-image-size", three_gib, "--cache-size", three_gib},
                          environment());
    long long written_before = bytes_written_by(server.pid());
    fetch_result result = fetch_image(server.port(), {request_for_serial("07000009")});
    EXPECT_TRUE(result.closed_by_server);
    EXPECT_EQ(result.reply, "");
    EXPECT_LT(bytes_written_by(server.pid()) - written_before, 1LL << 20);
    server.stop();
    EXPECT_NE(server.log().find("07000009.hex is damaged (not a record at line 1)"),
              std::string::npos)
        << server.log();
}

INSTANTIATE_TEST_SUITE_P(copies, image_store_test,
                         ::testing::Values(copy_place::tmpfs, copy_place::disk), name_of);

// When the server can't copy an image for reasons of its own (its temporary
// folder full, its descriptors all taken), the owner's run fails plainly,
// nothing is kept, and the next request, once the trouble is over, is
// served: the image is never taken for damaged or missing.
class server_trouble_test : public update_run_test {
protected:
    void SetUp() override
    {
        update_run_test::SetUp();
        images_ = scratch_.file("images");
        mkdir(images_.c_str(), 0755);
        write_file(images_ + "/07000001.hex", image_);
        tmpfs_ = std::make_unique<tmpfs_mount>(scratch_.file("tmpfs"), "2m");
        if (!tmpfs_->mounted)
            GTEST_SKIP() << "mounting a tmpfs for the copies needs root: " << tmpfs_->why;
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // settled
    }
    void TearDown() override
    {
        for (int fd : idle_)
            close(fd);
    }
    program_result owner_asks(int port)
    {
        write_file(adapter_state(), "bootloader\n");
        return run(port, "y\n7000001\ny\n");
    }
    void expect_plain_failure(const program_result& result)
    {
        EXPECT_EQ(result.exit_code(), 1) << result.output;
        EXPECT_EQ(result.output.find("Wrong serial number!"), std::string::npos) << result.output;
        EXPECT_FALSE(file_exists(flashed_image()));
    }
    void expect_served(const program_result& result, server_process& server)
    {
        EXPECT_EQ(result.exit_code(), 0) << result.output << server.log();
        EXPECT_TRUE(read_file(flashed_image()) == image_);
    }

    std::string images_;
    std::unique_ptr<tmpfs_mount> tmpfs_;
    std::vector<int> idle_;
    const std::string image_ = make_hex_image(30000);  // about 1.3 MiB
};

TEST_F(server_trouble_test, its_temporary_folder_full)
{
    std::string filler = tmpfs_->path + "/filler";
    write_file(filler, std::string(1500 * 1024, 'x'));
    server_process server(VELLOR_SERVER_BINARY, images_, {}, {"TMPDIR=" + tmpfs_->path});
    expect_plain_failure(owner_asks(server.port()));
    EXPECT_TRUE(logged_soon(server, "cannot be copied (No space left on device)")) << server.log();
    unlink(filler.c_str());
    expect_served(owner_asks(server.port()), server);
    EXPECT_EQ(server.log().find("is damaged"), std::string::npos) << server.log();
}

TEST_F(server_trouble_test, its_descriptors_all_taken)
{
    // Another image served first takes the same way through the server, so
    // that UndefinedBehaviorSanitizer has checked its types before: it needs
    // a descriptor of its own to check a type it sees first.
    write_file(images_ + "/07000002.hex", image_);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    server_process server(VELLOR_SERVER_BINARY, images_, {}, {"TMPDIR=" + scratch_.path});
    ASSERT_TRUE(fetch_image(server.port(), {update_request_for(" 07000002")}).reply == image_);
    // Room for a few more descriptors, then idle connections take all but
    // two: one for the owner's connection, one for the image file; none
    // left for its copy. (Descriptors it inherited may lie above the limit.)
    auto numbers = [&] {
        std::vector<int> open_numbers;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd"))
            open_numbers.push_back(std::stoi(entry.path().filename().string()));
        return open_numbers;
    };
    std::vector<int> at_start = numbers();
    int limit = 1;
    while (limit - std::count_if(at_start.begin(), at_start.end(),
                                 [&](int n) { return n < limit; }) < 20)
        ++limit;
    rlimit lowered{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
    auto free_below_limit = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::vector<int> open_numbers = numbers();
        return limit - static_cast<int>(std::count_if(open_numbers.begin(), open_numbers.end(),
                                                      [&](int n) { return n < limit; }));
    };
    for (int i = 0; i < 40 && free_below_limit() > 2; ++i)
        idle_.push_back(connect_loopback(server.port()));
    ASSERT_EQ(free_below_limit(), 2);
    expect_plain_failure(owner_asks(server.port()));
    EXPECT_TRUE(logged_soon(server, "Too many open files")) << server.log();
    for (int fd : idle_)
        close(fd);
    idle_.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    expect_served(owner_asks(server.port()), server);
    EXPECT_EQ(server.log().find("is damaged"), std::string::npos) << server.log();
}
