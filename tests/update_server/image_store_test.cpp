// The server's image store: each image version judged once, when it
// appears, and sent straight from its file; a request that comes before
// its image's check waits for it, however many others wait; the server's
// own trouble is a reset and is tried again; a download finishes with the
// version it started with, unless its file is written into in place, which
// resets it; nothing damaged is ever served.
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
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/update_run_fixture.h"
#include "hex_image.h"
#include "image_store_waits.h"
#include "server_process.h"
#include "update_requests.h"

namespace {

using steady = std::chrono::steady_clock;

std::string request_for_serial(const std::string& serial)
{
    return update_request_for((" " + serial).c_str());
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

class image_store_test : public update_run_test {
protected:
    void SetUp() override
    {
        update_run_test::SetUp();
        images_ = scratch_.file("images");
        mkdir(images_.c_str(), 0755);
    }
    void TearDown() override
    {
        for (int fd : held_)
            close(fd);
    }

    std::vector<std::string> environment() const { return {"TMPDIR=" + scratch_.path}; }

    // Files the server holds open now whose path starts with `prefix`.
    static int files_held(server_process& server, const std::string& prefix)
    {
        int files = 0;
        for (const std::string& target : server.descriptor_targets())
            files += target.rfind(prefix, 0) == 0;
        return files;
    }
    // Unnamed files and memory files: copies, which the server makes no more.
    static int copies_held(server_process& server)
    {
        int copies = 0;
        for (const std::string& target : server.descriptor_targets())
            copies += target.find("(deleted)") != std::string::npos ||
                      target.find("memfd:") != std::string::npos;
        return copies;
    }

    // The same large image as 07000001.hex, 07000002.hex...
    std::string write_large_images(int count)
    {
        std::string image = make_hex_image(200000);  // about 9 MiB, more than the sockets hold
        for (int i = 0; i < count; ++i)
            write_file(images_ + "/0700000" + std::to_string(i + 1) + ".hex", image);
        return image;
    }

    // The server, with a settle time of milliseconds, once it has judged
    // every image the folder holds at its start.
    std::unique_ptr<server_process> start_server(std::vector<std::string> options = {},
                                                 int settle_ms = test_settle_ms)
    {
        auto server = std::make_unique<server_process>(
            VELLOR_SERVER_BINARY, images_, with_settle_time(options, settle_ms), environment());
        EXPECT_TRUE(images_judged_at_start(*server)) << server->log();
        return server;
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

    // A stalled download of `serial`, its file changed in place once the
    // server's end of the connection shows `handed_over` (the server has
    // handed over what the socket holds, or the whole reply and waits for
    // its acknowledgement): the reply must not end in order.
    void expect_reset_by_a_write_in_place(server_process& server, const std::string& serial,
                                          off_t size, void (*change)(int fd, off_t size),
                                          bool (*handed_over)(int server_end), const char* what)
    {
        int fd = start_stalled_download(server.port(), serial);
        int server_end = server_end_of(server, fd);
        if (server_end < 0)
            GTEST_SKIP() << "the server's end of a connection can't be looked at (pidfd_getfd: "
                         << strerror(errno) << ")";
        EXPECT_TRUE(wait_until([&] { return handed_over(server_end); })) << what;
        close(server_end);  // before the server ends the connection
        int file = open((images_ + "/" + serial + ".hex").c_str(), O_WRONLY);
        ASSERT_GE(file, 0);
        change(file, size);
        close(file);
        std::string reply;
        EXPECT_FALSE(read_to_end(fd, reply, 0, 16384))
            << what << ": closed in order after " << reply.size() << " bytes\n" << server.log();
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

    program_result owner_asks_for(int port, const std::string& serial_digits)
    {
        write_file(adapter_state(), "bootloader\n");
        return run(port, "y\n" + serial_digits + "\ny\n");
    }

    std::string images_;
    std::vector<int> held_;
};

}  // namespace

// Every request is sent straight from the image file, no copy made (the
// downloads of one version share the descriptor the store holds for it);
// the owner's run flashes the image whole.
TEST_F(image_store_test, serves_every_request_straight_from_its_file)
{
    std::string small = make_hex_image(3);
    std::string large = make_hex_image(200000);  // about 9 MiB, more than the sockets hold
    write_file(images_ + "/06123456.hex", small);
    write_file(images_ + "/07000001.hex", large);
    auto started = start_server();
    server_process& server = *started;

    program_result result = owner_asks_for(server.port(), "6123456");
    EXPECT_EQ(result.exit_code(), 0) << result.output << server.log();
    EXPECT_EQ(read_file(flashed_image()), small);
    for (int i = 0; i < 8; ++i)  // within the share of downloads of one address
        start_stalled_download(server.port(), "07000001");
    EXPECT_EQ(copies_held(server), 0) << server.log();
    EXPECT_EQ(files_held(server, images_ + "/07000001.hex"), 1) << server.log();
    fetch_result whole = fetch_image(server.port(), {request_for_serial("07000001")});
    EXPECT_TRUE(whole.closed_by_server);
    EXPECT_TRUE(whole.reply == large) << whole.reply.size() << " bytes\n" << server.log();
    EXPECT_EQ(server.log().find("is damaged"), std::string::npos) << server.log();
    release_stalled_downloads();
}

// Downloads under way hold nothing that keeps other images out: slow
// downloads of large images, many of them from one address, and an owner's
// first request for another image, and 15 more, are all served. (They were
// refused when each download's copy counted against --cache-size.) The
// option is still accepted, with a notice.
TEST_F(image_store_test, downloads_under_way_keep_no_other_image_out)
{
    std::vector<std::string> images;
    for (int i = 0; i < 3; ++i) {
        images.push_back(make_hex_image(200000 + i));  // about 9 MiB each
        write_file(images_ + "/0700000" + std::to_string(i + 1) + ".hex", images.back());
    }
    std::string small = make_hex_image(20);
    for (int i = 0; i < 15; ++i)
        write_file(images_ + "/060000" + std::to_string(10 + i) + ".hex", small);
    auto started = start_server({"--cache-size", std::to_string(20 << 20)});
    server_process& server = *started;
    for (int i = 0; i < 4; ++i) {
        start_stalled_download(server.port(), "07000001");
        start_stalled_download(server.port(), "07000002");
    }
    program_result served = owner_asks_for(server.port(), "7000003");
    EXPECT_EQ(served.exit_code(), 0) << served.output << server.log();
    EXPECT_TRUE(read_file(flashed_image()) == images[2]);
    int others = 0;
    for (int i = 0; i < 15; ++i) {
        std::string source = "127.0.3." + std::to_string(i + 1);
        fetch_result other = fetch_image_from(source.c_str(), server.port(),
                                              {request_for_serial("060000" + std::to_string(10 + i))});
        others += other.closed_by_server && other.reply == small;
    }
    EXPECT_EQ(others, 15) << server.log();
    EXPECT_EQ(copies_held(server), 0);
    EXPECT_NE(server.log().find("--cache-size is no longer used"), std::string::npos)
        << server.log();
    release_stalled_downloads();
}

// An image asked for and given up at once, many different ones in a row,
// more than the store holds open for the next requests: no other file stays
// open for them, and an owner's request that follows is served.
TEST_F(image_store_test, drops_the_checks_nobody_waits_for)
{
    constexpr int images = 100, held_for_next_requests = 64;
    for (int i = 0; i < images; ++i)
        write_file(images_ + "/0600" + std::to_string(1000 + i) + ".hex", make_hex_image(2000));
    std::string owners = make_hex_image(5);
    write_file(images_ + "/06123456.hex", owners);
    auto started = start_server();
    server_process& server = *started;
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
    // only the images folder itself and the versions held for next requests.
    int most = 1 + held_for_next_requests;
    auto files_open = [&] { return files_held(server, images_); };
    EXPECT_TRUE(wait_until([&] { return files_open() <= most; })) << server.log();
    EXPECT_EQ(server.log().find("is damaged"), std::string::npos) << server.log();
}

// The version held open for the next requests is served only while its
// name still names it, unchanged: a hard link made to it turns the next
// request away as it would have at the open, and an image removed lets go
// of its file at once.
TEST_F(image_store_test, serves_a_held_version_only_while_its_name_names_it)
{
    std::string image = make_hex_image(5);
    std::string path = images_ + "/06123456.hex";
    write_file(path, image);
    auto started = start_server();
    server_process& server = *started;
    for (int i = 0; i < 2; ++i) {
        fetch_result again = fetch_image(server.port(), {request_for_serial("06123456")});
        EXPECT_TRUE(again.reply == image) << server.log();
    }
    EXPECT_EQ(files_held(server, path), 1);

    std::string link = scratch_.file("link.hex");
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
    fetch_result linked = fetch_image(server.port(), {request_for_serial("06123456")});
    EXPECT_TRUE(linked.reply.empty()) << server.log();
    EXPECT_TRUE(logged_soon(server, "image has 2 hard links")) << server.log();
    ASSERT_EQ(unlink(link.c_str()), 0);

    fetch_result back = fetch_image(server.port(), {request_for_serial("06123456")});
    EXPECT_TRUE(back.reply == image) << server.log();
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_TRUE(wait_until([&] { return files_held(server, path) == 0; })) << server.log();
}

// A new version renamed over the image, or the image's mode changed, while
// slow downloads run: each finishes whole with the version it started with,
// and new requests get the new version.
TEST_F(image_store_test, a_download_in_progress_finishes_with_its_version)
{
    std::string first = make_hex_image(200000);  // about 9 MiB
    std::string second = in_lower_case(first);
    std::string path = images_ + "/07000001.hex";
    write_file(path, first);
    auto started = start_server();
    server_process& server = *started;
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
// at the first damage instead of reading the rest, and nothing is written.
TEST_F(image_store_test, stops_a_check_at_the_first_damage)
{
    std::string path = images_ + "/07000009.hex";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 2LL << 30), 0);  // all zero bytes, and no line end
    close(fd);
    std::string three_gib = std::to_string(3LL << 30);
    auto started = start_server({"--max-image-size", three_gib});
    server_process& server = *started;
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

// What may happen to an image's name while a download of it is under way:
// the download finishes whole with the version it began.
TEST_F(image_store_test, a_download_finishes_whole_whatever_happens_to_the_name)
{
    struct change {
        const char* name;
        void (*apply)(const std::string& path, const std::string& folder);
    };
    const change changes[] = {
        {"unlinked", [](const std::string& path, const std::string&) { unlink(path.c_str()); }},
        {"renamed away",
         [](const std::string& path, const std::string& folder) {
             rename(path.c_str(), (folder + "/.away").c_str());
         }},
        {"mode changed", [](const std::string& path, const std::string&) { chmod(path.c_str(), 0); }},
        {"linked",
         [](const std::string& path, const std::string& folder) {
             link(path.c_str(), (folder + "/.linked").c_str());
         }},
        {"renamed over by another version",
         [](const std::string& path, const std::string& folder) {
             std::string staged = folder + "/.staged";
             write_file(staged, make_hex_image(10));
             rename(staged.c_str(), path.c_str());
         }},
    };
    constexpr int cases = sizeof changes / sizeof changes[0];
    std::string image = write_large_images(cases);
    auto started = start_server();
    server_process& server = *started;
    for (int i = 0; i < cases; ++i) {
        std::string serial = "0700000" + std::to_string(i + 1);
        int fd = start_stalled_download(server.port(), serial);
        changes[i].apply(images_ + "/" + serial + ".hex", images_);
        std::string reply;
        EXPECT_TRUE(read_to_end(fd, reply, 0, 16384)) << changes[i].name;
        EXPECT_TRUE(reply == image) << changes[i].name << ": " << reply.size() << " bytes\n"
                                    << server.log();
    }
    EXPECT_EQ(server.log().find("connection reset"), std::string::npos) << server.log();
}

// A write into the file in place while it is sent: the download is reset,
// never closed in order, however the write changes it, and whether the
// server is still handing the file over (a large image, the client's window
// full) or has handed over the whole reply in one call and waits for the
// client to acknowledge it; the next request gets the new version once it
// is checked.
TEST_F(image_store_test, a_write_in_place_during_a_send_resets_it)
{
    struct change {
        const char* name;
        long long records;  // the image's size
        void (*apply)(int fd, off_t size);
        bool (*handed_over)(int server_end);  // when the write comes
    };
    const long long large = 200000;  // about 9 MiB, more than the sockets hold
    const change changes[] = {
        {"bytes overwritten", large,
         [](int fd, off_t size) { EXPECT_EQ(pwrite(fd, ":", 1, size / 2 + 7), 1); },
         send_queue_full},
        {"bytes overwritten near the end", large,
         [](int fd, off_t size) { EXPECT_EQ(pwrite(fd, ":", 1, size - 40), 1); },
         send_queue_full},
        {"cut shorter", large, [](int fd, off_t size) { EXPECT_EQ(ftruncate(fd, size / 2), 0); },
         send_queue_full},
        {"grown", large, [](int fd, off_t size) { EXPECT_EQ(pwrite(fd, "\n", 1, size), 1); },
         send_queue_full},
        {"bytes overwritten after a reply handed over in one call", 1500,  // about 64 KiB
         [](int fd, off_t size) { EXPECT_EQ(pwrite(fd, ":", 1, size / 2), 1); },
         waiting_for_the_acknowledgement},
    };
    std::vector<off_t> sizes;
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        std::string image = make_hex_image(changes[i].records);
        write_file(images_ + "/0700000" + std::to_string(i + 1) + ".hex", image);
        sizes.push_back(static_cast<off_t>(image.size()));
    }
    auto started = start_server();
    server_process& server = *started;
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        expect_reset_by_a_write_in_place(server, "0700000" + std::to_string(i + 1), sizes[i],
                                         changes[i].apply, changes[i].handed_over,
                                         changes[i].name);
        if (IsSkipped())
            return;
    }
    EXPECT_TRUE(logged_soon(server, "its image changed while it was sent")) << server.log();
    // The next request: the new version, checked (a colon amid a line is damage).
    fetch_result after = fetch_image(server.port(), {request_for_serial("07000001")});
    EXPECT_TRUE(after.closed_by_server);
    EXPECT_EQ(after.reply, "");
    EXPECT_TRUE(logged_soon(server, "07000001.hex is damaged")) << server.log();
}

// A write in place that puts the size and the modification time back, as
// the operator's tools do with a source of the same time (reproducible
// builds with one fixed SOURCE_DATE_EPOCH): the download under way never
// ends in order with a mix of two versions; the next request gets the new
// version.
TEST_F(image_store_test, a_write_in_place_that_puts_the_times_back_resets_the_send)
{
    struct writer {
        const char* name;
        const char* tool;
        const char* command;  // $1 the new version, $2 the image, $3 a file with the old times
    };
    const writer writers[] = {
        {"rsync -a --inplace -I", "/usr/bin/rsync", "rsync -a --inplace -I \"$1\" \"$2\""},
        {"dd conv=notrunc, then touch -r", "/usr/bin/dd",
         "dd if=\"$1\" of=\"$2\" conv=notrunc status=none && touch -r \"$3\" \"$2\""},
    };
    std::string first = write_large_images(static_cast<int>(std::size(writers)));
    std::string second = in_lower_case(first);  // the same size and lines
    std::string source = scratch_.file("second.hex"), old_times = scratch_.file("old-times");
    write_file(source, second);
    write_file(old_times, "");
    const timespec fixed[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), fixed, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, old_times.c_str(), fixed, 0), 0);
    for (std::size_t i = 0; i < std::size(writers); ++i)
        ASSERT_EQ(utimensat(AT_FDCWD, (images_ + "/0700000" + std::to_string(i + 1) + ".hex").c_str(),
                            fixed, 0),
                  0);
    auto started = start_server();
    server_process& server = *started;
    for (std::size_t i = 0; i < std::size(writers); ++i) {
        if (access(writers[i].tool, X_OK) != 0)
            GTEST_SKIP() << writers[i].tool << " is missing (scripts/install-packages test)";
        std::string serial = "0700000" + std::to_string(i + 1);
        std::string path = images_ + "/" + serial + ".hex";
        int fd = start_stalled_download(server.port(), serial);
        int server_end = server_end_of(server, fd);
        if (server_end < 0)
            GTEST_SKIP() << "the server's end of a connection can't be looked at (pidfd_getfd: "
                         << strerror(errno) << ")";
        EXPECT_TRUE(wait_until([&] { return send_queue_full(server_end); }));
        close(server_end);  // before the server ends the connection
        program_call call;
        call.arguments = {"/bin/sh", "-c", writers[i].command, "sh", source, path, old_times};
        program_result written = run_program(call);
        ASSERT_EQ(written.exit_code(), 0) << writers[i].name << ": " << written.errors;
        struct stat after;
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        ASSERT_EQ(after.st_mtim.tv_sec, fixed[1].tv_sec) << writers[i].name;
        ASSERT_EQ(after.st_mtim.tv_nsec, 0) << writers[i].name;
        ASSERT_TRUE(read_file(path) == second) << writers[i].name;
        std::string reply;
        bool orderly = read_to_end(fd, reply, 0, 16384);
        EXPECT_FALSE(orderly) << writers[i].name << ": closed in order after " << reply.size()
                              << " bytes, " << (reply == first ? "the first version"
                                                : reply == second ? "the second version"
                                                                  : "a mix of both");
        fetch_result next = fetch_image(server.port(), {request_for_serial(serial)});
        EXPECT_TRUE(next.reply == second) << writers[i].name << ": " << next.reply.size();
    }
    EXPECT_TRUE(logged_soon(server, "its image changed while it was sent")) << server.log();
}

