// What only the Windows program shows, under wine: its way to the adapter
// (libusb0.dll from the system folder, or libusb-1.0, which finds no bus
// under wine), its start from another folder and in a console of its own, and
// the zip the owner gets: versioned, signed, with the version resource.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "update_run_fixture.h"

namespace {

const std::string dots = "....................\n";
const std::string no_bus_traces =
    "usb_init OK\nusb_find_busses OK 0\nusb_find_devices OK 0\nbus address 0\n";

std::string program_folder()
{
    std::string program = VELLOR_WINDOWS_PROGRAM;
    return program.substr(0, program.rfind('/'));
}

std::string zip_file()
{
    return program_folder() + "/vellor_update-" VELLOR_VERSION "-windows.zip";
}

// The traces name records by their address; only 0 is told apart.
std::string without_addresses(const std::string& output)
{
    return std::regex_replace(output, std::regex("address [1-9a-f][0-9a-f]*\n"), "address A\n");
}

// The standard output of a shell command line, or "" when it failed.
std::string output_of(const std::string& command_line)
{
    std::string output;
    FILE* pipe = popen(command_line.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, got);
    return pclose(pipe) == 0 ? output : "";
}

}  // namespace

class windows_program_test : public update_run_test {
protected:
    // Only the test that put a library there takes it away: the others run
    // beside it in the same wine prefix.
    void TearDown() override
    {
        if (installed_library_)
            remove(system_library().c_str());
    }

    // libusb0.dll in the wine prefix's system folder, where the program looks for it.
    static std::string system_library()
    {
        const char* prefix = getenv("WINEPREFIX");
        return std::string(prefix ? prefix : "/nonexistent") + "/drive_c/windows/system32/libusb0.dll";
    }
    // Puts the named stand-in there, or none. A new file takes the name at
    // once (wine runs of other tests may have the old one loaded); the
    // stand-in lists nothing unless a run asks it to.
    void install_system_library(const std::string& stand_in)
    {
        installed_library_ = true;
        if (stand_in.empty()) {
            remove(system_library().c_str());
            return;
        }
        std::string staged = system_library() + ".new";
        write_file(staged, read_file(program_folder() + "/" + stand_in));
        ASSERT_EQ(rename(staged.c_str(), system_library().c_str()), 0);
    }
    std::string usb_log() const { return scratch_.file("usb.log"); }
    bool installed_library_ = false;
};

// Wine has no USB devices: the traces end at an empty bus list and the owner
// is asked instead.
TEST_F(windows_program_test, finds_no_bus_under_wine_and_asks_the_owner)
{
    update_peer peer({{image}});
    program_result result = run(peer, "n\n", {"-d"});
    EXPECT_EQ(result.output, banner + server_shown(peer.port()) + no_bus_traces + bootloader_prompt +
                                 "Please push the reset switch!\n");
    EXPECT_EQ(result.exit_code(), 1);
}

