// The built program on the USB route: the real libusb 0.1 (or libusb-1.0 under
// the program's own libusb 0.1 layer) against emulated adapters (umockdev),
// the stand-in flasher and a scripted update peer.
#include "update_run_fixture.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <sstream>

#include "platform/adapter_access.h"

static const std::string dots = "....................\n";
static const std::string not_found =
    "Not found the Vellor or not bootloader mode\nPlease set the bootloader mode and retry!\n";

class usb_route_test : public update_run_test {
protected:
    // Runs the program under the emulator with these emulator options.
    program_result run_on_bus(update_peer& peer, std::vector<std::string> emulator_options,
                              const std::string& typed, std::vector<std::string> program_options = {})
    {
        return run_under_emulator(call_for(peer, typed, program_options), emulator_options);
    }
    program_result run_under_emulator(program_call call,
                                      const std::vector<std::string>& emulator_options)
    {
        std::vector<std::string> arguments = {std::string(VELLOR_EMULATOR_BINARY), "--log",
                                              usb_log()};
        arguments.insert(arguments.end(), emulator_options.begin(), emulator_options.end());
        arguments.push_back("--");
        arguments.insert(arguments.end(), call.arguments.begin(), call.arguments.end());
        call.arguments = arguments;
        // The emulator preloads umockdev ahead of a sanitized build's runtime.
        call.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        call.environment.push_back("LSAN_OPTIONS=suppressions=" + leak_suppressions_);
        program_result result = run_program(call);
        if (!result.errors.empty())
            std::fprintf(stderr, "%s", result.errors.c_str());
        return result;
    }
    std::string usb_log() const { return scratch_.file("usb.log"); }
    std::string leak_suppressions_ = VELLOR_TESTS_DIR "/leak_suppressions.txt";
    // The requests the adapters answered, one line each.
    std::string usb_requests() const { return read_file(usb_log()); }
    // Those that reached an adapter: the system refuses every request on a
    // node opened only for reading.
    std::string answered_requests() const
    {
        std::string answered, line;
        std::istringstream requests(usb_requests());
        while (std::getline(requests, line))
            if (line.find(" refused: ") == std::string::npos)
                answered += line + "\n";
        return answered;
    }

    // The traces name records by their address, and only 0 is told apart; the
    // count of busses found depends on the machine.
    static std::string without_varying_numbers(std::string output)
    {
        auto replace_after = [&output](const std::string& label, const std::string& keep,
                                       const std::string& replacement) {
            for (size_t at = output.find(label); at != std::string::npos;
                 at = output.find(label, at + 1)) {
                size_t start = at + label.size();
                size_t end = output.find('\n', start);
                if (output.compare(start, end - start, keep) != 0)
                    output.replace(start, end - start, replacement);
            }
        };
        replace_after("address ", "0", "A");
        replace_after("usb_find_busses OK ", "", "N");
        return output;
    }
};

#ifdef VELLOR_USB_OVER_LIBUSB1
static const std::string empty_bus_traces = "usb_find_devices OK 0\nbus address 0\n";
#else
static const std::string empty_bus_traces = "usb_find_devices OK 0\nbus address A\ndev address 0\n";
#endif

static const std::string adapter_requests =
    "/dev/bus/usb/001/002 set configuration 1\n"
    "/dev/bus/usb/001/002 control c0 fd 0000 0000 8 -> 8\n"
    "/dev/bus/usb/001/002 control 40 f0 0000 0000 0 -> 0\n";

