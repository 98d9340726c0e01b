// The built program against update servers that misbehave, by bad luck or on
// purpose, and against odd files left in its directory: each case ends with
// its own message, nothing flashed and nothing left behind, or with a normal
// update that nothing planted could divert.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "update_requests.h"
#include "update_run_fixture.h"

// Adds the typed answers every case here uses (yes to the bootloader question, serial number
// 6123456, yes to the confirmation) and the transcript those answers print before the update
// server's reply is handled.
class hostile_server_test : public update_run_test {
protected:
    const std::string typed = "y\n6123456\ny\n";
    const std::string dialogue = typed_dialogue;
};

// Builds a reply that never ends: the one chunk is sent again and again with no pause, and the
// three flags after the chunk list are cleared.
static peer_script endless(const std::string& chunk)
{
    peer_script script{{chunk}, false, false, false};
    // With 64 KiB chunks the program's limit of 16777216 bytes is passed after 16777216 / 65536 =
    // 256 chunks, so the run ends quickly.
    script.repeat_chunks = true;
    script.chunk_pause_ms = 0;
    return script;
}

static const std::string data_line = ":0400000001020304F2\r\n";
static const std::string end_line = ":00000001FF\r\n";

TEST_F(hostile_server_test, replies_that_are_never_flashed)
{
    // Two scripts that end the connection as soon as it is accepted, one by a close and one by a
    // reset, before any request is read; both must give the same message.
    peer_script closed_before_the_request;
    closed_before_the_request.close_at_accept = true;
    peer_script reset_before_the_request;
    reset_before_the_request.reset_at_accept = true;
    struct {
        const char* what;
        peer_script script;
        std::string message;
    } cases[] = {
        {"a reply without end", endless(std::string(64 * 1024, '0')),
         "image too large: the update server sent more than 16777216 bytes; nothing was "
         "flashed\n"},
        {"a line of 8 MiB without a line end", {{":" + std::string(8 << 20, '0')}},
         "vellor_n.hex is damaged: record too long at line 1; nothing was flashed\n"},
        {"an unknown record type", {{data_line + ":00000099" "67\r\n" + end_line}},
         "vellor_n.hex is damaged: unknown record type at line 2; nothing was flashed\n"},
        {"an address record of five bytes", {{data_line + ":05000004080000000" "0EF\r\n" + end_line}},
         "vellor_n.hex is damaged: malformed address record at line 2; nothing was flashed\n"},
        {"an end-of-file record with data", {{data_line + ":01000001" "00FE\r\n"}},
         "vellor_n.hex is damaged: malformed end-of-file record at line 2; nothing was "
         "flashed\n"},
        {"one address given two values", {{data_line + ":0400000009090909D8\r\n" + end_line}},
         "vellor_n.hex is damaged: data for an address that was given data before at line 2; "
         "nothing was flashed\n"},
        // Images that the usual readers would place differently.
        {"a segment and a linear address both in force",
         {{":020000021000EC\r\n:020000040001F9\r\n" + data_line + end_line}},
         "vellor_n.hex is damaged: data record under both a segment and a linear address at "
         "line 3; nothing was flashed\n"},
        {"data past 0xFFFF after a start segment address",
         {{":0400000300001000E9\r\n:10FFF800000102030405060708090A0B0C0D0E0F81\r\n" + end_line}},
         "vellor_n.hex is damaged: data record runs past the end of its segment at line 2; "
         "nothing was flashed\n"},
        {"nothing but the end-of-file record", {{end_line}},
         "vellor_n.hex is damaged: no data record at line 2; nothing was flashed\n"},
        {"a zero byte in a record", {{data_line.substr(0, 5) + std::string(1, '\0') +
                                      data_line.substr(6) + end_line}},
         "vellor_n.hex is damaged: not a hex digit at line 1; nothing was flashed\n"},
        {"a connection closed before the request", closed_before_the_request,
         "The update server has closed the connection. Please run the update again!\n"},
        {"a connection reset before the request", reset_before_the_request,
         "The update server has closed the connection. Please run the update again!\n"},
    };
    // Each case gets a fresh peer, and SCOPED_TRACE names the case in any failure.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        update_peer peer(c.script);
        program_result result = run(peer, typed);
        peer.stop();
        EXPECT_EQ(result.output, dialogue + c.message);
        EXPECT_EQ(result.exit_code(), 1);
        // Only the version probe reached the flasher; the image was never handed over with -ix.
        EXPECT_EQ(flasher_calls(), "-ver\n");
        expect_no_temporary_files();
    }
}

