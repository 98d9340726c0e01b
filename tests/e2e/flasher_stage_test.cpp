// The flasher stage on this system: POSIX signals around a running flasher,
// and a probe that can't be trusted, each ending with its own message or
// signal and nothing left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "flasher_stage_fixture.h"


// A signal while the flasher writes: the flasher writes on to its end, the
// run says how it ended, then cleans up and ends as the signal would have
// ended it, without a core. (The console's interrupt, which the flasher takes
// itself: the manual route's interrupt test.)
TEST_F(flasher_stage_test, ending_signals_wait_for_a_writing_flasher)
{
    struct {
        int signal_number;
        bool to_program_only;
    } cases[] = {
        {SIGINT, true},
        {SIGTERM, true},
        {SIGHUP, true},
        {SIGQUIT, true},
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
        EXPECT_EQ(result.output, typed_dialogue + stand_in_flashing);
        EXPECT_EQ(files_left(), "");
        remove(log.c_str());
        remove(flashed_image().c_str());
    }
}

// The console's quit outside the flasher cleans up as the interrupt does:
// at a prompt, and with a partial image on disk.
TEST_F(flasher_stage_test, quit_outside_the_flasher_leaves_nothing_behind)
{
    struct {
        const char* name;
        bool during_download;
    } cases[] = {{"at the confirmation", false}, {"during the download", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer_script script;
        script.chunks = {":0400000001020304F2\r\n"};
        script.stall_after_chunks = true;
        update_peer peer(script);
        std::string partial_image = scratch_.file("vellor_n.hex");
        program_call call = call_for(peer, c.during_download ? typed : "y\n6123456\n");
        call.keep_input_open = !c.during_download;
        call.interrupt_signal = SIGQUIT;
        call.interrupt_when = [&](const std::string& output) {
            if (c.during_download)
                return peer.request_received() && file_exists(partial_image);
            return output == typed_dialogue;
        };
        program_result result = run_call(call);
        EXPECT_TRUE(result.killed_by(SIGQUIT)) << "wait status " << result.status;
        EXPECT_FALSE(WIFSIGNALED(result.status) && WCOREDUMP(result.status));
        EXPECT_EQ(result.output, typed_dialogue);
        EXPECT_EQ(files_left(), "");
    }
}

// The flasher is started by the program itself, not through a command
// interpreter: how it ended is known exactly, and told as it is.
TEST_F(flasher_stage_test, flasher_endings_are_told_as_they_are)
{
    const std::string answer_probe =
        "if [ \"$1\" = -ver ]; then echo 'Bootloader answered. DONE.'; %s exit 0; fi\n";
    auto flasher = [&](const std::string& after_probe, const std::string& flashing) {
        char probe[256];
        snprintf(probe, sizeof probe, answer_probe.c_str(), after_probe.c_str());
        return std::string(probe) + "echo \"Writing $2\"\n" + flashing;
    };
    const std::string again =
        ". The Vellor stays in bootloader mode; please run the update again!\n";
    struct {
        const char* name;
        std::string flasher;
        bool interpreter_line;
        std::string flashing_output;
        int exit_code;
    } cases[] = {
        {"killed by a signal", flasher("", "kill -TERM $$\n"), true,
         "Writing vellor_n.hex\nThe firmware update FAILED: fw_update ended with signal 15" +
             again,
         2},
        {"ran and exited 126", flasher("", "exit 126\n"), true,
         "Writing vellor_n.hex\nThe firmware update FAILED: fw_update ended with exit status "
         "126" + again,
         2},
        {"ran and exited 127", flasher("", "exit 127\n"), true,
         "Writing vellor_n.hex\nThe firmware update FAILED: fw_update ended with exit status "
         "127" + again,
         2},
        {"gone from the PATH after the probe", flasher("rm \"$0\";", "exit 0\n"), true,
         "The firmware update FAILED: fw_update could not be started (not found on the PATH)" +
             again,
         2},
        {"no longer executable after the probe", flasher("chmod 644 \"$0\";", "exit 0\n"), true,
         "The firmware update FAILED: fw_update could not be started (" + scratch_.file("bin") +
             "/fw_update: not executable: Permission denied)" + again,
         2},
        {"a script without a #! line, run by /bin/sh", flasher("", "exit 0\n"), false,
         "Writing vellor_n.hex\n" + flash_succeeded, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        update_peer peer({{image}});
        program_call call = call_with_flasher(peer, c.flasher, 0755, c.interpreter_line);
        program_result result = run_call(call);
        EXPECT_EQ(result.output, typed_dialogue + c.flashing_output);
        EXPECT_EQ(result.exit_code(), c.exit_code);
        std::filesystem::remove_all(scratch_.file("bin"));
        EXPECT_EQ(files_left(), "");
    }
}

// The probe's answer counts, whatever status the flasher ended with: a
// status of 126 or 127 is no failure to start.
TEST_F(flasher_stage_test, probe_answer_counts_whatever_its_status)
{
    for (const char* status : {"126", "127"}) {
        SCOPED_TRACE(status);
        update_peer peer({{image}});
        program_call call = call_with_flasher(
            peer, std::string("[ \"$1\" = -ver ] && { echo DONE.; exit ") + status +
                      "; }\nexit 0\n");
        program_result result = run_call(call);
        EXPECT_EQ(result.output, typed_dialogue + flash_succeeded);
        EXPECT_EQ(result.exit_code(), 0);
        std::filesystem::remove_all(scratch_.file("bin"));
    }
}

// The image must still be the checked file when the flasher has ended: one
// replaced or changed meanwhile (another run through another mount, say) may
// have given the flasher other bytes.
TEST_F(flasher_stage_test, image_changed_while_the_flasher_runs_fails_the_update)
{
    const std::string probe = "[ \"$1\" = -ver ] && { echo DONE.; exit 0; }\n";
    const std::string other_image = ":0400000005060708DA\r\n:00000001FF\r\n";
    // A file put under the image's name by someone else is not the run's to
    // remove: it stays.
    struct {
        const char* name;
        std::string flashing;
        std::string why;
        std::string left;
    } cases[] = {
        {"replaced by a copy", "cp \"$2\" copy && rm \"$2\" && mv copy \"$2\"\n",
         "was replaced or changed while fw_update ran", image},
        {"replaced by another image",
         "rm \"$2\" && printf ':0400000005060708DA\\r\\n:00000001FF\\r\\n' > \"$2\"\n",
         "was replaced or changed while fw_update ran", other_image},
        {"changed in place, its time put back",
         "touch -r \"$2\" stamp && printf 5 | dd of=\"$2\" bs=1 seek=9 conv=notrunc "
         "2>/dev/null && touch -r stamp \"$2\" && rm stamp\n",
         "was replaced or changed while fw_update ran", ""},
        {"removed", "rm \"$2\"\n", "was removed while fw_update ran", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        update_peer peer({{image}});
        program_call call = call_with_flasher(peer, probe + c.flashing + "exit 0\n");
        program_result result = run_call(call);
        EXPECT_EQ(result.output, typed_dialogue +
                                     "The firmware update FAILED: vellor_n.hex " + c.why +
                                     ", so what it wrote may not be the checked image. The "
                                     "Vellor stays in bootloader mode; please run the update "
                                     "again!\n");
        EXPECT_EQ(result.exit_code(), 2);
        std::filesystem::remove_all(scratch_.file("bin"));
        EXPECT_EQ(files_left(), c.left.empty() ? "" : "vellor_n.hex ");
        if (!c.left.empty()) {
            EXPECT_EQ(read_file(scratch_.file("vellor_n.hex")), c.left);
        }
        remove(scratch_.file("vellor_n.hex").c_str());
    }
}

// The folder's lock holds against a run that locks through record locks
// alone, as runs on two mounts of one network folder see each other.
TEST_F(flasher_stage_test, record_lock_of_another_run_keeps_the_folder)
{
    int fd = open(scratch_.file("vellor_update.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    struct flock whole_file {};
    whole_file.l_type = F_WRLCK;
    whole_file.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &whole_file), 0);
    update_peer peer({{image}});
    program_result result = run_call(call_for(peer, typed));
    close(fd);
    EXPECT_EQ(result.output, banner + "Another vellor_update run is using this folder "
                                      "(vellor_update.lock); nothing was done. Let it end, or "
                                      "run this one from another folder.\n");
    EXPECT_EQ(result.exit_code(), 1);
    peer.stop();
    EXPECT_EQ(peer.connections(), 0);
    remove(scratch_.file("vellor_update.lock").c_str());
}

// A full disk at the probe: the flasher's answer could not have been
// written, which is not the same as no device answering.
TEST_F(flasher_stage_test, full_disk_at_the_probe_is_told_as_such)
{
    if (system("unshare -rm true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs a mount namespace of its own (unshare -rm) for a full tmpfs";
    std::string full = scratch_.file("full");
    mkdir(full.c_str(), 0755);
    update_peer peer({{image}});
    program_call call = call_for(peer, typed);
    // A tmpfs of its own, filled up, as the run's folder.
    call.arguments.insert(call.arguments.begin(),
                          {"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
                           "mount -t tmpfs -o size=64k tmpfs \"$0\" && cd \"$0\" && "
                           "{ dd if=/dev/zero of=filler bs=4k 2>/dev/null; exec \"$@\"; }",
                           full});
    program_result result = run_call(call);
    EXPECT_EQ(result.output, dialogue +
                                 "cannot write fw_version: No space left on device; the flasher "
                                 "could not have answered. Please make room on this disk and run "
                                 "the update again.\n");
    EXPECT_EQ(result.exit_code(), 1);
    peer.stop();
    EXPECT_EQ(peer.request(), "");
}

// A file-size limit below the image: the write fails and says so, and
// nothing is left behind.
TEST_F(flasher_stage_test, file_size_limit_below_the_image_is_a_write_failure)
{
    std::string large_image;
    for (int line = 0; line < 400; ++line)
        large_image += ":0400000001020304F2\r\n";
    large_image += ":00000001FF\r\n";
    update_peer peer({{large_image}});
    program_call call = call_for(peer, typed);
    call.arguments.insert(call.arguments.begin(), {"/usr/bin/prlimit", "--fsize=4096"});
    program_result result = run_call(call);
    EXPECT_TRUE(result.exited()) << "wait status " << result.status;
    EXPECT_EQ(result.output, typed_dialogue + "cannot write vellor_n.hex: " +
                                 strerror(EFBIG) + "\n");
    EXPECT_EQ(result.exit_code(), 1);
    EXPECT_EQ(files_left(), "");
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
         "fw_update could not be started (not found on the PATH)\n"},
        {"a flasher that isn't executable", stand_in, 0644, false,
         "fw_update could not be started (" + scratch_.file("bin") +
             "/fw_update: not executable: Permission denied)\n"},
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
