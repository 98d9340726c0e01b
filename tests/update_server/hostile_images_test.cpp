// What lands in the images folder, by malice or bad luck, and what the server
// makes of it: each case is served whole, answered as no image, or cut with a
// reset, and logged; never a hang, a crash, or a stale or torn image.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hex_image.h"
#include "one_image_folder.h"
#include "image_store_waits.h"
#include "program_run.h"
#include "server_process.h"
#include "update_requests.h"

namespace {

using steady = std::chrono::steady_clock;

const std::string good_image = make_hex_image(3);

std::string request_for_serial(const std::string& serial)
{
    return update_request_for((" " + serial).c_str());
}

void make_sparse(const std::string& path, long long size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

// Writes `content` over the file without replacing it (same inode).
void rewrite_in_place(const std::string& path, const std::string& content)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, content.data(), content.size(), 0),
              static_cast<ssize_t>(content.size()));
    close(fd);
}

void copy_times(const std::string& from, const std::string& to)
{
    struct stat info;
    ASSERT_EQ(stat(from.c_str(), &info), 0);
    timespec times[2] = {info.st_atim, info.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
}

enum class outcome { served, no_image };

class hostile_images_test : public one_image_folder {};

}  // namespace

TEST_F(hostile_images_test, serves_only_intact_regular_files_inside_the_folder)
{
    std::string outside = scratch_.file("outside.hex");
    write_file(outside, good_image);
    std::string damaged = good_image;
    damaged[damaged.find(":10") + 20] ^= 1;  // one wrong digit: a wrong checksum
    struct {
        const char* name;
        std::function<void(const std::string& path)> make;
        outcome expected;
        const char* logged;
    } cases[] = {
        {"a FIFO", [](const std::string& path) { mkfifo(path.c_str(), 0644); }, outcome::no_image,
         "image not a regular file"},
        {"a folder", [](const std::string& path) { mkdir(path.c_str(), 0755); }, outcome::no_image,
         "image not a regular file"},
        {"a link to /etc/passwd",
         [](const std::string& path) { (void)!symlink("/etc/passwd", path.c_str()); },
         outcome::no_image, "image a link leading out of the images folder"},
        {"a link out of the folder to an intact image",
         [&](const std::string& path) { (void)!symlink(outside.c_str(), path.c_str()); },
         outcome::no_image, "image a link leading out of the images folder"},
        {"a link up and back out",
         [](const std::string& path) { (void)!symlink("../outside.hex", path.c_str()); },
         outcome::no_image, "image a link leading out of the images folder"},
        {"a hard link to a file outside the folder",
         [&](const std::string& path) { (void)!link(outside.c_str(), path.c_str()); },
         outcome::no_image, "image has 2 hard links"},
        {"a link to another image in the folder",
         [](const std::string& path) { (void)!symlink("06123456.hex", path.c_str()); },
         outcome::served, ", sent"},
        {"a 64 GiB sparse file",
         [](const std::string& path) { make_sparse(path, 64LL << 30); }, outcome::no_image,
         "image of 68719476736 bytes, above --max-image-size"},
        {"a 4 GiB sparse file", [](const std::string& path) { make_sparse(path, 4LL << 30); },
         outcome::no_image, "image of 4294967296 bytes, above --max-image-size"},
        {"a 60 MiB file of zeros", [](const std::string& path) { make_sparse(path, 60LL << 20); },
         outcome::no_image, "damaged image"},
        {"an image with a wrong checksum",
         [&](const std::string& path) { write_file(path, damaged); }, outcome::no_image,
         "damaged image"},
        {"an empty file", [](const std::string& path) { write_file(path, ""); },
         outcome::no_image, "damaged image"},
        {"text that isn't Intel HEX",
         [](const std::string& path) { write_file(path, "hello\r\n"); }, outcome::no_image,
         "damaged image"},
    };
    int serial = 0;
    std::vector<std::string> serials;
    for (const auto& c : cases) {
        char name[16];
        snprintf(name, sizeof name, "0600%04d", serial++);
        serials.push_back(name);
        c.make(images_ + "/" + name + ".hex");
    }
    server_process server(VELLOR_SERVER_BINARY, images_, with_settle_time());
    for (size_t i = 0; i < serials.size(); ++i) {
        const auto& c = cases[i];
        for (int twice = 0; twice < 2; ++twice) {
            auto started = steady::now();
            fetch_result result = fetch_image(server.port(), {request_for_serial(serials[i])});
            EXPECT_LT(steady::now() - started, std::chrono::seconds(5)) << c.name;
            EXPECT_TRUE(result.closed_by_server) << c.name;
            EXPECT_EQ(result.reply, c.expected == outcome::served ? good_image : "") << c.name;
        }
        // Whatever came before, a good client is served at once.
        EXPECT_EQ(fetch_image(server.port(), {request_for_serial("06123456")}).reply, good_image)
            << c.name;
    }
    EXPECT_TRUE(server.running());
    server.stop();
    std::string log = server.log();
    for (size_t i = 0; i < serials.size(); ++i)
        EXPECT_NE(log.find("serial " + serials[i] + (cases[i].expected == outcome::served
                                                          ? ""
                                                          : ": ") +
                           cases[i].logged),
                  std::string::npos)
            << cases[i].name << "\n" << log;
    // A damaged image is reported once, however often it is asked for.
    size_t reports = 0;
    for (size_t at = log.find("is damaged"); at != std::string::npos;
         at = log.find("is damaged", at + 1))
        ++reports;
    EXPECT_EQ(reports, 4u) << log;
}

