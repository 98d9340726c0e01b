// The built program on the manual route: typed answers, a scripted update
// peer on loopback, the console transcript and the files left behind. The
// same cases run against the Windows program under wine (see the fixture).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>


#include "server_process.h"
#include "update_requests.h"
#include "update_run_fixture.h"

// Adds nothing to the shared fixture; every case builds its own peer and answers.
class manual_route_test : public update_run_test {};

TEST_F(manual_route_test, downloads_the_image_for_the_typed_serial_number)
{
    update_peer peer({{image}});
    program_result result = run(peer, "y\n6123456\ny\n");
    expect_typed_update_flashed(result);
    // The request names the record: a leading space, then the eight digits the program builds from
    // the serial number.
    EXPECT_EQ(peer.request(), update_request_for(" 06123456"));
}

// For each set of answers: how many times the version question is asked, and the record the
// request must name.
TEST_F(manual_route_test, builds_the_record_from_serial_number_and_version)
{
    struct {
        const char* typed;
        int version_prompts;
        const char* record;
    } cases[] = {
        {"y\n6123456\ny\n", 0, " 06123456"},
        {"Yes\n7000001\nYes\n", 0, " 07000001"},
        {"y\n123456\n9\n7\ny\n", 2, " 07123456"},
        {"y\n5999999\n6\ny\n", 1, " 06999999"},
        {"y\n12345678\ny\n", 0, " 07345678"},
        {"y\n12\nsix\n6\ny\n", 2, " 06000012"},
        {"y\n12345678901234\ny\n", 0, " 07678901"},  // the field keeps 11 characters
        {"y\r\n123456\r\n7\r\ny\r\n", 1, " 07123456"},  // CR LF line ends
    };
    // Example: "y\n12\nsix\n6\ny\n" gives serial 12, which brings the version question; "six" is
    // refused and asked again, 6 is taken, and the record is " 06000012", zero-filled to eight
    // digits.
    for (const auto& c : cases) {
        update_peer peer({{image}});
        program_result result = run(peer, c.typed);
        std::string versions;
        for (int i = 0; i < c.version_prompts; ++i)
            versions += version_prompt;
        // c.record + 1 skips the record's leading space, because the console shows only the
        // digits.
        EXPECT_EQ(result.output, banner + bootloader_prompt + serial_prompt + versions +
                                     serial_shown(c.record + 1) + confirm_prompt +
                                     stand_in_flashing)
            << c.typed;
        peer.stop();
        EXPECT_EQ(requested_record(peer), c.record) << c.typed;
    }
}

// Each set of answers ends the run with status 1 before any connection is made. No answer, an
// empty line and a closed input all decline just as "n" does.
TEST_F(manual_route_test, identity_dialogue_ends_the_run_before_connecting)
{
    struct {
        const char* typed;
        std::string printed_after_banner;
    } cases[] = {
        {"n\n", bootloader_prompt + "Please push the reset switch!\n"},
        {"\n", bootloader_prompt + "Please push the reset switch!\n"},
        {"", bootloader_prompt + "Please push the reset switch!\n"},
        {"y\n0\n9\n6\n", bootloader_prompt + serial_prompt + version_prompt + version_prompt},
        {"y\nabc\n7\n", bootloader_prompt + serial_prompt + version_prompt},
        {"y\n-5\n6\n", bootloader_prompt + serial_prompt + version_prompt + "Wrong serial number!\n"},
        {"y\n-7000000\n7\n", bootloader_prompt + serial_prompt + version_prompt + "Wrong serial number!\n"},
        // Input that ends at the version question ends the run rather than asking forever.
        {"y\n12\n", bootloader_prompt + serial_prompt + version_prompt},
        {"y\n12\n5\n", bootloader_prompt + serial_prompt + version_prompt + version_prompt},
    };
    for (const auto& c : cases) {
        update_peer peer({{image}});
        program_result result = run(peer, c.typed);
        EXPECT_EQ(result.output, banner + c.printed_after_banner) << c.typed;
        EXPECT_EQ(result.exit_code(), 1) << c.typed;
        peer.stop();
        EXPECT_EQ(peer.connections(), 0) << c.typed;
    }
    // No image file may be left after any of these runs.
    EXPECT_FALSE(file_exists(scratch_.file("vellor_n.hex")));
}

