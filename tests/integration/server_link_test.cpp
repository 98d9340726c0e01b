// The connection and download over real loopback sockets, against a scripted peer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <cstring>
#include <string>

#include "program_run.h"
#include "server/server_link.h"
#include "server/update_request.h"
#include "socket_state.h"
#include "update_peer.h"

// Each test runs inside its own scratch directory, so the image that download_image writes under
// the bare name image_file lands there and nowhere else; SetUp and TearDown switch the working
// directory in and out around every test.
class server_link_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // getcwd with a null buffer and size 0 allocates the path, which TearDown releases with
        // free; it is saved so that later tests do not keep running inside this test's scratch
        // directory.
        previous_directory_ = getcwd(nullptr, 0);
        // Both image() and identify_named_file resolve image_file against the working directory,
        // so this chdir is what puts them and download_image in the same place. An ASSERT failure
        // here stops the test before any socket is opened.
        ASSERT_EQ(chdir(scratch_.path.c_str()), 0);
        // The request only has to be stable: tests compare what the peer received with
        // encode_update_request of this same record, never with fixed bytes.
        strcpy(record_.bytes, " 06123456");
    }
    void TearDown() override
    {
        // EXPECT rather than ASSERT, so that free still runs if the chdir back fails.
        EXPECT_EQ(chdir(previous_directory_), 0);
        free(previous_directory_);
    }

    // Bundles the outcome, everything printed to stdout, and the two values download_image fills
    // through its out-parameters.
    struct download_result {
        download_outcome outcome;
        std::string printed;
        hex_check_result check;
        stored_image written;
    };

    // Connects to the peer and downloads, within the given limits.
    download_result download_from(update_peer& peer,
                                  const download_limits& limits = standard_download_limits)
    {
        // Captured so that diagnostics can be compared exactly. The fflush before
        // GetCapturedStdout moves text still held in stdio's buffer into the capture, where it
        // would otherwise be lost.
        testing::internal::CaptureStdout();
        SOCKET link;
        // The outcome starts as failed, so a refused connect reports failed without download_image
        // being called; check and written then stay value-initialised.
        download_result result{download_outcome::failed, "", {}, {}};
        if (connect_update_server(peer.port(), link))
            result.outcome = download_image(link, record_, limits, result.check, result.written);
        fflush(stdout);
        result.printed = testing::internal::GetCapturedStdout();
        return result;
    }

    std::string image() const { return read_file(scratch_.file(image_file)); }
    bool image_exists() const { return file_exists(scratch_.file(image_file)); }

    scratch_directory scratch_;
    serial_record record_{};
    char* previous_directory_ = nullptr;
};

TEST_F(server_link_test, sends_the_encoded_request_and_stores_the_reply)
{
    update_peer peer({{":00000001FF\n"}});
    download_result result = download_from(peer);
    peer.stop();
    char expected[update_request_length + 1];
    encode_update_request(record_, expected);
    // The peer must have received exactly the first 18 bytes of the encoding, no more and no
    // fewer.
    EXPECT_EQ(peer.request(), std::string(expected, 18));
    EXPECT_EQ(result.outcome, download_outcome::image_received);
    EXPECT_EQ(result.printed, "");
    EXPECT_EQ(image(), ":00000001FF\n");
    // What the flasher stage compares the file under the name with.
    file_identity named{};
    ASSERT_TRUE(identify_named_file(image_file, named));
    EXPECT_EQ(named.index, result.written.file.index);
    EXPECT_EQ(named.volume, result.written.file.volume);
    // 12 is the length of ":00000001FF\n": 11 characters plus the newline.
    EXPECT_EQ(result.written.file.size, 12u);
}