TEST_F(usb_route_test, updates_the_adapter_it_finds_on_the_bus)
{
    update_peer peer({{image}});
    program_result result =
        run_on_bus(peer, {"--adapter", "06123456", "--bcd-device", "0123"}, "y\n");
    EXPECT_EQ(result.output, banner + "Serial Number :  06123456   Current Version : 01.23\n\n" +
                                 dots + confirm_prompt + stand_in_flashing);
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(usb_requests(), adapter_requests);
    EXPECT_EQ(flasher_calls(), "-ver\n-ix vellor_n.hex\n");
    EXPECT_EQ(read_file(flashed_image()), image);
    expect_no_temporary_files();
    // The same request as the owner's typing 6 and 123456 makes.
    peer.stop();
    update_peer typed_peer({{image}});
    run(typed_peer, "y\n123456\n6\ny\n");
    typed_peer.stop();
    EXPECT_EQ(peer.request(), typed_peer.request());
    EXPECT_EQ(requested_record(peer), " 06123456");
}

TEST_F(usb_route_test, drives_only_the_first_of_two_adapters)
{
    update_peer peer({{image}});
    program_result result =
        run_on_bus(peer, {"--adapter", "06111111", "--adapter", "07222222"}, "y\n");
    EXPECT_EQ(result.exit_code(), 0);
    std::string requests = usb_requests();
    bool first_driven = requests.find("/dev/bus/usb/001/002") != std::string::npos;
    bool second_driven = requests.find("/dev/bus/usb/001/003") != std::string::npos;
    EXPECT_NE(first_driven, second_driven) << requests;
    std::string serial_number = first_driven ? "06111111" : "07222222";
    EXPECT_EQ(result.output, banner + "Serial Number :  " + serial_number +
                                 "   Current Version : 02.08\n\n" + dots + confirm_prompt +
                                 stand_in_flashing);
    peer.stop();
    EXPECT_EQ(requested_record(peer), " " + serial_number);
}

TEST_F(usb_route_test, traces_the_bus_walk_and_falls_back_to_the_owner)
{
    struct {
        std::vector<std::string> bus;
        std::string traces_after_finding;
    } cases[] = {
        {{"--no-bus"}, "usb_find_devices OK 0\nbus address 0\n"},
        // libusb-1.0 knows a bus only by its devices (a real bus always has
        // its root hub): under the program's own libusb 0.1 layer an empty
        // bus is no bus.
        {{}, empty_bus_traces},
        {{"--other-device", "04d8:0301"},
         "usb_find_devices OK 1\nbus address A\ndev address A\nVendor ID 4d8  Product ID 301 \n"},
    };
    for (const auto& c : cases) {
        update_peer peer({{image}});
        program_result result = run_on_bus(peer, c.bus, "n\n", {"-d"});
        EXPECT_EQ(without_varying_numbers(result.output),
                  banner + server_shown(peer.port()) + "usb_init OK\nusb_find_busses OK N\n" +
                      c.traces_after_finding +
                      bootloader_prompt + "Please push the reset switch!\n");
        EXPECT_EQ(usb_requests(), "");
    }
}

TEST_F(usb_route_test, adapter_that_cannot_be_driven_ends_the_run)
{
    struct {
        std::vector<std::string> adapter;
        std::string shown;
        std::string last_request;
    } cases[] = {
        {{"--adapter", "06123456", "--bootloader-fails"},
         "Serial Number :  06123456   Current Version : 02.08\n\n",
         "/dev/bus/usb/001/002 control 40 f0 0000 0000 0 -> -32\n"},
        {{"--adapter", "06123456", "--serial-read", "fail"}, "",
         "/dev/bus/usb/001/002 control c0 fd 0000 0000 8 -> -32\n"},
        {{"--adapter", "06123456", "--serial-read", "short"}, "",
         "/dev/bus/usb/001/002 control c0 fd 0000 0000 8 -> 4\n"},
    };
    for (const auto& c : cases) {
        remove(usb_log().c_str());
        update_peer peer({{image}});
        program_result result = run_on_bus(peer, c.adapter, "y\n");
        EXPECT_EQ(result.output, banner + c.shown + not_found);
        EXPECT_EQ(result.exit_code(), 1);
        std::string requests = usb_requests();
        EXPECT_EQ(requests.substr(requests.size() - std::min(requests.size(), c.last_request.size())),
                  c.last_request);
        EXPECT_EQ(flasher_calls(), "");
        peer.stop();
        EXPECT_EQ(peer.connections(), 1);
        EXPECT_EQ(peer.request(), "");
    }
}

