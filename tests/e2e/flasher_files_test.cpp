// The flasher stage's files: the flasher's own on the PATH, told as it is
// when it can't start; the image, which nobody may write while the flasher
// reads it; the run's files and lock, which another run in another view of
// the folder neither shares nor loses.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>

#include "flasher_stage_fixture.h"
#include "wait_until.h"

// A copy of a program of this system, changed as the case asks.
static std::string changed_program(const std::function<void(std::string&)>& change)
{
    std::string program = read_file("/bin/true");
    change(program);
    return program;
}

// A flasher found on the PATH that the system can't start is told as what is
// wrong with that file, and where it is, never as a flasher not found.
TEST_F(flasher_stage_test, flasher_that_cannot_start_is_told_as_it_is)
{
    std::string bin = scratch_.file("bin");
    utsname system{};
    uname(&system);
    // The loader /bin/true names, as a path of the same length that is nowhere.
    std::string program = read_file("/bin/true");
    size_t loader_at = program.find("/ld-");
    loader_at = program.rfind('/', loader_at - 1);
    std::string loader = program.substr(loader_at, program.find('\0', loader_at) - loader_at);
    std::string missing_loader = loader.substr(0, loader.rfind('/') + 1);
    missing_loader += std::string(loader.size() - missing_loader.size(), 'x');
    bool on_aarch64 = std::string(system.machine) == "aarch64";
    struct {
        const char* name;
        std::string flasher;
        std::string problem;
    } cases[] = {
        {"a script saved with Windows line ends", "#!/bin/sh\r\necho DONE.\r\n",
         bin + "/fw_update: its interpreter is missing: the #! line names /bin/sh followed by a "
               "carriage return (a line end saved on Windows)"},
        {"a script whose interpreter is missing", "#!/nonexistent/vellor-sh -e\necho DONE.\n",
         bin + "/fw_update: its interpreter /nonexistent/vellor-sh is missing"},
        {"a program whose loader is missing",
         changed_program([&](std::string& p) { p.replace(loader_at, loader.size(), missing_loader); }),
         bin + "/fw_update: its loader " + missing_loader + " is missing"},
        {"a program built for another machine",
         changed_program([&](std::string& p) {
             p[18] = static_cast<char>(on_aarch64 ? 62 : 183);
             p[19] = 0;
         }),
         bin + "/fw_update: built for another machine (" + (on_aarch64 ? "x86_64" : "aarch64") +
             "; this one is " + system.machine + ")"},
        {"a script that isn't executable", "#!/bin/sh\necho DONE.\n",
         bin + "/fw_update: not executable: Permission denied"},
    };
    ASSERT_NE(loader_at, std::string::npos) << "no loader named in /bin/true";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        update_peer peer({{image}});
        program_call call = call_with_flasher(peer, c.flasher, 0755, false);
        if (std::string(c.name).find("isn't executable") != std::string::npos)
            chmod((bin + "/fw_update").c_str(), 0644);
        write_file(adapter_state(), "bootloader\n");
        program_result result = run_call(call);
        EXPECT_EQ(result.output,
                  dialogue + "fw_update could not be started (" + c.problem + ")\n" + not_found_lines);
        EXPECT_EQ(result.exit_code(), 1);
        peer.stop();
        EXPECT_EQ(peer.request(), "");
        std::filesystem::remove_all(bin);
        EXPECT_EQ(files_left(), "");
    }
}