TEST_F(server_link_test, stores_replies_as_they_came)
{
    // Chunks of 700, 300 and 500 bytes show that storing does not depend on chunk boundaries
    // lining up with line ends. CR LF and an embedded zero byte must also survive unchanged.
    std::string long_line(1500, 'A');
    struct {
        std::vector<std::string> chunks;
        std::string stored;
    } cases[] = {
        {{long_line.substr(0, 700), long_line.substr(700, 300), long_line.substr(1000)}, long_line},
        {{":10\r\n", ":00000001FF\r\n"}, ":10\r\n:00000001FF\r\n"},
        // Stored exactly as sent, zero bytes and all.
        {{std::string("ab\0cd", 5), "ef"}, std::string("ab\0cdef", 7)},
    };
    for (const auto& c : cases) {
        // A fresh peer for each case; each download replaces the previous case's image.
        update_peer peer({c.chunks});
        download_result result = download_from(peer);
        EXPECT_EQ(result.outcome, download_outcome::image_received);
        EXPECT_EQ(image(), c.stored);
    }
}

TEST_F(server_link_test, empty_reply_means_wrong_serial_number)
{
    // A peer with no chunks sends nothing back. That is reported as a wrong serial number, yet an
    // empty image file is still left behind.
    update_peer peer({});
    download_result result = download_from(peer);
    EXPECT_EQ(result.outcome, download_outcome::empty_reply);
    EXPECT_EQ(result.printed, "Wrong serial number!\n");
    EXPECT_TRUE(image_exists());
    EXPECT_EQ(image(), "");
}

TEST_F(server_link_test, failed_receive_leaves_no_image)
{
    // Two partial chunks arrive, then the connection is reset. errno 104 (ECONNRESET on Linux) is
    // printed after the recv prefix, and the partial image is removed.
    peer_script reset{{":1000000", "0000000"}, false, true, false};
    update_peer reset_peer(reset);
    download_result result = download_from(reset_peer);
    EXPECT_EQ(result.outcome, download_outcome::failed);
    EXPECT_EQ(result.printed, "recv : 104\nthe connection to the update server localhost:" +
                                  std::to_string(reset_peer.port()) +
                                  " failed: Connection reset by peer\n");
    EXPECT_FALSE(image_exists());

    peer_script stall{{":1000"}, false, false, true};
    update_peer stalled_peer(stall);
    // Limits of 1024 bytes, 1000 ms of silence and 60000 ms in total. The peer stalls after
    // ":1000", so the receive times out with errno 11 (EAGAIN), reported as "1 s".
    result = download_from(stalled_peer, {1024, 1000, 60000});
    EXPECT_EQ(result.outcome, download_outcome::failed);
    EXPECT_EQ(result.printed, "recv : 11\nthe update server localhost:" +
                                  std::to_string(stalled_peer.port()) + " sent nothing for 1 s\n");
    EXPECT_FALSE(image_exists());
}

// A reply beyond the limits is cut off, whether it is endless or a trickle
// that never stays silent long enough to time out.
TEST_F(server_link_test, reply_beyond_the_limits_leaves_no_image)
{
    // 64 KiB chunks sent without pause reach the 1048576-byte limit after 16 chunks; bytes from
    // the 17th cross it.
    peer_script endless{{std::string(64 * 1024, 'A')}, false, false, false};
    endless.repeat_chunks = true;
    endless.chunk_pause_ms = 0;
    update_peer endless_peer(endless);
    download_result result = download_from(endless_peer, {1024 * 1024, 5000, 60000});
    EXPECT_EQ(result.outcome, download_outcome::failed);
    EXPECT_EQ(result.printed, "image too large: the update server sent more than 1048576 bytes; "
                              "nothing was flashed\n");
    EXPECT_FALSE(image_exists());

    peer_script trickle{{":"}, false, false, false};
    trickle.repeat_chunks = true;
    // One byte every 200 ms never stays silent for the 1000 ms idle limit. Only the 2000 ms total
    // limit ends the download, after roughly ten bytes.
    trickle.chunk_pause_ms = 200;
    update_peer trickling_peer(trickle);
    result = download_from(trickling_peer, {1024 * 1024, 1000, 2000});
    EXPECT_EQ(result.outcome, download_outcome::failed);
    EXPECT_EQ(result.printed, "download too slow: no whole image within 2 s; nothing was flashed\n");
    EXPECT_FALSE(image_exists());

    // A reply of exactly the limit is whole.
    update_peer full_peer({{std::string(1024, 'A')}});
    // A 1024-byte reply under a 1024-byte limit is accepted, so the size limit is inclusive.
    result = download_from(full_peer, {1024, 1000, 60000});
    EXPECT_EQ(result.outcome, download_outcome::image_received);
    EXPECT_EQ(image().size(), 1024u);
}