// The file's identity (inode, size, modification and change time) decides,
// so replacements that keep size and time, as cp -p, rsync -a and tar leave
// them, are served at once.
TEST_F(hostile_images_test, never_serves_a_replaced_image_stale)
{
    std::string path = images_ + "/06123456.hex";
    std::string other = in_lower_case(make_hex_image(3));
    ASSERT_EQ(other.size(), good_image.size());
    ASSERT_NE(other, good_image);
    server_process server(VELLOR_SERVER_BINARY, images_, with_settle_time());
    std::string request = request_for_serial("06123456");
    ASSERT_EQ(fetch_image(server.port(), {request}).reply, good_image);

    // Replaced by rename, the same size and modification time.
    std::string staged = images_ + "/.06123456.hex.new";
    write_file(staged, other);
    copy_times(path, staged);
    ASSERT_EQ(rename(staged.c_str(), path.c_str()), 0);
    EXPECT_EQ(fetch_image(server.port(), {request}).reply, other);

    // Rewritten in place, the modification time put back.
    write_file(staged, "");
    copy_times(path, staged);
    rewrite_in_place(path, good_image);
    copy_times(staged, path);
    EXPECT_EQ(fetch_image(server.port(), {request}).reply, good_image);

    // Removed: no image; back: served.
    ASSERT_EQ(rename(path.c_str(), staged.c_str()), 0);
    EXPECT_EQ(fetch_image(server.port(), {request}).reply, "");
    ASSERT_EQ(rename(staged.c_str(), path.c_str()), 0);
    EXPECT_EQ(fetch_image(server.port(), {request}).reply, good_image);
}