// A connection that breaks during the reply: the socket layer's number, then
// in plain words where and why.
TEST_F(hostile_server_test, broken_reply_is_told_in_plain_words)
{
    // One complete record goes out and the connection is then reset, so the failure comes in the
    // middle of the reply.
    peer_script reset;
    reset.chunks = {data_line};
    reset.reset_after_chunks = true;
    update_peer peer(reset);
    program_result result = run(peer, typed);
    peer.stop();
    // 104 is the Linux error number for a reset connection; the program prints it first and then
    // the same error in words.
    EXPECT_EQ(result.output, dialogue + "recv : 104\nthe connection to the update server "
                                        "localhost:" +
                                 std::to_string(peer.port()) +
                                 " failed: Connection reset by peer\n");
    EXPECT_EQ(result.exit_code(), 1);
    EXPECT_EQ(flasher_calls(), "-ver\n");
    expect_no_temporary_files();
}

// Whatever was left under the image's name is replaced, never written through
// or waited on, and the update goes on as usual.
TEST_F(hostile_server_test, files_planted_under_the_image_name_change_nothing)
{
    std::string victim = scratch_.file("victim");
    std::string name = scratch_.file("vellor_n.hex");
    struct {
        const char* what;
        // Each planting returns 0 on success, as mkfifo, link and symlink do.
        std::function<int()> plant;
    } plants[] = {
        {"a FIFO", [&] { return mkfifo(name.c_str(), 0644); }},
        {"a hard link", [&] { return link(victim.c_str(), name.c_str()); }},
        {"a symbolic link", [&] { return symlink(victim.c_str(), name.c_str()); }},
    };
    for (auto& planted : plants) {
        SCOPED_TRACE(planted.what);
        // The victim is rewritten every round, so its check below holds for each plant on its own.
        write_file(victim, "keep me");
        // The next plant needs the name to be free, so this also confirms that the previous run
        // removed its image.
        ASSERT_EQ(planted.plant(), 0);
        update_peer peer({{image}});
        program_call call = call_for(peer, typed);
        // A run that opened the FIFO for writing would block with no reader; the limit ends such a
        // run instead of letting the test hang.
        call.time_limit_seconds = 20;
        // The adapter answers as a bootloader, so the run goes on to the flash.
        write_file(adapter_state(), "bootloader\n");
        program_result result = run_program(call);
        EXPECT_EQ(result.output, dialogue + stand_in_flashing);
        EXPECT_EQ(result.exit_code(), 0);
        EXPECT_EQ(read_file(flashed_image()), image);
        EXPECT_EQ(read_file(victim), "keep me");
        expect_no_temporary_files();
        flasher_calls();
    }
}

// With standard output closed, the socket must not become descriptor 1: the
// server gets the request and nothing else.
TEST_F(hostile_server_test, closed_standard_output_never_reaches_the_server)
{
    update_peer peer({{image}});
    program_call call = call_for(peer, typed);
    // The program starts with descriptor 1 closed, so the first descriptor it opens could land on
    // 1.
    call.close_output = true;
    write_file(adapter_state(), "bootloader\n");
    program_result result = run_program(call);
    peer.stop();
    // The server must receive exactly the request for the record; any console text written to the
    // socket would show up here.
    EXPECT_EQ(peer.request(), update_request_for(" 06123456"));
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(read_file(flashed_image()), image);
    expect_no_temporary_files();
}

TEST_F(hostile_server_test, flasher_inherits_neither_socket_nor_image_file)
{
    update_peer peer({{image}});
    program_call call = call_for(peer, typed);
    // The fds file is read back below; the checks look in it for a socket and for the names of the
    // image and the lock file.
    call.environment.push_back("VELLOR_FLASHER_FDS=" + scratch_.file("fds"));
    write_file(adapter_state(), "bootloader\n");
    program_result result = run_program(call);
    EXPECT_EQ(result.exit_code(), 0);
    std::string descriptors = read_file(scratch_.file("fds"));
    EXPECT_EQ(descriptors.find("socket:"), std::string::npos) << descriptors;
    EXPECT_EQ(descriptors.find("vellor_n.hex"), std::string::npos) << descriptors;
    EXPECT_EQ(descriptors.find("vellor_update.lock"), std::string::npos) << descriptors;
}

// An interrupt, a closed terminal and a termination request all leave no
// partial image behind.
TEST_F(hostile_server_test, ending_signals_during_the_download_remove_the_partial_image)
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        peer_script script;
        script.chunks = {data_line};
        // After one record the peer goes silent, so the download hangs with a partial image on
        // disk.
        script.stall_after_chunks = true;
        update_peer peer(script);
        std::string partial_image = scratch_.file("vellor_n.hex");
        program_call call = call_for(peer, typed);
        call.interrupt_signal = signal_number;
        call.interrupt_when = [&](const std::string&) {
            // The signal is sent only once the request has arrived and the image file exists, so
            // it lands mid-download.
            return peer.request_received() && file_exists(partial_image);
        };
        write_file(adapter_state(), "bootloader\n");
        program_result result = run_program(call);
        peer.stop();
        // The program must die from the signal itself rather than exit normally; the transcript
        // stops at the dialogue.
        EXPECT_TRUE(result.killed_by(signal_number));
        EXPECT_EQ(result.output, dialogue);
        EXPECT_FALSE(file_exists(partial_image));
    }
}