// An adapter bound to libusb0.sys is reached through libusb0.dll from the
// system folder; without a whole library there, or with no adapter on its
// list, the program goes on through libusb-1.0 (nothing under wine). An
// adapter the library lists but can't open ends the run with its reason.
// (One test for all: the library is the wine prefix's, shared by the runs.)
TEST_F(windows_program_test, reaches_the_adapter_through_the_library_that_lists_it)
{
    const std::string adapter_traces =
        "usb_init OK\nusb_find_busses OK 1\nusb_find_devices OK 1\nbus address A\n"
        "dev address A\nVendor ID 4d8  Product ID 300 \nFound through libusb0.dll (libusb-win32)\n";
    const std::string declined = bootloader_prompt + "Please push the reset switch!\n";
    struct {
        const char* label;
        std::string library;
        std::vector<std::string> settings;
        std::string output_after_banner;
        int exit_code;
        std::string usb_requests;
        std::string flasher_calls;
        bool ctrl_c_at_the_confirmation = false;
    } cases[] = {
        {"the library drives the whole update", "emulated_libusb0.dll",
         {"VELLOR_LIBUSB0_BCD_DEVICE=0123"},
         adapter_traces + "Serial Number :  06123456   Current Version : 01.23\n\n" + dots +
             confirm_prompt + stand_in_flashing,
         0,
         "open \\\\.\\libusb0-0002--0x04d8-0x0300\nset configuration 1\n"
         "control c0 fd 0000 0000 8 -> 8\ncontrol 40 f0 0000 0000 0 -> 0\n",
         "-ver\n-ix vellor_n.hex\n"},
        {"a library without usb_control_msg is not used", "emulated_libusb0_partial.dll", {},
         no_bus_traces + declined, 1, "", ""},
        {"no adapter on the library's list", "emulated_libusb0.dll",
         {"VELLOR_LIBUSB0_SERIAL=", "VELLOR_LIBUSB0_OTHER=04d8:0301"},
         "usb_init OK\nusb_find_busses OK 1\nusb_find_devices OK 1\nbus address A\n"
         "dev address A\nVendor ID 4d8  Product ID 301 \n" + declined,
         1, "", ""},
        {"no library in the system folder", "", {}, no_bus_traces + declined, 1, "", ""},
        {"the library can't open the adapter", "emulated_libusb0.dll",
         {"VELLOR_LIBUSB0_OPEN_FAILS=1"},
         adapter_traces + "The Vellor was found but can't be opened: libusb0-dll:err [usb_open] "
                          "could not open \\\\.\\libusb0-0002--0x04d8-0x0300: win error: "
                          "Access is denied.\n"
                          // The driver holds it already: no driver to bind.
                          "Another program is using the adapter: close it (another "
                          "vellor_update, a flasher, a terminal program), or unplug the adapter "
                          "and plug it in again, then run the update again.\n",
         1, "open \\\\.\\libusb0-0002--0x04d8-0x0300 -> failed\n", ""},
        // Switched into its bootloader, the adapter is no longer listed: the
        // interrupt's clean-up tells how the next run finds it.
        {"Ctrl-C after the switch", "emulated_libusb0.dll", {},
         adapter_traces + "Serial Number :  06123456   Current Version : 02.08\n\n" + dots +
             confirm_prompt +
             "\nThe Vellor stays in bootloader mode. Run vellor_update again: it will not find "
             "the Vellor on USB and will ask \"Do you set the bootloader mode?\"; answer Yes, "
             "then type its serial number 06123456.\n",
         3,
         "open \\\\.\\libusb0-0002--0x04d8-0x0300\nset configuration 1\n"
         "control c0 fd 0000 0000 8 -> 8\ncontrol 40 f0 0000 0000 0 -> 0\n",
         "-ver\n", true},
    };
    // A whole library in the current folder is never taken in place of the
    // system folder's.
    write_file(scratch_.file("libusb0.dll"), read_file(program_folder() + "/emulated_libusb0.dll"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        install_system_library(c.library);
        remove(usb_log().c_str());
        update_peer peer({{image}});
        program_call call = call_for(peer, c.exit_code == 0 ? "y\n" : "n\n", {"-d"});
        call.environment.push_back("VELLOR_LIBUSB0_SERIAL=06123456");
        call.environment.push_back("VELLOR_LIBUSB0_LOG=" + program_name(usb_log()));
        call.environment.insert(call.environment.end(), c.settings.begin(), c.settings.end());
        if (c.ctrl_c_at_the_confirmation) {
            call.input.clear();
            call.keep_input_open = true;
            call.interrupt_when = [](const std::string& output) {
                return output.size() >= confirm_prompt.size() &&
                       output.compare(output.size() - confirm_prompt.size(),
                                      confirm_prompt.size(), confirm_prompt) == 0;
            };
        }
        // The adapter is in application mode until the library's bootloader
        // request; the stand-in flasher finds it in bootloader mode only then.
        write_file(adapter_state(), "application\n");
        program_result result = run_call(call);
        std::string output = without_addresses(result.output);
        std::string expected = banner + server_shown(peer.port()) + c.output_after_banner;
        EXPECT_EQ(output, expected);
        EXPECT_EQ(result.exit_code(), c.exit_code);
        EXPECT_EQ(read_file(usb_log()), c.usb_requests);
        EXPECT_EQ(flasher_calls(), c.flasher_calls);
        peer.stop();
        if (c.exit_code == 0) {
            EXPECT_EQ(read_file(flashed_image()), image);
            EXPECT_EQ(requested_record(peer), " 06123456");
        }
        expect_no_temporary_files();
    }
}

// Started as C:\Tools\vellor_update\vellor_update.exe from another folder,
// with the flasher beside it and nowhere on the PATH: the shipped program
// finds it there, and the files go to the current folder.
TEST_F(windows_program_test, finds_the_flasher_beside_it_when_started_from_another_folder)
{
    std::string tools = scratch_.file("Tools");
    ASSERT_EQ(system(("unzip -q '" + zip_file() + "' -d '" + tools + "'").c_str()), 0);
    std::string installed = tools + "/vellor_update";
    write_file(installed + "/fw_update.exe", read_file(program_folder() + "/fw_update.exe"));
    update_peer peer({{image}});
    program_call call = call_for(peer, "y\n6123456\ny\n");
    call.arguments[1] = installed + "/vellor_update.exe";
    call.environment.push_back(flasher_search_path(false));
    write_file(adapter_state(), "bootloader\n");
    program_result result = run_call(call);
    expect_typed_update_flashed(result);
    EXPECT_FALSE(file_exists(installed + "/vellor_n.hex"));
    EXPECT_FALSE(file_exists(installed + "/fw_version"));
}

// A flasher that cmd.exe found and ran ends with its own status, whatever it
// is: -1 and 9009 included. Only a flasher found nowhere is "could not be
// started". The flasher here is a batch file in the current folder.
TEST_F(windows_program_test, flasher_statuses_are_told_as_statuses)
{
    const std::string again =
        ". The Vellor stays in bootloader mode; please run the update again!\n";
    struct {
        const char* label;
        const char* probe_status;
        const char* flash_status;
        std::string after_confirmation;
        int exit_code;
    } cases[] = {
        {"the probe answers and exits -1, the flashing 9009", "-1", "9009",
         "Writing vellor_n.hex\nThe firmware update FAILED: fw_update ended with exit status "
         "9009" + again,
         2},
        {"the flashing exits -1", "0", "-1",
         "Writing vellor_n.hex\nThe firmware update FAILED: fw_update ended with exit status -1" +
             again,
         2},
        {"both exit 0", "0", "0", "Writing vellor_n.hex\n" + flash_succeeded, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(scratch_.file("fw_update.bat"),
                   std::string("@echo off\r\nif \"%1\"==\"-ver\" (\r\n"
                               "  echo Bootloader answered. DONE.\r\n  exit /b ") +
                       c.probe_status + "\r\n)\r\necho Writing %2\r\nexit /b " +
                       c.flash_status + "\r\n");
        update_peer peer({{image}});
        program_call call = call_for(peer, "y\n6123456\ny\n");
        leave_out_the_flasher(call);
        program_result result = run_call(call);
        EXPECT_EQ(result.output, typed_dialogue + c.after_confirmation);
        EXPECT_EQ(result.exit_code(), c.exit_code);
        remove(scratch_.file("fw_update.bat").c_str());
        expect_no_temporary_files();
    }
}

// cmd.exe runs a command only with an extension of PATHEXT: a file named
// just fw_update, here in the current folder, is no flasher.
TEST_F(windows_program_test, flasher_without_an_extension_is_not_found)
{
    write_file(scratch_.file("fw_update"), "@echo off\r\necho Bootloader answered. DONE.\r\n");
    update_peer peer({{image}});
    program_call call = call_for(peer, "y\n6123456\ny\n");
    leave_out_the_flasher(call);
    program_result result = run_call(call);
    EXPECT_EQ(result.output,
              banner + bootloader_prompt + serial_prompt + flasher_not_started + "\n" + not_found_lines);
    EXPECT_EQ(result.exit_code(), 1);
    remove(scratch_.file("fw_update").c_str());
    expect_no_temporary_files();
}

// While the flasher runs, nobody can open the image for writing: a flasher
// (a batch file here) that tries to append to it is refused, and copies the
// image as it was checked.
TEST_F(windows_program_test, image_cannot_be_written_while_the_flasher_runs)
{
    write_file(scratch_.file("fw_update.bat"),
               "@echo off\r\nif \"%1\"==\"-ver\" (\r\n  echo Bootloader answered. DONE.\r\n"
               "  exit /b 0\r\n)\r\necho :00000001FF>> %2\r\ncopy /b %2 flashed.hex > nul\r\n"
               "echo Writing %2\r\nexit /b 0\r\n");
    update_peer peer({{image}});
    program_call call = call_for(peer, "y\n6123456\ny\n");
    leave_out_the_flasher(call);
    program_result result = run_call(call);
    EXPECT_EQ(result.output, typed_dialogue + "Writing vellor_n.hex\n" + flash_succeeded);
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(read_file(scratch_.file("flashed.hex")), image);
    remove(scratch_.file("fw_update.bat").c_str());
    remove(scratch_.file("flashed.hex").c_str());
    expect_no_temporary_files();
}

TEST_F(windows_program_test, zip_holds_the_program_its_readme_and_the_driver_file)
{
    std::string listing = scratch_.file("listing");
    ASSERT_EQ(system(("unzip -Z1 '" + zip_file() + "' > '" + listing + "'").c_str()), 0);
    EXPECT_EQ(read_file(listing),
              "vellor_update/\nvellor_update/vellor-adapter-winusb.inf\nvellor_update/README.txt\n"
              "vellor_update/vellor_update.exe\n");
    // The driver file names no catalogue that isn't in the zip.
    std::string inf = output_of("unzip -p '" + zip_file() + "' vellor_update/vellor-adapter-winusb.inf");
    EXPECT_EQ(std::regex_search(inf, std::regex("^[ \t]*CatalogFile", std::regex::multiline)), false);
}

// The version resource, as Windows shows it under Properties > Details, read
// by an independent reader (exiftool).
TEST_F(windows_program_test, shipped_program_carries_the_project_version)
{
    std::string program = scratch_.file("vellor_update.exe");
    ASSERT_EQ(system(("unzip -p '" + zip_file() + "' vellor_update/vellor_update.exe > '" +
                      program + "'").c_str()),
              0);
    EXPECT_EQ(output_of("exiftool -s3 -ProductVersion -FileVersion -ProductVersionNumber "
                        "-FileVersionNumber -OriginalFileName '" + program + "'"),
              VELLOR_VERSION "\n" VELLOR_VERSION "\n" VELLOR_VERSION ".0\n" VELLOR_VERSION
                             ".0\nvellor_update.exe\n");
}

// scripts/test-windows signs the zip's program with a throwaway certificate
// and names it in VELLOR_TEST_SIGNING_CERT; osslsigncode checks the signature.
TEST_F(windows_program_test, shipped_program_is_signed)
{
    const char* certificate = getenv("VELLOR_TEST_SIGNING_CERT");
    if (!certificate || !*certificate)
        GTEST_SKIP() << "the zip was built without a signing certificate (VELLOR_TEST_SIGNING_CERT; "
                        "bash scripts/test-windows makes one)";
    std::string program = scratch_.file("vellor_update.exe");
    ASSERT_EQ(system(("unzip -p '" + zip_file() + "' vellor_update/vellor_update.exe > '" +
                      program + "'").c_str()),
              0);
    std::string verified = output_of("osslsigncode verify -CAfile '" + std::string(certificate) +
                                     "' -in '" + program + "' 2>&1");
    EXPECT_NE(verified.find("Signature verification: ok"), std::string::npos) << verified;
    // A changed byte breaks it.
    std::string bytes = read_file(program);
    bytes[bytes.size() / 2] ^= 1;
    write_file(program, bytes);
    EXPECT_EQ(output_of("osslsigncode verify -CAfile '" + std::string(certificate) + "' -in '" +
                        program + "' 2>&1"),
              "");
}

namespace {

struct terminal_run {
    std::string screen;  // what the terminal showed, without its control sequences and blanks
    int status = -1;
};

// The text a terminal shows, as far as a comparison needs: wine's console
// draws on a Unix terminal with control sequences, and moves the cursor over
// blanks rather than writing them.
std::string shown_text(const std::string& output)
{
    std::string text = std::regex_replace(output, std::regex("\x1b\\[[0-9;?]*[A-Za-z]|\x1b\\][^\x07]*\x07"), "");
    text.erase(std::remove_if(text.begin(), text.end(),
                              [](char c) { return c == ' ' || c == '\r' || c == '\n'; }),
               text.end());
    return text;
}

// Runs the command on a terminal of its own, as wine gives a program started
// from one a console. Each answer is typed once its prompt has shown.
terminal_run run_on_terminal(std::vector<std::string> arguments,
                             const std::vector<std::string>& environment,
                             const std::string& directory,
                             std::vector<std::pair<std::string, std::string>> answers)
{
    terminal_run result;
    int terminal;
    // Raw from the start, as wine's console sets it: an Enter typed before
    // the console has taken the terminal over stays a carriage return.
    termios raw{};
    cfmakeraw(&raw);
    pid_t child = forkpty(&terminal, nullptr, &raw, nullptr);
    if (child == 0) {
        if (chdir(directory.c_str()) != 0)
            _exit(126);
        exec_program(arguments, environment);
    }
    std::string output;
    size_t answered = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (bool open = true; open && std::chrono::steady_clock::now() < deadline;) {
        pollfd terminal_ready = {terminal, POLLIN, 0};
        poll(&terminal_ready, 1, 100);
        char buffer[4096];
        ssize_t got = terminal_ready.revents ? read(terminal, buffer, sizeof buffer) : 0;
        if (got > 0)
            output.append(buffer, static_cast<size_t>(got));
        else if (terminal_ready.revents)
            open = false;  // the program and its console have gone
        result.screen = shown_text(output);
        if (answered < answers.size() &&
            result.screen.find(answers[answered].first) != std::string::npos) {
            std::string typed = answers[answered++].second;
            if (write(terminal, typed.data(), typed.size()) < 0)
                break;
        }
    }
    if (waitpid(child, &result.status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &result.status, 0);
    }
    close(terminal);
    return result;
}

}  // namespace

// Double-clicked, the program has its console to itself and waits for Enter
// before the window closes; started from a prompt (cmd.exe shares its
// console) it ends at once. Wine gives a program started on a Unix terminal a
// console of its own, as a double click does; it can't show a window closing.
// Standard input that isn't a console (every other test) never waits.
TEST_F(windows_program_test, waits_for_enter_only_in_a_console_of_its_own)
{
    const std::string declined = "Pleasepushtheresetswitch!";
    const std::string press_enter = "PressEntertoclosethiswindow.";
    struct {
        const char* label;
        std::vector<std::string> started_by;
        bool waits;
    } cases[] = {
        {"double-clicked", {}, true},
        {"from a prompt", {"cmd", "/c"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        update_peer peer({{image}});
        program_call call = call_for(peer, "");
        std::vector<std::string> arguments = {call.arguments[0]};
        arguments.insert(arguments.end(), c.started_by.begin(), c.started_by.end());
        arguments.insert(arguments.end(), call.arguments.begin() + 1, call.arguments.end());
        std::vector<std::pair<std::string, std::string>> answers = {{"Yes/No=>", "n\r"}};
        if (c.waits)
            answers.push_back({press_enter, "\r"});
        terminal_run result = run_on_terminal(arguments, call.environment, call.directory, answers);
        size_t end_of_run = result.screen.find(declined);
        ASSERT_NE(end_of_run, std::string::npos) << result.screen;
        EXPECT_EQ(result.screen.find(press_enter, end_of_run) != std::string::npos, c.waits)
            << result.screen;
        EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 1) << result.status;
    }
}