// Once switched into its bootloader, the adapter no longer shows under its
// USB identifiers: a run that ends after that without flashing says so, and
// how the next run finds it, also when a signal ends it. (Each case waits out
// the program's ten seconds for the bootloader: one test a case, so that they
// run side by side.)
namespace {

enum flasher_case { stand_in, no_flasher, no_answer, failing };
// A signal to the program alone comes from the flasher, its child (the
// emulator stands between the test and the program); the console's
// interrupt goes to the whole group, whose emulator leaves it to the program.
enum signal_case { no_signal, from_the_flasher, console_interrupt };

struct switch_ending {
    const char* name;
    peer_script script;
    flasher_case flasher;
    std::string typed;
    std::string failure;
    int exit_code;  // or the signal that ends the run
    std::string calls;
    signal_case signal_from = no_signal;
    std::string flasher_call_signalling = "";  // -ver or -ix
    std::string ending = "";  // the last line, when not the way on
};

// As gtest names a case in the test's listing.
void PrintTo(const switch_ending& ending, std::ostream* out)
{
    *out << ending.name;
}

const std::string flasher_failed =
    "The firmware update FAILED: fw_update ended with exit status 3. The Vellor stays in "
    "bootloader mode; please run the update again!\n";

std::vector<switch_ending> switch_endings()
{
    peer_script reset;
    reset.chunks = {":0400000001020304F2\r\n"};
    reset.reset_after_chunks = true;
    peer_script damaged;
    damaged.chunks = {":0400000001020304F3\r\n:00000001FF\r\n"};
    peer_script empty;
    peer_script stalled;
    stalled.chunks = {":0400000001020304F2\r\n"};
    stalled.stall_after_chunks = true;
    return {
        {"connection reset during the download", reset, stand_in, "y\n", "recv : 104\n", 1,
         "-ver\n"},
        {"a damaged image", damaged, stand_in, "y\n",
         "vellor_n.hex is damaged: wrong checksum at line 1; nothing was flashed\n", 1, "-ver\n"},
        {"an empty reply", empty, stand_in, "y\n", "Wrong serial number!\n", 1, "-ver\n"},
        {"no flasher to probe with", {{image}}, no_flasher, "y\n",
         flasher_not_started + "\n" + not_found, 1, ""},
        {"no device answering the probe", {{image}}, no_answer, "y\n", not_found, 1, "-ver\n"},
        {"declined at the confirmation", {{image}}, stand_in, "n\n",
         "Please push the reset switch!\n", 1, "-ver\n"},
        {"a flasher that fails", {{image}}, failing, "y\n", flasher_failed, 2,
         "-ver\n-ix vellor_n.hex\n"},
        {"a hang-up during the probe", {{image}}, stand_in, "y\n", "", SIGHUP, "-ver\n",
         from_the_flasher, "-ver"},
        {"a quit during the probe", {{image}}, stand_in, "y\n", "", SIGQUIT, "-ver\n",
         from_the_flasher, "-ver"},
        {"Ctrl-C at the confirmation", {{image}}, stand_in, "", confirm_prompt + "\n", SIGINT,
         "-ver\n", console_interrupt},
        {"Ctrl-C during the download", stalled, stand_in, "y\n", "", SIGINT,
         "-ver\n", console_interrupt},
        {"a termination request while the flasher fails", {{image}}, failing, "y\n",
         flasher_failed + "\n", SIGTERM, "-ver\n-ix vellor_n.hex\n", from_the_flasher, "-ix"},
        // A flashed adapter has left its bootloader: no way on to tell.
        {"a termination request while the flasher succeeds", {{image}}, stand_in, "y\n", "",
         SIGTERM, "-ver\n-ix vellor_n.hex\n", from_the_flasher, "-ix", flash_succeeded},
    };
}

}  // namespace