TEST_F(manual_route_test, declined_confirmation_sends_nothing)
{
    // Only an answer that starts with y confirms; a leading space, an empty line or a closed input
    // declines.
    for (const char* answer : {"n\n", "no\n", "\n", " y\n", ""}) {
        update_peer peer({{image}});
        program_result result = run(peer, std::string("y\n6123456\n") + answer);
        EXPECT_EQ(result.output, typed_dialogue + "Please push the reset switch!\n");
        EXPECT_EQ(result.exit_code(), 1);
        peer.stop();
        // The connection is already open when the confirmation is asked, but a declined run sends
        // no request over it.
        EXPECT_EQ(peer.connections(), 1);
        EXPECT_EQ(peer.request(), "");
    }
    EXPECT_FALSE(file_exists(scratch_.file("vellor_n.hex")));
}

// The typed answer is read as far as it reads as a number, and the last six
// digits of a longer one are kept: the number the request will name is shown
// before the confirmation, and the owner who sees another adapter's number
// and declines gets nothing flashed.
TEST_F(manual_route_test, shows_the_serial_number_it_will_ask_for_before_the_confirmation)
{
    // Example: "06 123456" is read only up to the space, giving 6. That is short enough to bring
    // the version question; the answer 6 then makes the shown number "06000006".
    struct {
        const char* typed_serial;
        const char* version_answer;  // null when no version question comes
        const char* shown;
    } cases[] = {
        {"06 123456", "6", "06000006"},
        {"06-123456", "6", "06000006"},
        {"061234567", nullptr, "07234567"},
        {"61234567", nullptr, "07234567"},
        {"6123456", nullptr, "06123456"},
        {"7000001", nullptr, "07000001"},
        {"123456", "7", "07123456"},
        {"12", "6", "06000012"},
        {" +6123456", nullptr, "06123456"},
    };
    for (const auto& c : cases) {
        update_peer peer({{image}});
        std::string typed = std::string("y\n") + c.typed_serial + "\n";
        std::string versions;
        if (c.version_answer) {
            typed += std::string(c.version_answer) + "\n";
            versions = version_prompt;
        }
        // Each run declines at the end, so what is checked is only what was shown before the
        // confirmation.
        program_result result = run(peer, typed + "n\n");
        EXPECT_EQ(result.output, banner + bootloader_prompt + serial_prompt + versions +
                                     serial_shown(c.shown) + confirm_prompt +
                                     "Please push the reset switch!\n")
            << c.typed_serial;
        EXPECT_EQ(result.exit_code(), 1) << c.typed_serial;
        // The flasher got only its version probe, and no image was flashed.
        EXPECT_EQ(flasher_calls(), "-ver\n") << c.typed_serial;
        EXPECT_FALSE(file_exists(flashed_image())) << c.typed_serial;
        peer.stop();
        EXPECT_EQ(peer.request(), "") << c.typed_serial;
        expect_no_temporary_files();
    }
}

TEST_F(manual_route_test, empty_reply_is_a_wrong_serial_number)
{
    // The peer sends no chunks at all, so the program reads an empty reply.
    update_peer peer({});
    program_result result = run(peer, "y\n6123456\ny\n");
    EXPECT_EQ(result.output, typed_dialogue + "Wrong serial number!\n");
    EXPECT_EQ(result.exit_code(), 1);
    EXPECT_EQ(flasher_calls(), "-ver\n");
    expect_no_temporary_files();
}