// The PATH is searched as the shell searches it: an empty entry is the
// current folder, and a file that may not be executed gives way to a later
// one that may.
TEST_F(flasher_stage_test, flasher_is_looked_for_as_the_shell_looks)
{
    const std::string flasher = "#!/bin/sh\n[ \"$1\" = -ver ] && echo DONE.\nexit 0\n";
    std::string first = scratch_.file("bin"), second = scratch_.file("bin2");
    struct {
        const char* name;
        std::string path;
        std::string not_executable;  // a file of that name that may not run
        std::string executable;
    } cases[] = {
        {"an empty entry", "/usr/bin::/bin", "", scratch_.file("fw_update")},
        {"a file that may not run before one that may", first + ":" + second,
         first + "/fw_update", second + "/fw_update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mkdir(first.c_str(), 0755);
        mkdir(second.c_str(), 0755);
        if (!c.not_executable.empty()) {
            write_file(c.not_executable, flasher);
            chmod(c.not_executable.c_str(), 0644);
        }
        write_file(c.executable, flasher);
        chmod(c.executable.c_str(), 0755);
        update_peer peer({{image}});
        program_call call = call_for(peer, typed);
        call.environment[0] = "PATH=" + c.path;
        program_result result = run_call(call);
        EXPECT_EQ(result.output, typed_dialogue + flash_succeeded);
        EXPECT_EQ(result.exit_code(), 0);
        std::filesystem::remove_all(first);
        std::filesystem::remove_all(second);
        remove(scratch_.file("fw_update").c_str());
        EXPECT_EQ(files_left(), "");
    }
}

// Another program of the same user maps the image shared and writes through
// the mapping: a data record changed while the flasher reads the image and
// put back afterwards leaves the same bytes, size and digest, and a page
// dirtied while the image arrived moves its times no more. Nobody may hold
// the image open for writing when the flasher starts, and an open for writing
// while it runs fails the update.
TEST_F(flasher_stage_test, image_written_through_a_shared_mapping_fails_the_update)
{
    const std::string record = ":0400000001020304F2\r\n", other_record = ":0400000005060708E2";
    // The flasher lets the test change the image before it copies it and put
    // it back after.
    const std::string flasher =
        "[ \"$1\" = -ver ] && { echo DONE.; exit 0; }\n"
        "touch flashing\nwhile [ ! -e changed ]; do sleep 0.01; done\n"
        "cp \"$2\" \"$VELLOR_FLASHED_IMAGE\"\ntouch copied\n"
        "while [ ! -e restored ]; do sleep 0.01; done\nexit 0\n";
    const std::string again = " The Vellor stays in bootloader mode; please run the update again!\n";
    struct {
        const char* name;
        bool mapped_while_arriving;
        std::string verdict;
    } cases[] = {
        {"mapped and dirtied while the image arrives", true,
         "The firmware update FAILED: vellor_n.hex is open for writing in another program and "
         "could have been changed while fw_update ran, so fw_update was not started." + again},
        {"mapped while the flasher runs", false,
         "The firmware update FAILED: vellor_n.hex was replaced or changed while fw_update ran, "
         "so what it wrote may not be the checked image." + again},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer_gate go_on;
        if (!c.mapped_while_arriving)
            go_on.open();
        peer_script script;
        script.chunks = {record, ":00000001FF\r\n"};
        script.hold_last_chunk = &go_on;
        update_peer peer(script);
        program_call call = call_with_flasher(peer, flasher);
        std::string image_name = scratch_.file("vellor_n.hex");
        int fd = -1;
        char* mapping = nullptr;
        auto map_image = [&] {
            fd = open(image_name.c_str(), O_RDWR);
            void* at = fd < 0 ? MAP_FAILED
                              : mmap(nullptr, record.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            mapping = at == MAP_FAILED ? nullptr : static_cast<char*>(at);
        };
        call.meanwhile = [&](const std::string&) {
            if (!mapping && c.mapped_while_arriving && !go_on.is_open() && file_exists(image_name) &&
                std::filesystem::file_size(image_name) == record.size()) {
                map_image();
                if (mapping)
                    mapping[0] = ':';  // dirtied, the same byte
                go_on.open();
            }
            if (file_exists(scratch_.file("flashing")) && !file_exists(scratch_.file("changed"))) {
                if (!mapping)
                    map_image();
                if (mapping)
                    memcpy(mapping, other_record.data(), other_record.size());
                write_file(scratch_.file("changed"), "");
            }
            if (file_exists(scratch_.file("copied")) && !file_exists(scratch_.file("restored"))) {
                if (mapping)
                    memcpy(mapping, record.data(), other_record.size());
                write_file(scratch_.file("restored"), "");
            }
        };
        write_file(adapter_state(), "bootloader\n");
        program_result result = run_call(call);
        if (mapping)
            munmap(mapping, record.size());
        if (fd >= 0)
            close(fd);
        EXPECT_EQ(result.output, typed_dialogue + c.verdict);
        EXPECT_EQ(result.exit_code(), 2);
        for (const char* name : {"flashing", "changed", "copied", "restored"})
            remove(scratch_.file(name).c_str());
        std::filesystem::remove_all(scratch_.file("bin"));
        remove(flashed_image().c_str());
        EXPECT_EQ(files_left(), "");
    }
}

// The clean-up removes only the files the run made: a file put under one of
// their names meanwhile (by a run in another view of the folder, say) stays,
// also when a signal ends the run.
TEST_F(flasher_stage_test, clean_up_leaves_files_it_did_not_make)
{
    const std::string replace_probe =
        "if [ \"$1\" = -ver ]; then rm fw_version; echo theirs > fw_version; echo DONE.; exit 0; fi\n";
    const std::string replace_image =
        "[ \"$1\" = -ver ] && { echo DONE.; exit 0; }\nrm \"$2\"; echo theirs > \"$2\"\n"
        "kill -TERM $PPID\n";
    struct {
        const char* name;
        std::string flasher;
        std::string file;
        std::string output;
        bool terminated;
    } cases[] = {
        {"the probe's file replaced", replace_probe, "fw_version",
         dialogue + "fw_version was replaced while the flasher ran; its answer does not count\n" +
             not_found_lines,
         false},
        {"the image replaced, then a termination request", replace_image, "vellor_n.hex",
         typed_dialogue +
             "The firmware update FAILED: vellor_n.hex was replaced or changed while fw_update "
             "ran, so what it wrote may not be the checked image. The Vellor stays in bootloader "
             "mode; please run the update again!\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        update_peer peer({{image}});
        program_result result = run_call(call_with_flasher(peer, c.flasher));
        EXPECT_EQ(result.output, c.output);
        if (c.terminated) {
            EXPECT_TRUE(result.killed_by(SIGTERM)) << "wait status " << result.status;
        } else {
            EXPECT_EQ(result.exit_code(), 1);
        }
        std::filesystem::remove_all(scratch_.file("bin"));
        EXPECT_EQ(files_left(), c.file + " ");
        EXPECT_EQ(read_file(scratch_.file(c.file)), "theirs\n");
        remove(scratch_.file(c.file).c_str());
    }
}

// Runs in an overlay's merged view and in its upper folder see the lock file
// as two files whose locks never meet: a run in the merged view locks the
// upper folder's file too, so that the second run, whichever view it is in,
// is refused. The overlay is mounted (over a tmpfs, whatever /tmp is) in a
// mount namespace that a holder process keeps, and both runs enter it.
TEST_F(flasher_stage_test, runs_in_an_overlay_and_its_upper_folder_see_each_other)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount an overlay in a mount namespace of its own";
    std::string layers = scratch_.file("layers"), ready = scratch_.file("overlay.ready");
    mkdir(layers.c_str(), 0755);
    std::string mount_script =
        "mount -t tmpfs tmpfs \"$0\" && cd \"$0\" && mkdir lower upper work merged && "
        "mount -t overlay overlay -o \"lowerdir=$0/lower,upperdir=$0/upper,workdir=$0/work\" "
        "merged && "
        "echo $$ > \"$1\".part && mv \"$1\".part \"$1\" && exec sleep 600";
    pid_t holder = fork();
    if (holder == 0) {
        execl("/usr/bin/unshare", "unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
              mount_script.c_str(), layers.c_str(), ready.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(holder, 0);
    bool mounted = wait_until([&] {
        return file_exists(ready) || waitpid(holder, nullptr, WNOHANG) == holder;
    });
    if (!file_exists(ready)) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        GTEST_SKIP() << "an overlay can't be mounted here (unshare -m, then mount -t overlay "
                        "over a tmpfs, failed)" << (mounted ? "" : " in time");
    }
    std::string holder_pid = read_file(ready);
    holder_pid.erase(holder_pid.find_last_not_of('\n') + 1);
    // A call run in the holder's namespace, in the given folder of the layers.
    auto in_overlay = [&](program_call call, const std::string& folder) {
        std::vector<std::string> wrapper = {"/usr/bin/nsenter", "-t", holder_pid, "-m", "--",
                                            "/bin/sh", "-c", "cd \"$0\" && exec \"$@\"",
                                            layers + "/" + folder};
        call.arguments.insert(call.arguments.begin(), wrapper.begin(), wrapper.end());
        return call;
    };
    const std::string refused = banner +
                                "Another vellor_update run is using this folder "
                                "(vellor_update.lock); nothing was done. Let it end, or run "
                                "this one from another folder.\n";
    struct {
        const char* first;
        const char* second;
    } cases[] = {{"merged", "upper"}, {"upper", "merged"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("first in ") + c.first + ", then in " + c.second);
        update_peer first_peer({{image}}), second_peer({{image}});
        program_call first = in_overlay(call_for(first_peer, "y\n6123456\n"), c.first);
        first.keep_input_open = true;
        program_result second_result;
        bool second_ran = false;
        first.meanwhile = [&](const std::string& output) {
            if (second_ran || output != typed_dialogue)
                return;
            second_ran = true;
            second_result = run_call(in_overlay(call_for(second_peer, typed), c.second));
        };
        first.interrupt_when = [&](const std::string&) { return second_ran; };
        write_file(adapter_state(), "bootloader\n");
        program_result first_result = run_call(first);
        EXPECT_TRUE(ended_by_interrupt(first_result)) << "wait status " << first_result.status;
        EXPECT_TRUE(second_ran);
        EXPECT_EQ(second_result.output, refused);
        EXPECT_EQ(second_result.exit_code(), 1);
        second_peer.stop();
        EXPECT_EQ(second_peer.connections(), 0);
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}