class usb_route_ending_test : public usb_route_test,
                              public ::testing::WithParamInterface<switch_ending> {};

TEST_P(usb_route_ending_test, run_ended_after_the_switch_tells_how_to_run_again)
{
    const std::string run_again =
        "The Vellor stays in bootloader mode. Run vellor_update again: it will not find the "
        "Vellor on USB and will ask \"Do you set the bootloader mode?\"; answer Yes, then type "
        "its serial number 06123456.\n";
    const switch_ending& c = GetParam();
    SCOPED_TRACE(c.name);
    update_peer peer(c.script);
    program_call call = call_for(peer, c.typed);
    std::vector<std::string> emulator_options = {"--adapter", "06123456"};
    write_file(adapter_state(), "bootloader\n");
    if (c.flasher == no_flasher)
        leave_out_the_flasher(call);
    if (c.flasher == failing)
        call.environment.push_back("VELLOR_FLASHER_VERIFY_FAILS=1");
    if (c.flasher == no_answer) {
        // The bootloader command reaches the emulated adapter, but the
        // flasher finds no device in bootloader mode.
        write_file(adapter_state(), "application\n");
        emulator_options.insert(emulator_options.end(),
                                {"--state", scratch_.file("emulator.state")});
    }
    if (c.signal_from == from_the_flasher) {
        std::string folder = scratch_.file("signalling_bin");
        std::filesystem::create_directories(folder);
        write_file(folder + "/fw_update",
                   "#!/bin/sh\n[ \"$1\" = " + c.flasher_call_signalling + " ] && kill -" +
                       sigabbrev_np(c.exit_code) + " $PPID\nexec " VELLOR_TOOLS_DIR
                       "/flasher/fw_update \"$@\"\n");
        chmod((folder + "/fw_update").c_str(), 0755);
        call.environment[0] = "PATH=" + folder + ":/usr/bin:/bin";
    }
    if (c.signal_from == console_interrupt) {
        call.keep_input_open = c.typed.empty();
        call.interrupt_when = [&](const std::string& output) {
            if (c.script.stall_after_chunks)
                return peer.request_received();
            return output.size() >= confirm_prompt.size() &&
                   output.compare(output.size() - confirm_prompt.size(),
                                  confirm_prompt.size(), confirm_prompt) == 0;
        };
    }
    program_result result = run_under_emulator(call, emulator_options);
    peer.stop();
    std::string shown = banner + "Serial Number :  06123456   Current Version : 02.08\n\n" +
                        dots;
    // A signal may come mid-line: the way on then starts a line of its own.
    std::string ending = c.ending.empty() ? run_again : c.ending;
    EXPECT_EQ(result.output.substr(0, shown.size()), shown);
    EXPECT_NE(result.output.find(c.failure, shown.size()), std::string::npos) << result.output;
    EXPECT_GE(result.output.size(), ending.size());
    EXPECT_EQ(result.output.substr(result.output.size() - std::min(result.output.size(),
                                                                    ending.size())),
              ending);
    EXPECT_EQ(result.output.find(run_again), result.output.rfind(run_again))
        << "the way on told twice";
    if (c.signal_from == no_signal)
        EXPECT_EQ(result.exit_code(), c.exit_code);
    else
        EXPECT_TRUE(result.killed_by(c.exit_code)) << "wait status " << result.status;
    EXPECT_EQ(flasher_calls(), c.calls);
    remove(scratch_.file("emulator.state").c_str());
    remove(flashed_image().c_str());
    std::filesystem::remove_all(scratch_.file("signalling_bin"));
    expect_no_temporary_files();
}