TEST_F(manual_route_test, port_option_problems_are_reported)
{
    update_peer peer({{image}});
    // "abc" reads as port 0, so the connection attempt goes to port 0 and is refused.
    program_result result = run(peer, "y\n6123456\ny\n", {"-p", "abc"});
    EXPECT_EQ(result.output, banner + bootloader_prompt + serial_prompt +
                                 connect_failure(connection_refused, 0, connection_refused_words));
    EXPECT_EQ(result.exit_code(), 1);

    // The port wraps at 16 bits.
    update_peer wrapped_peer({{image}});
    // Example: if the peer listens on 40000, the option is 236608, and 236608 mod 65536 is 40000
    // again, so the run must reach this peer.
    result = run(wrapped_peer, "y\n6123456\ny\n",
                 {"-p", std::to_string(65536 * 3 + wrapped_peer.port())});
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(wrapped_peer.connections(), 1);
}

// An interrupt at a prompt removes a stale image, and says nothing of one
// that isn't there (cmd.exe's "del" would).
TEST_F(manual_route_test, interrupt_at_a_prompt_removes_a_stale_image)
{
    for (bool stale_image : {true, false}) {
        SCOPED_TRACE(stale_image ? "a stale image" : "no image");
        if (stale_image)
            write_file(scratch_.file("vellor_n.hex"), "stale");
        update_peer peer({{image}});
        program_call call = call_for(peer, "y\n");
        // Input stays open after "y\n", so the program waits at the serial number question and
        // does not see end of input.
        call.keep_input_open = true;
        // The interrupt fires once the console output ends with the serial number prompt, that is,
        // while the program waits there.
        call.interrupt_when = [](const std::string& output) {
            return output.size() >= serial_prompt.size() &&
                   output.compare(output.size() - serial_prompt.size(), std::string::npos,
                                  serial_prompt) == 0;
        };
        program_result result = run_call(call);
        EXPECT_TRUE(ended_by_interrupt(result));
        EXPECT_EQ(result.output, banner + bootloader_prompt + serial_prompt);
        // None of the usual file-not-found wordings may show up on the error stream when there is
        // no image to remove.
        for (const char* stray : {"Not Found", "Not Find", "not found"})
            EXPECT_EQ(result.errors.find(stray), std::string::npos) << result.errors;
        EXPECT_TRUE(gone_after_the_run(scratch_.file("vellor_n.hex")));
    }
}

TEST_F(manual_route_test, interrupt_during_the_download_removes_the_partial_image)
{
    peer_script script;
    script.chunks = {":0400000001020304F2\r\n"};
    // After one record the peer goes silent, so the download hangs with a partial image on disk.
    script.stall_after_chunks = true;
    update_peer peer(script);
    std::string partial_image = scratch_.file("vellor_n.hex");
    program_call call = call_for(peer, "y\n6123456\ny\n");
    // Interrupts only once the request has arrived and the image file exists, so the signal lands
    // mid-download.
    call.interrupt_when = [&](const std::string&) {
        return peer.request_received() && file_exists(partial_image);
    };
    program_result result = run_call(call);
    EXPECT_TRUE(ended_by_interrupt(result));
    EXPECT_EQ(result.output, typed_dialogue);
    EXPECT_TRUE(gone_after_the_run(partial_image));
}

TEST_F(manual_route_test, no_answering_bootloader_ends_the_run_before_the_confirmation)
{
    // Each case stops the run before the confirmation because no bootloader answers: the adapter
    // is in application mode, or there is no flasher to ask.
    struct {
        const char* name;
        bool flasher_on_path;
        const char* state;
        std::string reason;
    } cases[] = {
        {"adapter in application mode", true, "application\n", ""},
        {"no flasher on the PATH (nor beside the program)", false, "bootloader\n",
         flasher_not_started + "\n"},
    };
    for (const auto& c : cases) {
        write_file(adapter_state(), c.state);
        update_peer peer({{image}});
        program_call call = call_for(peer, "y\n6123456\ny\n");
        if (!c.flasher_on_path)
            leave_out_the_flasher(call);
        program_result result = run_call(call);
        EXPECT_EQ(result.output,
                  banner + bootloader_prompt + serial_prompt + c.reason + not_found_lines)
            << c.name;
        EXPECT_EQ(result.exit_code(), 1) << c.name;
        peer.stop();
        // The connection is made before the bootloader check, but no request is sent on it.
        EXPECT_EQ(peer.connections(), 1) << c.name;
        EXPECT_EQ(peer.request(), "") << c.name;
        expect_no_temporary_files();
    }
}