// A request for an image that appeared a moment ago, before its check:
// it waits for the check (the file must first have been left alone for the
// settle time) and gets the image; so does one for an image changed a
// moment ago.
TEST_F(image_store_test, a_request_before_its_check_waits_and_gets_it)
{
    auto started = start_server();
    server_process& server = *started;
    std::string image = make_hex_image(30000);
    write_file(images_ + "/07000001.hex", image);
    auto asked = steady::now();
    fetch_result result = fetch_image(server.port(), {request_for_serial("07000001")});
    EXPECT_TRUE(result.closed_by_server) << server.log();
    EXPECT_TRUE(result.reply == image) << result.reply.size() << " bytes\n" << server.log();
    EXPECT_GE(steady::now() - asked, std::chrono::milliseconds(test_settle_ms / 2));  // it did wait

    std::string other = make_hex_image(30001);
    write_file(images_ + "/07000001.hex", other);
    result = fetch_image(server.port(), {request_for_serial("07000001")});
    EXPECT_TRUE(result.closed_by_server) << server.log();
    EXPECT_TRUE(result.reply == other) << result.reply.size() << " bytes\n" << server.log();
}

// An image put into the folder while the server runs is judged by the
// folder's watch without any request: a damaged one is reported at once, an
// intact one is served.
TEST_F(image_store_test, an_image_added_later_is_judged_by_the_watch)
{
    auto started = start_server();
    server_process& server = *started;
    std::string image = make_hex_image(300);
    std::string staged = images_ + "/.incoming";
    write_file(staged, image);
    ASSERT_EQ(rename(staged.c_str(), (images_ + "/06000001.hex").c_str()), 0);
    write_file(images_ + "/06000002.hex", ":0100000001FF\n:00000001FF\n");
    EXPECT_TRUE(logged_soon(server, "06000002.hex is damaged")) << server.log();
    fetch_result result = fetch_image(server.port(), {request_for_serial("06000001")});
    EXPECT_TRUE(result.closed_by_server);
    EXPECT_EQ(result.reply, image);
}