INSTANTIATE_TEST_SUITE_P(
    after_the_switch, usb_route_ending_test, ::testing::ValuesIn(switch_endings()),
    [](const ::testing::TestParamInfo<switch_ending>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// Usage and version with an adapter on the bus: the adapter is left alone.
TEST_F(usb_route_test, usage_and_version_leave_the_adapter_alone)
{
    for (const char* argument : {"--help", "--version"}) {
        update_peer peer({{image}});
        program_result result =
            run_on_bus(peer, {"--adapter", "06123456"}, "y\n", {argument});
        EXPECT_EQ(result.exit_code(), 0) << argument;
        EXPECT_EQ(usb_requests(), "") << argument;
        EXPECT_EQ(flasher_calls(), "") << argument;
        peer.stop();
        EXPECT_EQ(peer.connections(), 0) << argument;
        expect_no_temporary_files();
    }
}

// The owner runs the program as an ordinary user (here `nobody`, from copies
// of the program and the stand-in flasher in a folder that user owns). The
// adapter's device node is root's, as udev leaves a USB device, unless the
// package's udev rule gave it to the user (--uaccess).
TEST_F(usb_route_test, owner_without_root_reaches_the_adapter_only_when_given_it)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the program as another user";
    const passwd* entry = getpwnam("nobody");
    if (!entry)
        GTEST_SKIP() << "needs the user nobody to run the program as";
    const uid_t owner = entry->pw_uid;
    const gid_t owner_group = entry->pw_gid;
#ifdef VELLOR_USB_OVER_LIBUSB1
    // libusb-1.0 opens the node for writing, which the system refuses.
    const std::string reason = "Access denied (insufficient permissions)";
#else
    // libusb 0.1 falls back to opening it for reading, and then the system
    // refuses the first request.
    const std::string reason = "could not set config 1: Operation not permitted";
#endif
    struct {
        std::vector<std::string> access;
        std::string output;
        int exit_code;
        std::string requests;
        std::string flasher_calls;
        int server_connections;
    } cases[] = {
        {{},
         banner + "The Vellor was found but can't be opened: " + reason + "\n" +
             adapter_access_fix(EACCES) + "\n",
         1, "", "", 0},
        {{"--uaccess"},
         banner + "Serial Number :  06123456   Current Version : 02.08\n\n" + dots +
             confirm_prompt + stand_in_flashing,
         0, adapter_requests, "-ver\n-ix vellor_n.hex\n", 1},
    };
    std::string bin = scratch_.file("bin");
    std::filesystem::create_directory(bin);
    std::filesystem::copy_file(VELLOR_UPDATE_BINARY, bin + "/vellor_update");
    std::filesystem::copy_file(VELLOR_TOOLS_DIR "/flasher/fw_update", bin + "/fw_update");
    std::filesystem::copy_file(leak_suppressions_, bin + "/leak_suppressions.txt");
    leak_suppressions_ = bin + "/leak_suppressions.txt";
    for (const auto& c : cases) {
        remove(usb_log().c_str());
        for (const auto& file : std::filesystem::recursive_directory_iterator(scratch_.path))
            ASSERT_EQ(lchown(file.path().c_str(), owner, owner_group), 0);
        ASSERT_EQ(chown(scratch_.path.c_str(), owner, owner_group), 0);
        update_peer peer({{image}});
        program_call call = call_for(peer, "y\n");
        call.arguments[0] = bin + "/vellor_update";
        call.environment.push_back("PATH=" + bin + ":/usr/bin:/bin");
        std::vector<std::string> emulator_options = {"--run-as", "nobody", "--adapter", "06123456"};
        emulator_options.insert(emulator_options.end(), c.access.begin(), c.access.end());
        program_result result = run_under_emulator(call, emulator_options);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.exit_code(), c.exit_code);
        EXPECT_EQ(answered_requests(), c.requests) << usb_requests();
        EXPECT_EQ(flasher_calls(), c.flasher_calls);
        peer.stop();
        EXPECT_EQ(peer.connections(), c.server_connections);
        expect_no_temporary_files();
    }
}
