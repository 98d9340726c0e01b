#pragma once
// The flasher stage's tests share a fixture: a flasher of the test's own
// making alone on the PATH, and the files a run left in its folder.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "update_run_fixture.h"

class flasher_stage_test : public update_run_test {
protected:
    const std::string typed = "y\n6123456\ny\n";
    const std::string dialogue = banner + bootloader_prompt + serial_prompt;

    // A flasher of the test's own making, alone on the PATH: a shell script,
    // with its "#!" line unless told otherwise.
    program_call call_with_flasher(update_peer& peer, const std::string& script,
                                   mode_t mode = 0755, bool interpreter_line = true)
    {
        std::string bin = scratch_.file("bin");
        mkdir(bin.c_str(), 0755);
        write_file(bin + "/fw_update", (interpreter_line ? "#!/bin/sh\n" : "") + script);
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