// An image rewritten in place while clients download it: every download
// that ends in an orderly close is one whole version, never a mix.
TEST_F(hostile_images_test, never_passes_off_an_image_rewritten_while_sent)
{
    std::string first = make_hex_image(40000);  // about 1.7 MiB
    std::string second = in_lower_case(first);
    std::string path = images_ + "/07000001.hex";
    write_file(path, first);
    server_process server(VELLOR_SERVER_BINARY, images_, with_settle_time());
    std::string request = request_for_serial("07000001");
    // Until 50 downloads ended whole and 100 were cut (more than 5 s of it
    // saw on a loaded 2-core machine), or a torn one came.
    constexpr int enough_whole = 50, enough_cut = 100;
    auto give_up_at = steady::now() + std::chrono::seconds(60);
    std::atomic<int> whole{0}, torn{0}, cut{0};
    auto going_on = [&] {
        return (whole < enough_whole || cut < enough_cut) && torn == 0 &&
               steady::now() < give_up_at;
    };
    // Bursts of rewrites, each once the image has settled and been served
    // whole since the last.
    std::thread writer([&] {
        for (int round = 0; going_on(); ++round) {
            int served = whole;
            wait_until([&] { return whole > served || !going_on(); });
            for (int i = 0; i < 3; ++i)
                rewrite_in_place(path, (round + i) % 2 ? first : second);
        }
    });
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&] {
            while (going_on()) {
                // A slow reader, so that downloads are under way when the writes come.
                int fd = connect_small_window(server.port(), 16384);
                send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                std::string reply;
                bool orderly = read_to_end(fd, reply, 1, 16384);
                close(fd);
                if (!orderly)
                    ++cut;
                else if (reply == first || reply == second)
                    ++whole;
                else
                    ++torn;
            }
        });
    for (std::thread& client : clients)
        client.join();
    writer.join();
    EXPECT_EQ(torn, 0) << "whole " << whole << ", cut " << cut;
    EXPECT_GE(whole, enough_whole) << "cut " << cut;
    EXPECT_GE(cut, enough_cut) << "whole " << whole;
    EXPECT_TRUE(server.running());
    printf("whole %d, cut %d\n", whole.load(), cut.load());
}

// A download held up by its client while its file is written to in place:
// what it has sent may mix two versions, so it ends with a reset, never in
// order; the next request gets the new bytes.
TEST_F(hostile_images_test, resets_a_download_whose_file_is_written_to_meanwhile)
{
    std::string large = make_hex_image(200000);  // about 9 MiB, more than the sockets hold
    std::string other = in_lower_case(large);
    std::string path = images_ + "/07000001.hex";
    write_file(path, large);
    server_process server(VELLOR_SERVER_BINARY, images_, with_settle_time());
    ASSERT_TRUE(fetch_image(server.port(), {request_for_serial("07000001")}).reply == large);
    int fd = connect_small_window(server.port(), 16384);
    std::string request = request_for_serial("07000001");
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char first;
    ASSERT_EQ(recv(fd, &first, 1, MSG_PEEK), 1);
    int server_end = server_end_of(server, fd);
    if (server_end < 0)
        GTEST_SKIP() << "the server's end of a connection can't be looked at (pidfd_getfd: "
                     << strerror(errno) << ")";
    EXPECT_TRUE(wait_until([&] { return send_queue_full(server_end); }));  // the server's buffers fill
    close(server_end);  // before the server ends the connection
    rewrite_in_place(path, other);
    std::string reply;
    EXPECT_FALSE(read_to_end(fd, reply, 1, 16384)) << reply.size() << " bytes, closed in order";
    close(fd);
    EXPECT_TRUE(fetch_image(server.port(), {request_for_serial("07000001")}).reply == other);
}

