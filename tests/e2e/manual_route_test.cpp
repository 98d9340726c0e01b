// The built program on the manual route: typed answers, a scripted update
// peer on loopback, the console transcript and the files left behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "program_run.h"
#include "server/update_request.h"
#include "update_peer.h"

static const std::string banner =
    "Vellor Firmeware Update program V02.08 for the Vellor USB adapter\n"
    "Brings the adapter's firmware up to date from the update server.\n";
static const std::string bootloader_prompt = "Do you set the bootloader mode? Yes/No => ";
static const std::string serial_prompt = "Enter Serial Number => ";
static const std::string version_prompt = "Enter Version Number 6 or 7 => ";
static const std::string confirm_prompt = "\nAre you sure for update? Yes/No => ";
static const std::string image = ":0400000001020304F2\r\n:00000001FF\r\n";

class manual_route_test : public ::testing::Test {
protected:
    program_result run(update_peer& peer, const std::string& typed,
                       std::vector<std::string> extra_arguments = {})
    {
        program_call call;
        call.arguments = {VELLOR_UPDATE_BINARY, "-p", std::to_string(peer.port())};
        call.arguments.insert(call.arguments.end(), extra_arguments.begin(), extra_arguments.end());
        call.input = typed;
        call.directory = scratch_.path;
        return run_program(call);
    }

    // The serial record that the peer's request names.
    static std::string requested_record(const update_peer& peer)
    {
        std::string request = peer.request();
        char record[serial_record_length];
        if (request.size() != update_request_length ||
            !decode_update_request(reinterpret_cast<const unsigned char*>(request.data()), record))
            return "undecodable request of " + std::to_string(request.size()) + " bytes";
        return std::string(record, serial_record_length);
    }

    scratch_directory scratch_;
};

TEST_F(manual_route_test, downloads_the_image_for_the_typed_serial_number)
{
    update_peer peer({{image}});
    program_result result = run(peer, "y\n6123456\ny\n");
    EXPECT_EQ(result.output, banner + bootloader_prompt + serial_prompt + confirm_prompt);
    EXPECT_EQ(result.exit_code(), 0);
    serial_record record{};
    strcpy(record.bytes, " 06123456");
    char expected_request[update_request_length + 1];
    encode_update_request(record, expected_request);
    EXPECT_EQ(peer.request(), expected_request);
    EXPECT_EQ(read_file(scratch_.file("vellor_n.hex")), image);
}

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
    };
    for (const auto& c : cases) {
        update_peer peer({{image}});
        program_result result = run(peer, c.typed);
        std::string versions;
        for (int i = 0; i < c.version_prompts; ++i)
            versions += version_prompt;
        EXPECT_EQ(result.output, banner + bootloader_prompt + serial_prompt + versions + confirm_prompt)
            << c.typed;
        peer.stop();
        EXPECT_EQ(requested_record(peer), c.record) << c.typed;
    }
}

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
    EXPECT_FALSE(file_exists(scratch_.file("vellor_n.hex")));
}

TEST_F(manual_route_test, declined_confirmation_sends_nothing)
{
    for (const char* answer : {"n\n", "no\n", "\n", " y\n", ""}) {
        update_peer peer({{image}});
        program_result result = run(peer, std::string("y\n6123456\n") + answer);
        EXPECT_EQ(result.output, banner + bootloader_prompt + serial_prompt + confirm_prompt +
                                     "Please push the reset switch!\n");
        EXPECT_EQ(result.exit_code(), 1);
        peer.stop();
        EXPECT_EQ(peer.connections(), 1);
        EXPECT_EQ(peer.request(), "");
    }
    EXPECT_FALSE(file_exists(scratch_.file("vellor_n.hex")));
}

TEST_F(manual_route_test, empty_reply_is_a_wrong_serial_number)
{
    update_peer peer({});
    program_result result = run(peer, "y\n6123456\ny\n");
    EXPECT_EQ(result.output,
              banner + bootloader_prompt + serial_prompt + confirm_prompt + "Wrong serial number!\n");
    EXPECT_EQ(result.exit_code(), 1);
}