TEST_F(manual_route_test, damaged_images_are_never_flashed)
{
    struct {
        // Each string in a reply is sent as a chunk of its own.
        std::vector<std::string> reply;
        const char* report;
    } cases[] = {
        {{":0400000001020304F2\r\n:0000"}, "vellor_n.hex is damaged: record too short or odd length at line 2; nothing was flashed\n"},
        {{":0400000001020304F3\r\n:00000001FF\r\n"}, "vellor_n.hex is damaged: wrong checksum at line 1; nothing was flashed\n"},
        {{":0400000001020304F2\r\n"}, "vellor_n.hex is damaged: no end-of-file record at line 2; nothing was flashed\n"},
        // A zero byte cuts off the rest of its chunk.
        {{":0400000001020304F2\r\n:00000", std::string("\0", 1) + "001FF\r\n"},
         "vellor_n.hex is damaged: record too short or odd length at line 2; nothing was flashed\n"},
    };
    for (const auto& c : cases) {
        // Each damaged reply goes to a fresh peer; the run must report the damage with its line
        // number, flash nothing and leave no file.
        update_peer peer({c.reply});
        program_result result = run(peer, "y\n6123456\ny\n");
        EXPECT_EQ(result.output, typed_dialogue + c.report);
        EXPECT_EQ(result.exit_code(), 1);
        EXPECT_EQ(flasher_calls(), "-ver\n");
        EXPECT_FALSE(file_exists(flashed_image()));
        expect_no_temporary_files();
    }
}

TEST_F(manual_route_test, probe_output_is_never_written_through_a_planted_link)
{
    // Under wine the planted link would look like a plain file, so the check would prove nothing.
    if (program_for_windows)
        GTEST_SKIP() << "wine shows a symbolic link to a Windows program as a plain file";
    std::string victim = scratch_.file("victim");
    write_file(victim, "keep me");
    // A link under the probe output's name points at the victim; the run must succeed without
    // writing through it.
    ASSERT_EQ(symlink(victim.c_str(), scratch_.file("fw_version").c_str()), 0);
    update_peer peer({{image}});
    program_result result = run(peer, "y\n6123456\ny\n");
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(read_file(victim), "keep me");
    expect_no_temporary_files();
}

TEST_F(manual_route_test, interrupt_during_a_flasher_run_removes_the_image)
{
    struct {
        const char* slow_call;
        const char* flasher_calls;
    } cases[] = {{"-ver", "-ver\n"}, {"-ix", "-ver\n-ix vellor_n.hex\n"}};
    for (const auto& c : cases) {
        update_peer peer({{image}});
        program_call call = call_for(peer, "y\n6123456\ny\n");
        // The interrupt is the flasher's to take, and the run waits for it.
        // The stand-in script may miss it when it arrives just before its
        // wait begins (its shell puts it off), and then works on to its end;
        // that takes a few seconds here.
        call.environment.push_back(program_for_windows ? "VELLOR_FLASHER_DELAY=20"
                                                       : "VELLOR_FLASHER_DELAY=3");
        // Only the named call gets the delay, so the interrupt comes while that call runs.
        call.environment.push_back(std::string("VELLOR_FLASHER_DELAY_ON=") + c.slow_call);
        const char* flasher_call = c.flasher_calls;
        std::string log = flasher_log();
        // Fires once the log shows the slow call has started, that is, while the flasher is
        // working.
        call.interrupt_when = [&](const std::string&) { return read_file(log) == flasher_call; };
        // The limit leaves room for a delay that missed the interrupt, so the run can still finish
        // on its own.
        call.time_limit_seconds = 15;
        program_result result = run_call(call);
        // On Windows the same Ctrl-C ends the flasher too, and the run can be
        // back from it before the console's interrupt thread has started (wine
        // starts it late): the run then ends by itself, removing the image
        // all the same. Either way it ends, and nothing is left behind.
        if (program_for_windows)
            EXPECT_TRUE(ended_by_interrupt(result) || result.exited())
                << flasher_call << "wait status " << result.status;
        else
            EXPECT_TRUE(ended_by_interrupt(result)) << flasher_call;
        // A flashing run ends with its verdict all the same, however the
        // flasher took the interrupt.
        if (std::string(c.slow_call) == "-ix") {
            // After an interrupt during -ix the confirmation is still followed by the program's
            // verdict on the update.
            EXPECT_NE(result.output.find(confirm_prompt + "The firmware update "),
                      std::string::npos)
                << result.output;
        }
        EXPECT_TRUE(gone_after_the_run(scratch_.file("vellor_n.hex"))) << flasher_call;
        EXPECT_TRUE(gone_after_the_run(scratch_.file("fw_version"))) << flasher_call;
        EXPECT_TRUE(gone_after_the_run(scratch_.file("vellor_update.lock"))) << flasher_call;
        if (program_for_windows) {
            // Under wine the interrupt also ends the flasher, so nothing may have been flashed.
            EXPECT_FALSE(file_exists(flashed_image())) << flasher_call;
        }
        // Removed so that the next case starts from an empty log and no flashed image.
        remove(log.c_str());
        remove(flashed_image().c_str());
    }
}