// A link out of the folder by a bind mount of an outside folder into it:
// the file lies on another mount than the folder's, and is not served.
TEST_F(hostile_images_test, serves_nothing_from_another_mount)
{
    std::string outside = scratch_.file("outside");
    mkdir(outside.c_str(), 0755);
    write_file(outside + "/06000001.hex", good_image);
    std::string mounted = images_ + "/mounted";
    mkdir(mounted.c_str(), 0755);
    if (mount(outside.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "a bind mount needs root: " << strerror(errno);
    ASSERT_EQ(symlink("mounted/06000001.hex", (images_ + "/06000001.hex").c_str()), 0);
    server_process server(VELLOR_SERVER_BINARY, images_, with_settle_time());
    fetch_result result = fetch_image(server.port(), {request_for_serial("06000001")});
    umount2(mounted.c_str(), MNT_DETACH);
    EXPECT_TRUE(result.closed_by_server);
    EXPECT_EQ(result.reply, "");
    EXPECT_EQ(fetch_image(server.port(), {request_for_serial("06123456")}).reply, good_image);
    server.stop();
    EXPECT_NE(server.log().find("serial 06000001: image a link leading out of the images folder "
                                "or onto another mount"),
              std::string::npos)
        << server.log();
}

namespace {

// The images folder on an overlayfs, as on a container's root: the lower
// layer in the scratch folder, the upper one on a tmpfs of its own. With the
// layers on different filesystems and xino off, a file reports its layer's
// device while the folder reports the overlay's, yet both are one mount.
class overlay_images_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string lower = scratch_.file("lower"), layers = scratch_.file("layers");
        images_ = scratch_.file("images");
        for (const std::string& folder : {lower, layers, images_})
            mkdir(folder.c_str(), 0755);
        write_file(lower + "/06123456.hex", good_image);
        if (mount("tmpfs", layers.c_str(), "tmpfs", 0, "size=4m") != 0)
            GTEST_SKIP() << "mounting a tmpfs for the upper layer needs root: " << strerror(errno);
        layers_ = layers;
        mkdir((layers + "/upper").c_str(), 0755);
        mkdir((layers + "/work").c_str(), 0755);
        std::string options = "lowerdir=" + lower + ",upperdir=" + layers + "/upper,workdir=" +
                              layers + "/work,xino=off";
        if (mount("overlay", images_.c_str(), "overlay", 0, options.c_str()) != 0)
            GTEST_SKIP() << "mounting an overlayfs was refused: " << strerror(errno);
        overlay_ = images_;
        write_file(images_ + "/07000001.hex", other_image);  // lands in the upper layer
    }
    void TearDown() override
    {
        if (!overlay_.empty())
            umount2(overlay_.c_str(), MNT_DETACH);
        if (!layers_.empty())
            umount2(layers_.c_str(), MNT_DETACH);
    }
    scratch_directory scratch_;
    std::string images_, layers_, overlay_;
    const std::string other_image = make_hex_image(40);
};

}  // namespace

// Each image, from either layer, is served whole and counted as served.
TEST_F(overlay_images_test, serves_images_from_both_layers)
{
    server_process server(VELLOR_SERVER_BINARY, images_, with_settle_time());
    EXPECT_EQ(fetch_image(server.port(), {request_for_serial("06123456")}).reply, good_image);
    EXPECT_EQ(fetch_image(server.port(), {request_for_serial("07000001")}).reply, other_image);
    server.stop();
    EXPECT_EQ(server.log().find("another mount"), std::string::npos) << server.log();

    program_call call;
    call.arguments = {VELLOR_SERVER_BINARY, "--check-images", images_};
    program_result check = run_program(call);
    EXPECT_EQ(check.exit_code(), 0) << check.output << check.errors;
    EXPECT_EQ(check.output, images_ + ": 2 files: 2 served, 0 not served\n");
}

// A huge image being checked doesn't hold up the others: the check runs
// beside the event loop.
TEST_F(hostile_images_test, serves_others_while_a_large_image_is_checked)
{
    std::string large = make_hex_image(1200000);  // about 53 MiB
    write_file(images_ + "/07000002.hex", large);
    server_process server(VELLOR_SERVER_BINARY, images_, with_settle_time());
    int slow = connect_loopback(server.port());
    std::string request = request_for_serial("07000002");
    send(slow, request.data(), request.size(), MSG_NOSIGNAL);
    auto started = steady::now();
    EXPECT_EQ(fetch_image(server.port(), {request_for_serial("06123456")}).reply, good_image);
    EXPECT_LT(steady::now() - started, std::chrono::seconds(2));  // no hang behind the check
    std::string reply(large.size(), '\0');
    EXPECT_EQ(recv(slow, reply.data(), reply.size(), MSG_WAITALL),
              static_cast<ssize_t>(large.size()));
    EXPECT_TRUE(reply == large);
    close(slow);
}
