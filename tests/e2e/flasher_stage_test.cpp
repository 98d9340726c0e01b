// The flasher stage on this system: POSIX signals around a running flasher,
// and a probe that can't be trusted, each ending with its own message or
// signal and nothing left behind.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "update_run_fixture.h"

class flasher_stage_test : public update_run_test {
protected:
    const std::string typed = "y\n6123456\ny\n";
    const std::string dialogue = banner + bootloader_prompt + serial_prompt;

    // A flasher of the test's own making, alone on the PATH.
    program_call call_with_flasher(update_peer& peer, const std::string& script,
                                   mode_t mode = 0755)
    {
        std::string bin = scratch_.file("bin");
        mkdir(bin.c_str(), 0755);
        write_file(bin + "/fw_update", "#!/bin/sh\n" + script);
        chmod((bin + "/fw_update").c_str(), mode);
        program_call call = call_for(peer, typed);
        call.environment[0] = "PATH=" + bin + ":/usr/bin:/bin";
        return call;
    }
    // Whatever the run left in its folder, besides the test's own files.
    std::string files_left()
    {
        std::string left;
        for (const auto& entry : std::filesystem::directory_iterator(scratch_.path)) {
            std::string name = entry.path().filename();
            if (name != "adapter.state" && name != "flashed.hex" && name != "flasher.log" &&
                name != "bin")
                left += name + " ";
        }
        return left;
    }
};

// A signal while the flasher writes: the flasher writes on to its end, then
// the run cleans up and ends as the signal would have ended it, without a
// core. (The console's interrupt, which the flasher takes itself: the manual
// route's interrupt test.)
TEST_F(flasher_stage_test, ending_signals_wait_for_a_writing_flasher)
{
    struct {
        int signal_number;
        bool to_program_only;
    } cases[] = {
        {SIGINT, true},
        {SIGTERM, true},
        {SIGHUP, true},
        // A closed terminal hangs up the flasher too: it writes on.
        {SIGHUP, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal_number)) +
                     (c.to_program_only ? " to the program" : " to the console's group"));
        update_peer peer({{image}});
        program_call call = call_for(peer, typed);
        call.environment.push_back("VELLOR_FLASHER_DELAY=1");
        call.environment.push_back("VELLOR_FLASHER_DELAY_ON=-ix");
        call.interrupt_signal = c.signal_number;
        call.signal_program_only = c.to_program_only;
        std::string log = flasher_log();
        call.interrupt_when = [&](const std::string&) {
            return read_file(log) == "-ver\n-ix vellor_n.hex\n";
        };
        write_file(adapter_state(), "bootloader\n");
        program_result result = run_call(call);
        EXPECT_TRUE(result.killed_by(c.signal_number)) << "wait status " << result.status;
        EXPECT_FALSE(WIFSIGNALED(result.status) && WCOREDUMP(result.status));
        EXPECT_EQ(read_file(flashed_image()), image);
        EXPECT_NE(result.output.find("Firmware written. DONE.\n"), std::string::npos);
        EXPECT_EQ(files_left(), "");
        remove(log.c_str());
        remove(flashed_image().c_str());
    }
}

// A signal during the probe: the probe's file goes too.
TEST_F(flasher_stage_test, ending_signals_during_the_probe_remove_its_file)
{
    for (int signal_number : {SIGINT, SIGHUP, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal_number));
        update_peer peer({{image}});
        program_call call = call_for(peer, typed);
        call.environment.push_back("VELLOR_FLASHER_DELAY=1");
        call.environment.push_back("VELLOR_FLASHER_DELAY_ON=-ver");
        call.interrupt_signal = signal_number;
        call.signal_program_only = true;
        std::string log = flasher_log();
        call.interrupt_when = [&](const std::string&) { return read_file(log) == "-ver\n"; };
        write_file(adapter_state(), "bootloader\n");
        program_result result = run_call(call);
        EXPECT_TRUE(result.killed_by(signal_number)) << "wait status " << result.status;
        EXPECT_EQ(result.output, dialogue);
        EXPECT_EQ(files_left(), "");
        remove(log.c_str());
    }
}

// The probe says why it can't give a true answer before the not-found lines.
TEST_F(flasher_stage_test, probe_names_what_kept_it_from_an_answer)
{
    const std::string stand_in = "exec " VELLOR_TOOLS_DIR "/flasher/fw_update \"$@\"\n";
    struct {
        const char* name;
        std::string flasher;  // the script on the PATH, or none
        mode_t mode;
        bool probe_file_is_a_folder;
        std::string reason;
    } cases[] = {
        {"a stale answer that can't be removed", stand_in, 0755, true,
         "cannot remove fw_version: Is a directory\n"},
        {"no flasher on the PATH", "", 0, false,
         "fw_update could not be started (the command interpreter's status 127: not on the "
         "PATH, or not executable)\n"},
        {"a flasher that isn't executable", stand_in, 0644, false,
         "fw_update could not be started (the command interpreter's status 127: not on the "
         "PATH, or not executable)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.probe_file_is_a_folder) {
            mkdir(scratch_.file("fw_version").c_str(), 0755);
            write_file(scratch_.file("fw_version/stale"), "Bootloader answered. DONE.\n");
        }
        update_peer peer({{image}});
        program_call call = c.flasher.empty() ? call_for(peer, typed)
                                              : call_with_flasher(peer, c.flasher, c.mode);
        if (c.flasher.empty())
            call.environment[0] = flasher_search_path(false);
        write_file(adapter_state(), "bootloader\n");
        program_result result = run_call(call);
        EXPECT_EQ(result.output, dialogue + c.reason + not_found_lines);
        EXPECT_EQ(result.exit_code(), 1);
        peer.stop();
        EXPECT_EQ(peer.request(), "");
        std::filesystem::remove_all(scratch_.file("fw_version"));
        std::filesystem::remove_all(scratch_.file("bin"));
        EXPECT_EQ(files_left(), "");
    }
}

// Each line of the probe's output is judged whole: "DONE." deep inside a long
// line is no answer.
TEST_F(flasher_stage_test, probe_judges_long_lines_whole)
{
    struct {
        std::string line;
        bool answers;
    } cases[] = {
        {std::string(505, 'x') + "DONE.x and the rest of a long line", false},
        {std::string(1016, 'x') + "DONE.x", false},
        {std::string(3000, 'x') + " DONE.", true},
    };
    for (const auto& c : cases) {
        update_peer peer({{image}});
        program_call call = call_with_flasher(
            peer, "[ \"$1\" = -ver ] && printf '%s\\n' '" + c.line + "'\nexit 0\n");
        program_result result = run_call(call);
        EXPECT_EQ(result.output.find("Not found the Vellor") == std::string::npos, c.answers)
            << c.line.size() << " characters";
        EXPECT_EQ(result.exit_code(), c.answers ? 0 : 1) << c.line.size() << " characters";
        EXPECT_EQ(files_left(), "");
    }
}