// A server whose accept queue is full drops further connection attempts
// unanswered: the attempt ends after its 10-second time-out.
TEST_F(manual_route_test, connection_attempt_times_out)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A backlog of 0 gives the smallest accept queue, and no one ever accepts.
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> queued;
    // Three unanswered connection attempts fill the queue, so the program's own attempt gets no
    // answer.
    for (int i = 0; i < 3; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        queued.push_back(fd);
    }
    // Gives the queued handshakes time to settle before the program connects.
    usleep(200000);
    program_result result = run(ntohs(address.sin_port), "y\n6123456\ny\n");
    // The program gives up after its 10-second time-out and reports it with the timed-out error.
    EXPECT_EQ(result.output, banner + bootloader_prompt + serial_prompt +
                                 connect_failure(connection_timed_out, ntohs(address.sin_port),
                                                 connection_timed_out_words));
    EXPECT_EQ(result.exit_code(), 1);
    for (int fd : queued)
        close(fd);
    close(listener);
}

// Nothing listens on the port: the connection is refused at once.
TEST_F(manual_route_test, refused_connection_is_reported)
{
    int unused = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 makes the system pick a free port, and getsockname reads which one it was.
    ASSERT_EQ(bind(unused, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(unused, reinterpret_cast<sockaddr*>(&address), &length);
    // Closing the socket leaves nothing listening on that port, so a connection there is refused
    // at once.
    close(unused);
    program_result result = run(ntohs(address.sin_port), "y\n6123456\ny\n");
    EXPECT_EQ(result.output, banner + bootloader_prompt + serial_prompt +
                                 connect_failure(connection_refused, ntohs(address.sin_port),
                                                 connection_refused_words));
    EXPECT_EQ(result.exit_code(), 1);
    expect_no_temporary_files();
}

// A lone -p at the end: the message, and port 888.
TEST_F(manual_route_test, port_option_without_a_value_assumes_888)
{
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(888);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A successful connect means something already listens on port 888, and then the refusal this
    // test expects could not happen.
    bool port_888_taken = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    if (port_888_taken)
        GTEST_SKIP() << "something listens on 127.0.0.1:888";
    update_peer peer({{image}});
    // A lone -p is warned about and becomes port 888. The peer listens elsewhere, so it gets no
    // connection.
    program_result result = run(peer, "y\n6123456\ny\n", {"-p"});
    EXPECT_EQ(result.output, banner + "iligal port number. Assumed 888\n" + bootloader_prompt +
                                 serial_prompt +
                                 connect_failure(connection_refused, 888, connection_refused_words));
    peer.stop();
    EXPECT_EQ(peer.connections(), 0);
}

// The whole update against the real update server, its image flashed as served.
TEST_F(manual_route_test, updates_through_the_update_server)
{
    std::string images = scratch_.file("images");
    ASSERT_EQ(mkdir(images.c_str(), 0755), 0);
    // The demo image for serial number 06123456 is served from a folder of the test's own.
    std::string served = read_file(VELLOR_TOOLS_DIR "/demo/06123456.hex");
    ASSERT_FALSE(served.empty());
    write_file(images + "/06123456.hex", served);
    // Starts the real update server on that folder; its port is passed to the program.
    server_process server(VELLOR_SERVER_BINARY, images);
    program_result result = run(server.port(), "y\n6123456\ny\n");
    EXPECT_EQ(result.exit_code(), 0);
    std::string output = result.output;
    const std::string& head = typed_dialogue;
    EXPECT_EQ(output.substr(0, head.size()), head);
    EXPECT_NE(output.find("Firmware written. DONE.\n"), std::string::npos) << output;
    // The flasher was probed and then given the downloaded image.
    EXPECT_EQ(flasher_calls(), "-ver\n-ix vellor_n.hex\n");
    EXPECT_EQ(read_file(flashed_image()), served);
    expect_no_temporary_files();

    // A serial number the server has no image for: an empty reply.
    result = run(server.port(), "y\n6654321\ny\n");
    EXPECT_EQ(result.output, banner + bootloader_prompt + serial_prompt +
                                 serial_shown("06654321") + confirm_prompt +
                                 "Wrong serial number!\n");
    EXPECT_EQ(flasher_calls(), "-ver\n");
    expect_no_temporary_files();
}

// The flasher's verdict is the run's: a failed flash says so, with what to do,
// and ends with status 2.
TEST_F(manual_route_test, failed_flash_is_reported_as_a_failure)
{
    update_peer peer({{image}});
    program_call call = call_for(peer, "y\n6123456\ny\n");
    call.environment.push_back("VELLOR_FLASHER_VERIFY_FAILS=1");
    write_file(adapter_state(), "bootloader\n");
    program_result result = run_call(call);
    EXPECT_EQ(result.output, typed_dialogue +
                                 "Erasing flash... DONE.\nWriting 2 records...\n"
                                 "The firmware update FAILED: fw_update ended with exit status 3. "
                                 "The Vellor stays in bootloader mode; please run the update "
                                 "again!\n");
    EXPECT_NE(result.errors.find("Device error: verify failed"), std::string::npos);
    EXPECT_EQ(result.exit_code(), 2);
    expect_no_temporary_files();
}

// A second run in the same folder, started while the first one flashes, is
// refused at once and touches nothing of the first, which flashes its own
// image whole.
TEST_F(manual_route_test, second_run_in_the_folder_is_refused)
{
    update_peer first_peer({{image}});
    // The second peer serves a different image, so anything it sent would be seen in the first
    // run's flash.
    update_peer second_peer({{":0400000005060708DA\r\n:00000001FF\r\n"}});
    program_call first = call_for(first_peer, "y\n6123456\ny\n");
    // The -ix call is held for 5 seconds, which leaves time to start the second run while the
    // first one flashes.
    first.environment.push_back("VELLOR_FLASHER_DELAY=5");
    first.environment.push_back("VELLOR_FLASHER_DELAY_ON=-ix");
    std::string log = flasher_log();
    bool second_started = false;
    program_result second;
    // Called while the first run is going; it starts the second run once the log shows -ix has
    // begun, and only once.
    first.meanwhile = [&](const std::string&) {
        if (second_started || read_file(log) != "-ver\n-ix vellor_n.hex\n")
            return;
        second_started = true;
        // The second run goes to its end inside the callback, while the first one waits in its
        // flasher.
        second = run_call(call_for(second_peer, "y\n7000001\ny\n"));
    };
    write_file(adapter_state(), "bootloader\n");
    program_result result = run_call(first);
    ASSERT_TRUE(second_started);
    EXPECT_EQ(second.output, banner + "Another vellor_update run is using this folder "
                                      "(vellor_update.lock); nothing was done. Let it end, or "
                                      "run this one from another folder.\n");
    EXPECT_EQ(second.exit_code(), 1);
    second_peer.stop();
    // The lock refuses the second run before it connects.
    EXPECT_EQ(second_peer.connections(), 0);
    expect_typed_update_flashed(result);
}

// The image the flasher gets must be the file the download wrote and checked.
TEST_F(manual_route_test, image_changed_after_its_check_is_never_flashed)
{
    const std::string first_line = ":0400000001020304F2\r\n";
    const std::string other_image = ":0400000005060708DA\r\n:00000001FF\r\n";
    // Another file put under the name is not the run's: it stays.
    struct {
        const char* name;
        std::function<void(const std::string& path)> change;
        bool stays;
    } cases[] = {
        {"another file under the name",
         [&](const std::string& path) {
             remove(path.c_str());
             write_file(path, other_image);
         },
         true},
        {"the file grown",
         [&](const std::string& path) {
             std::ofstream(path, std::ios::binary | std::ios::app) << other_image;
         },
         false},
    };
    for (const auto& c : cases) {
        peer_script script;
        script.chunks = {first_line, ":00000001FF\r\n"};
        // The pause between the two chunks gives the callback time to change the image after its
        // first line is written.
        script.chunk_pause_ms = 1500;
        update_peer peer(script);
        std::string image_path = scratch_.file("vellor_n.hex");
        program_call call = call_for(peer, "y\n6123456\ny\n");
        bool changed = false;
        call.meanwhile = [&](const std::string&) {
            // Changes the file once, as soon as it holds exactly the first line.
            if (!changed && read_file(image_path) == first_line) {
                c.change(image_path);
                changed = true;
            }
        };
        write_file(adapter_state(), "bootloader\n");
        program_result result = run_call(call);
        EXPECT_TRUE(changed) << c.name;
        EXPECT_EQ(result.output, typed_dialogue +
                                     "vellor_n.hex was replaced or changed after its check; "
                                     "nothing was flashed\n")
            << c.name;
        EXPECT_EQ(result.exit_code(), 1) << c.name;
        EXPECT_EQ(flasher_calls(), "-ver\n") << c.name;
        EXPECT_FALSE(file_exists(flashed_image())) << c.name;
        if (c.stays) {
            EXPECT_EQ(read_file(image_path), other_image) << c.name;
            // The file that stays is removed here, so the next case starts with the name free.
            remove(image_path.c_str());
        }
        expect_no_temporary_files();
    }
}

// Usage and version: printed after the banner, status 0, and nothing else
// done: no server contact, no flasher, no file.
TEST_F(manual_route_test, usage_and_version_do_nothing_else)
{
    const std::string usage_head = "Usage: vellor_update [-d] [-p PORT]\n";
    const std::string version = "vellor_update " VELLOR_VERSION "\n";
    // The version comes with the server this build talks to, at the port -p names.
    struct {
        std::vector<std::string> arguments;
        std::string printed_first;
    } cases[] = {
        {{"-h"}, usage_head},
        {{"--help"}, usage_head},
        {{"-?"}, usage_head},
        {{"/?"}, usage_head},
        {{"-d", "--version"}, version},
        {{"--version", "--help"}, version},
    };
    for (const auto& c : cases) {
        update_peer peer({{image}});
        program_result result = run(peer, "y\n6123456\ny\n", c.arguments);
        // Only the start of the output is compared for every case; the usage text that follows its
        // first line is not checked.
        EXPECT_EQ(result.output.substr(0, banner.size() + c.printed_first.size()),
                  banner + c.printed_first)
            << c.arguments.back();
        if (c.printed_first == version) {
            // The version output is the version line followed by the server line for this peer's
            // port.
            EXPECT_EQ(result.output, banner + version + server_shown(peer.port()));
        }
        EXPECT_EQ(result.exit_code(), 0) << c.arguments.back();
        peer.stop();
        EXPECT_EQ(peer.connections(), 0) << c.arguments.back();
        EXPECT_EQ(flasher_calls(), "") << c.arguments.back();
        expect_no_temporary_files();
    }
}