TEST_F(manual_route_test, port_option_problems_are_reported)
{
    update_peer peer({{image}});
    program_result result = run(peer, "y\n6123456\ny\n", {"-p", "abc"});
    EXPECT_EQ(result.output,
              banner + bootloader_prompt + serial_prompt + "connect : 111\n");
    EXPECT_EQ(result.exit_code(), 1);

    // The port wraps at 16 bits.
    update_peer wrapped_peer({{image}});
    result = run(wrapped_peer, "y\n6123456\ny\n",
                 {"-p", std::to_string(65536 * 3 + wrapped_peer.port())});
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(wrapped_peer.connections(), 1);
}

TEST_F(manual_route_test, interrupt_at_a_prompt_removes_a_stale_image)
{
    write_file(scratch_.file("vellor_n.hex"), "stale");
    update_peer peer({{image}});
    program_call call;
    call.arguments = {VELLOR_UPDATE_BINARY, "-p", std::to_string(peer.port())};
    call.directory = scratch_.path;
    call.input = "y\n";
    call.keep_input_open = true;
    call.interrupt_when = [](const std::string& output) {
        return output.size() >= serial_prompt.size() &&
               output.compare(output.size() - serial_prompt.size(), std::string::npos, serial_prompt) == 0;
    };
    program_result result = run_program(call);
    EXPECT_TRUE(result.killed_by(SIGABRT));
    EXPECT_EQ(result.output, banner + bootloader_prompt + serial_prompt);
    EXPECT_FALSE(file_exists(scratch_.file("vellor_n.hex")));
}

TEST_F(manual_route_test, interrupt_during_the_download_removes_the_partial_image)
{
    peer_script script;
    script.chunks = {":0400000001020304F2\r\n"};
    script.stall_after_chunks = true;
    update_peer peer(script);
    std::string partial_image = scratch_.file("vellor_n.hex");
    program_call call;
    call.arguments = {VELLOR_UPDATE_BINARY, "-p", std::to_string(peer.port())};
    call.directory = scratch_.path;
    call.input = "y\n6123456\ny\n";
    call.interrupt_when = [&](const std::string&) {
        return peer.request_received() && file_exists(partial_image);
    };
    program_result result = run_program(call);
    EXPECT_TRUE(result.killed_by(SIGABRT));
    EXPECT_EQ(result.output, banner + bootloader_prompt + serial_prompt + confirm_prompt);
    EXPECT_FALSE(file_exists(partial_image));
}

// The server's name resolved through a hosts file of the test's own, in a
// private mount namespace (needs root).
class host_lookup_test : public manual_route_test {
protected:
    program_result run_with_hosts(update_peer& peer, const std::string& hosts)
    {
        write_file(scratch_.file("hosts"), hosts);
        write_file(scratch_.file("nsswitch.conf"), "hosts: files\n");
        program_call call;
        call.arguments = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                          "mount --bind hosts /etc/hosts && mount --bind nsswitch.conf "
                          "/etc/nsswitch.conf && exec \"$0\" -p \"$1\"",
                          VELLOR_UPDATE_BINARY, std::to_string(peer.port())};
        call.directory = scratch_.path;
        call.input = "y\n6123456\ny\n";
        return run_program(call);
    }
    void SetUp() override
    {
        if (geteuid() != 0 || system("unshare -m true 2>/dev/null") != 0)
            GTEST_SKIP() << "needs root and mount namespaces";
    }
};

TEST_F(host_lookup_test, tries_every_address_of_the_host_in_order)
{
    update_peer peer({{image}}, "127.0.0.1");
    program_result result =
        run_with_hosts(peer, "127.0.0.2 localhost\n127.0.0.3 localhost\n127.0.0.1 localhost\n");
    EXPECT_EQ(result.output, banner + bootloader_prompt + serial_prompt + confirm_prompt);
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(read_file(scratch_.file("vellor_n.hex")), image);
}

TEST_F(host_lookup_test, reports_a_host_it_cannot_find_or_reach)
{
    update_peer peer({{image}}, "127.0.0.1");
    program_result result = run_with_hosts(peer, "127.0.0.1 elsewhere\n");
    EXPECT_EQ(result.output,
              banner + bootloader_prompt + serial_prompt + "host not found : localhost\n");
    EXPECT_EQ(result.exit_code(), 1);

    result = run_with_hosts(peer, "127.0.0.2 localhost\n127.0.0.3 localhost\n");
    EXPECT_EQ(result.output, banner + bootloader_prompt + serial_prompt + "connect : 111\n");
    EXPECT_EQ(peer.connections(), 0);
}
