#pragma once
// What the end-to-end tests share: the program's texts, and a fixture that runs
// the built program in a scratch directory with the stand-in flasher.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "program_run.h"
#include "server/update_request.h"
#include "update_peer.h"

inline const std::string banner =
    "Vellor Firmeware Update program V02.08 for the Vellor USB adapter\n"
    "Brings the adapter's firmware up to date from the update server.\n";
inline const std::string bootloader_prompt = "Do you set the bootloader mode? Yes/No => ";
inline const std::string serial_prompt = "Enter Serial Number => ";
inline const std::string version_prompt = "Enter Version Number 6 or 7 => ";
inline const std::string confirm_prompt = "\nAre you sure for update? Yes/No => ";
// On the manual route, the serial number the request will name, shown before
// the confirmation.
inline std::string serial_shown(const std::string& serial_number)
{
    return "Serial Number :  " + serial_number + "\n";
}
// Which update server the program talks to, as --version and -d show it (the
// tests' builds talk to localhost).
inline std::string server_shown(int port)
{
    return "update server: localhost:" + std::to_string(port) + "\n";
}
// After "connect : N": where and why, in the system's own words.
inline std::string connect_failure(const std::string& error_number, int port,
                                   const std::string& reason)
{
    return "connect : " + error_number + "\ncannot connect to the update server localhost:" +
           std::to_string(port) + ": " + reason + "\n";
}
// What the usual typed answer, 6123456, shows.
inline const std::string typed_serial_shown = serial_shown("06123456");
// The manual route's dialogue for 6123456, up to the confirmation.
inline const std::string typed_dialogue =
    banner + bootloader_prompt + serial_prompt + typed_serial_shown + confirm_prompt;
inline const std::string image = ":0400000001020304F2\r\n:00000001FF\r\n";

inline const std::string flash_succeeded =
    "The firmware update succeeded: fw_update has written the checked image.\n";
inline const std::string stand_in_flashing =
    "Erasing flash... DONE.\nWriting 2 records...\nVerifying... DONE.\nFirmware written. DONE.\n" +
    flash_succeeded;
inline const std::string not_found_lines =
    "Not found the Vellor or not bootloader mode\nPlease set the bootloader mode and retry!\n";

// The program under test is built for this system, or for Windows and run
// under wine (VELLOR_WINDOWS_PROGRAM names the .exe, with the stand-in
// fw_update.exe beside it). The cases are the same; only the system's own
// words differ: socket error numbers, line ends, how an abort ends a process.
#ifdef VELLOR_WINDOWS_PROGRAM
constexpr bool program_for_windows = true;
#else
constexpr bool program_for_windows = false;
#endif
// What the probe says when the command interpreter can't start the flasher.
inline const std::string flasher_not_started =
    program_for_windows
        ? "fw_update could not be started (not found in this folder, beside the program or on "
          "the PATH)"
        : "fw_update could not be started (not found on the PATH)";
inline const std::string connection_refused = program_for_windows ? "10061" : "111";
inline const std::string connection_timed_out = program_for_windows ? "10060" : "110";
// The same in the system's own words.
inline const std::string connection_refused_words =
    program_for_windows ? "Connection refused" : "Connection refused";
inline const std::string connection_timed_out_words = "no answer within 10 s";

// A Linux path as a Windows program under wine names it.
inline std::string windows_name(const std::string& path)
{
    std::string name = "Z:" + path;
    for (char& c : name)
        if (c == '/')
            c = '\\';
    return name;
}