// Damaged bytes never go out, however the damage comes: there at start, put
// in by rename, written in place into an image already served, or an image
// written slowly, its pauses shorter than the settle time (it is judged
// only once whole and settled).
TEST_F(image_store_test, never_serves_a_damaged_image)
{
    const std::string damaged = ":0100000001FF\n:00000001FF\n";
    std::string good = make_hex_image(3000);
    write_file(images_ + "/06000001.hex", damaged);
    write_file(images_ + "/06000002.hex", good);
    write_file(images_ + "/06000003.hex", good);
    constexpr int settle_ms = 250;
    // It asks for an image not there yet as fast as it can, from one address:
    // no limit on that address's requests for unknown serial numbers.
    auto started = start_server({"--unknown-rate-per-address", "0"}, settle_ms);
    server_process& server = *started;
    auto ask = [&](const std::string& serial) {
        fetch_result result = fetch_image(server.port(), {request_for_serial(serial)});
        EXPECT_TRUE(result.reply.empty() || result.reply == good)
            << serial << ": " << result.reply.size() << " bytes served\n" << server.log();
        return result.reply;
    };
    EXPECT_EQ(ask("06000001"), "");
    EXPECT_EQ(ask("06000002"), good);
    std::string staged = images_ + "/.staged";
    write_file(staged, damaged);
    ASSERT_EQ(rename(staged.c_str(), (images_ + "/06000002.hex").c_str()), 0);
    EXPECT_EQ(ask("06000002"), "");
    EXPECT_EQ(ask("06000003"), good);
    int file = open((images_ + "/06000003.hex").c_str(), O_WRONLY);
    ASSERT_GE(file, 0);
    ASSERT_EQ(pwrite(file, "x", 1, 20), 1);
    close(file);
    EXPECT_EQ(ask("06000003"), "");
    // Written in pieces, asked for all along: each piece waits until a
    // request has been answered since the one before.
    std::atomic<bool> written{false};
    std::atomic<int> answered{0};
    std::thread writer([&] {
        int out = open((images_ + "/06000004.hex").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (std::size_t at = 0; at < good.size(); at += good.size() / 5 + 1) {
            std::string piece = good.substr(at, good.size() / 5 + 1);
            EXPECT_EQ(write(out, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
            int before = answered;
            wait_until([&] { return answered > before; });
        }
        close(out);
        written = true;
    });
    while (!written) {
        ask("06000004");
        ++answered;
    }
    writer.join();
    EXPECT_EQ(ask("06000004"), good);
}

// Requests that wait for their images' checks are all answered, however
// many wait: here 40 from four addresses for images not yet checked, each
// given up at the first byte or before it, and 42 owners' first requests
// beside them. (A queue of 32 checks used to turn the rest into resets.)
TEST_F(image_store_test, all_requests_waiting_for_checks_are_answered)
{
    // A settle time long enough for all the requests to come before the checks.
    auto started = start_server({}, 600);
    server_process& server = *started;
    constexpr int owners = 42, addresses = 4, per_address = 10;
    std::string image = make_hex_image(5000);  // about 220 KiB
    // All written now, so that none is checked before the requests come.
    for (int i = 0; i < owners + addresses * per_address; ++i)
        write_file(images_ + "/0610" + std::to_string(1000 + i) + ".hex", image);
    std::vector<std::thread> requests;
    std::atomic<int> owners_served{0};
    for (int a = 0; a < addresses; ++a)
        for (int c = 0; c < per_address; ++c)
            requests.emplace_back([&, a, c] {
                std::string source = "127.0.4." + std::to_string(a + 1);
                int fd = connect_loopback_from(source.c_str(), server.port());
                ASSERT_GE(fd, 0);
                std::string request =
                    request_for_serial("0610" + std::to_string(1000 + owners + a * per_address + c));
                send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                if (c % 2 == 0) {
                    char first;
                    recv(fd, &first, 1, 0);
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                }
                linger abortive{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
                close(fd);
            });
    for (int i = 0; i < owners; ++i)
        requests.emplace_back([&, i] {
            std::string source = "127.0.5." + std::to_string(i + 1);
            fetch_result result = fetch_image_from(source.c_str(), server.port(),
                                                   {request_for_serial("0610" + std::to_string(1000 + i))});
            owners_served += result.closed_by_server && result.reply == image;
        });
    for (std::thread& request : requests)
        request.join();
    EXPECT_EQ(owners_served, owners) << server.log();
    EXPECT_TRUE(server.running());
    // Those given up after the whole reply was handed over, too, are gone at
    // once: nothing is left for the drain to wait for.
    auto stopping = steady::now();
    server.stop();
    EXPECT_LT(steady::now() - stopping, std::chrono::seconds(5)) << server.log();
    EXPECT_EQ(server.log().find("cut by shutdown"), std::string::npos) << server.log();
}

// When the server can't open an image for reasons of its own (its
// descriptors all taken), the owner's run fails plainly, nothing is kept,
// and the next request, once the trouble is over, is served: the image is
// never taken for damaged or missing. A full temporary folder no longer
// matters: no copy is made.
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
            GTEST_SKIP() << "mounting a tmpfs as a full temporary folder needs root: "
                         << tmpfs_->why;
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
    server_process server(VELLOR_SERVER_BINARY, images_, with_settle_time(),
                          {"TMPDIR=" + tmpfs_->path});
    ASSERT_TRUE(images_judged_at_start(server)) << server.log();
    expect_served(owner_asks(server.port()), server);
    EXPECT_EQ(server.log().find("is damaged"), std::string::npos) << server.log();
}

TEST_F(server_trouble_test, its_descriptors_all_taken)
{
    // Another image served first takes the same way through the server, and
    // so does an idle connection's close, so that UndefinedBehaviorSanitizer
    // has checked their types before: it needs a descriptor of its own to
    // check a type it sees first.
    write_file(images_ + "/07000002.hex", image_);
    server_process server(VELLOR_SERVER_BINARY, images_, with_settle_time(),
                          {"TMPDIR=" + scratch_.path});
    ASSERT_TRUE(images_judged_at_start(server)) << server.log();
    ASSERT_TRUE(fetch_image(server.port(), {update_request_for(" 07000002")}).reply == image_);
    close(connect_loopback(server.port()));
    ASSERT_TRUE(logged_soon(server, "closed before a whole request")) << server.log();
    // Room for a few more descriptors, then idle connections take all but
    // one: for the owner's connection; none left for the image file but
    // the one an idle connection gives up when the server runs out (its
    // accept makes room). Without a copy to make, that is enough.
    // (Descriptors it inherited may lie above the limit.)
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
        std::vector<int> open_numbers = numbers();
        return limit - static_cast<int>(std::count_if(open_numbers.begin(), open_numbers.end(),
                                                      [&](int n) { return n < limit; }));
    };
    // Each idle connection counted once the server holds it.
    std::vector<unsigned long> idle_sockets;
    for (int i = 0; i < 40 && free_below_limit() > 1; ++i) {
        idle_.push_back(connect_loopback(server.port()));
        unsigned long inode = 0;
        ASSERT_TRUE(wait_until([&] {
            inode = server_socket_inode(server, idle_.back());
            return inode != 0 && server_holds_socket(server, inode);
        })) << server.log();
        idle_sockets.push_back(inode);
    }
    ASSERT_EQ(free_below_limit(), 1);
    expect_served(owner_asks(server.port()), server);
    EXPECT_TRUE(logged_soon(server, "Too many open files")) << server.log();
    for (int fd : idle_)
        close(fd);
    idle_.clear();
    EXPECT_TRUE(wait_until([&] {
        return std::none_of(idle_sockets.begin(), idle_sockets.end(),
                            [&](unsigned long inode) { return server_holds_socket(server, inode); });
    })) << server.log();
    expect_served(owner_asks(server.port()), server);
    EXPECT_EQ(server.log().find("is damaged"), std::string::npos) << server.log();
}