// The image is checked as it arrives: the verdict comes with the download.
TEST_F(server_link_test, checks_the_image_as_it_arrives)
{
    // Records are split mid-line across chunks, so the check has to carry partial lines over from
    // one chunk to the next.
    update_peer intact_peer({{":0400000001", "020304F2\r\n:000000", "01FF\r\n"}});
    download_result result = download_from(intact_peer);
    EXPECT_EQ(result.outcome, download_outcome::image_received);
    EXPECT_TRUE(result.check.intact);

    update_peer damaged_peer({{":0400000001020304F2\r\n:00000099", "67\r\n:00000001FF\r\n"}});
    result = download_from(damaged_peer);
    EXPECT_EQ(result.outcome, download_outcome::image_received);
    EXPECT_FALSE(result.check.intact);
    EXPECT_EQ(result.check.line, 2u);
    EXPECT_STREQ(result.check.problem, "unknown record type");
}

// The server may give up on the connection while the owner decides (at its
// idle time-out, or to make room): that is seen before the request is sent.
TEST_F(server_link_test, connection_the_server_gave_up_is_reported_before_sending)
{
    // Covers both an orderly close and a reset issued by the peer right after accept.
    for (bool reset : {false, true}) {
        peer_script script;
        script.close_at_accept = !reset;
        script.reset_at_accept = reset;
        update_peer peer(script);
        testing::internal::CaptureStdout();
        SOCKET link;
        ASSERT_TRUE(connect_update_server(peer.port(), link));
        // Waits until the close has actually reached this socket, so download_image reliably sees
        // it before sending.
        ASSERT_TRUE(wait_for_peer_close(link));
        hex_check_result check{};
        stored_image written{};
        EXPECT_EQ(download_image(link, record_, standard_download_limits, check, written),
                  download_outcome::failed);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "The update server has closed the connection. Please run the update again!\n");
        EXPECT_FALSE(image_exists());
    }
}

TEST_F(server_link_test, refused_connection_is_reported)
{
    int port;
    {
        // The peer is destroyed at the end of this block, so nothing listens on its port any more
        // and connect fails with 111 (ECONNREFUSED).
        update_peer closed({});
        port = closed.port();
    }
    testing::internal::CaptureStdout();
    SOCKET link;
    EXPECT_FALSE(connect_update_server(port, link));
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "connect : 111\ncannot connect to the update server localhost:" +
                  std::to_string(port) + ": Connection refused\n");
}

// Whatever stands under the image's name beforehand is replaced by a new
// regular file: never written through, never blocked on.
TEST_F(server_link_test, never_writes_through_what_was_planted_under_the_name)
{
    std::string victim = scratch_.file("victim");
    std::string name = scratch_.file(image_file);
    struct {
        const char* what;
        std::function<int()> plant;
    } plants[] = {
        {"symbolic link", [&] { return symlink(victim.c_str(), name.c_str()); }},
        {"hard link", [&] { return link(victim.c_str(), name.c_str()); }},
        {"FIFO", [&] { return mkfifo(name.c_str(), 0644); }},
        {"stale image", [&] { write_file(name, "stale image, longer than the new one"); return 0; }},
    };
    for (auto& planted : plants) {
        SCOPED_TRACE(planted.what);
        write_file(victim, "keep me");
        // The plant must succeed, or the case would not test anything.
        ASSERT_EQ(planted.plant(), 0);
        update_peer peer({{"data"}});
        download_result result = download_from(peer);
        EXPECT_EQ(result.outcome, download_outcome::image_received);
        EXPECT_EQ(result.printed, "");
        struct stat info;
        // lstat looks at the name itself and does not follow a planted symbolic link.
        ASSERT_EQ(lstat(name.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // A link count of 1 means the name is no longer a second link to victim.
        EXPECT_EQ(info.st_nlink, 1u);
        EXPECT_EQ(image(), "data");
        EXPECT_EQ(read_file(victim), "keep me");
        // Removed so that the next plant can create the name again.
        remove(name.c_str());
    }
}