// Runs in a scratch directory, with the stand-in flasher on the PATH and an
// adapter that answers in bootloader mode.
class update_run_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file(adapter_state(), "bootloader\n");
        if (program_for_windows && !getenv("WINEPREFIX"))
            GTEST_SKIP() << "needs a wine prefix in WINEPREFIX (bash scripts/test-windows sets one up)";
    }

    program_call call_for(update_peer& peer, const std::string& typed,
                          std::vector<std::string> extra_arguments = {})
    {
        return call_for(peer.port(), typed, extra_arguments);
    }
    program_call call_for(int port, const std::string& typed,
                          std::vector<std::string> extra_arguments = {})
    {
        program_call call;
        call.arguments = {program(), "-p", std::to_string(port)};
        if (program_for_windows)
            call.arguments.insert(call.arguments.begin(), "/usr/bin/wine");
        call.arguments.insert(call.arguments.end(), extra_arguments.begin(), extra_arguments.end());
        call.input = typed;
        call.directory = scratch_.path;
        call.environment = {flasher_search_path(true),
                            "VELLOR_ADAPTER_STATE=" + program_name(adapter_state()),
                            "VELLOR_FLASHED_IMAGE=" + program_name(flashed_image()),
                            "VELLOR_FLASHER_LOG=" + program_name(flasher_log())};
        if (program_for_windows)
            call.environment.push_back("PATH=/usr/bin:/bin");
        return call;
    }
    // Where the command interpreter finds the stand-in flasher, or nothing.
    static std::string flasher_search_path(bool with_flasher)
    {
#ifdef VELLOR_WINDOWS_PROGRAM
        std::string program = VELLOR_WINDOWS_PROGRAM;
        std::string directory = program.substr(0, program.rfind('/'));
        // An empty WINEPATH would take cmd.exe's own folder off the PATH too.
        return "WINEPATH=" + windows_name(with_flasher ? directory : "/nonexistent");
#else
        return std::string("PATH=") + (with_flasher ? VELLOR_TOOLS_DIR "/flasher:" : "") +
               "/usr/bin:/bin";
#endif
    }
    // No flasher where the program looks: none on the PATH, and none beside
    // the Windows program either (it looks there too): a copy of it runs
    // from a folder of its own.
    void leave_out_the_flasher(program_call& call)
    {
        call.environment[0] = flasher_search_path(false);
        if (!program_for_windows)
            return;
        std::string folder = scratch_.file("program_alone");
        mkdir(folder.c_str(), 0755);
        write_file(folder + "/vellor_update.exe", read_file(program()));
        call.arguments[1] = folder + "/vellor_update.exe";
    }
    static std::string program()
    {
#ifdef VELLOR_WINDOWS_PROGRAM
        return VELLOR_WINDOWS_PROGRAM;
#else
        return VELLOR_UPDATE_BINARY;
#endif
    }
    // A file of the test as the program names it.
    static std::string program_name(const std::string& path)
    {
        return program_for_windows ? windows_name(path) : path;
    }
    // Runs the call; a Windows program's console lines end in CR LF, which
    // must hold for every line, and are then compared as the same text.
    static program_result run_call(const program_call& call)
    {
        program_result result = run_program(call);
        if (!program_for_windows)
            return result;
        std::string text;
        for (size_t i = 0; i < result.output.size(); ++i) {
            if (result.output[i] == '\n' && (i == 0 || result.output[i - 1] != '\r'))
                ADD_FAILURE() << "a line without CR LF in: " << result.output;
            if (result.output[i] == '\r' && i + 1 < result.output.size() &&
                result.output[i + 1] == '\n')
                continue;
            text += result.output[i];
        }
        result.output = text;
        return result;
    }
    // Whether the file is gone once the run has ended. A file that a Windows
    // program deleted while it held it open goes with the program's last
    // handle; wine closes a dead process's handles a moment after the process
    // has ended, so give it up to 3 s there.
    static bool gone_after_the_run(const std::string& path)
    {
        for (int wait = 0; program_for_windows && file_exists(path) && wait < 30; ++wait)
            usleep(100000);
        return !file_exists(path);
    }
    // An interrupt ends the run as the interrupt itself would here, and
    // through abort() on Windows: exit status 3 from its C runtime.
    static bool ended_by_interrupt(const program_result& result)
    {
        return program_for_windows ? result.exit_code() == 3 : result.killed_by(SIGINT);
    }
    // A run with the adapter in bootloader mode (a flashing run leaves it in
    // application mode).
    program_result run(update_peer& peer, const std::string& typed,
                       std::vector<std::string> extra_arguments = {})
    {
        return run(peer.port(), typed, extra_arguments);
    }
    program_result run(int port, const std::string& typed,
                       std::vector<std::string> extra_arguments = {})
    {
        write_file(adapter_state(), "bootloader\n");
        return run_call(call_for(port, typed, extra_arguments));
    }

    std::string adapter_state() const { return scratch_.file("adapter.state"); }
    std::string flashed_image() const { return scratch_.file("flashed.hex"); }
    std::string flasher_log() const { return scratch_.file("flasher.log"); }
    // The flasher's calls so far, one line each; cleared by reading.
    std::string flasher_calls()
    {
        std::string calls = read_file(flasher_log());
        remove(flasher_log().c_str());
        return calls;
    }
    // The typed serial number's update went through whole: the dialogue, the
    // probe, the flashing of the served image, and nothing left behind.
    void expect_typed_update_flashed(const program_result& result)
    {
        EXPECT_EQ(result.output, typed_dialogue + stand_in_flashing);
        EXPECT_EQ(result.exit_code(), 0);
        EXPECT_EQ(flasher_calls(), "-ver\n-ix vellor_n.hex\n");
        EXPECT_EQ(read_file(flashed_image()), image);
        expect_no_temporary_files();
    }

    // Neither temporary file is left behind.
    void expect_no_temporary_files()
    {
        EXPECT_FALSE(file_exists(scratch_.file("vellor_n.hex")));
        EXPECT_FALSE(file_exists(scratch_.file("fw_version")));
        EXPECT_FALSE(file_exists(scratch_.file("vellor_update.lock")));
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

