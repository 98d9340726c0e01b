#pragma once
// What the end-to-end tests share: the program's texts, and a fixture that runs
// the built program in a scratch directory with the stand-in flasher.
#include <gtest/gtest.h>

#include <cstdio>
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
inline const std::string image = ":0400000001020304F2\r\n:00000001FF\r\n";

inline const std::string stand_in_flashing =
    "Erasing flash... DONE.\nWriting 2 records...\nVerifying... DONE.\nFirmware written. DONE.\n";

// Runs in a scratch directory, with the stand-in flasher on the PATH and an
// adapter that answers in bootloader mode.
class update_run_test : public ::testing::Test {
protected:
    void SetUp() override { write_file(adapter_state(), "bootloader\n"); }

    program_call call_for(update_peer& peer, const std::string& typed,
                          std::vector<std::string> extra_arguments = {})
    {
        return call_for(peer.port(), typed, extra_arguments);
    }
    program_call call_for(int port, const std::string& typed,
                          std::vector<std::string> extra_arguments = {})
    {
        program_call call;
        call.arguments = {VELLOR_UPDATE_BINARY, "-p", std::to_string(port)};
        call.arguments.insert(call.arguments.end(), extra_arguments.begin(), extra_arguments.end());
        call.input = typed;
        call.directory = scratch_.path;
        call.environment = {"PATH=" + std::string(VELLOR_TOOLS_DIR) + "/flasher:/usr/bin:/bin",
                            "VELLOR_ADAPTER_STATE=" + adapter_state(),
                            "VELLOR_FLASHED_IMAGE=" + flashed_image(),
                            "VELLOR_FLASHER_LOG=" + flasher_log()};
        return call;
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
        return run_program(call_for(port, typed, extra_arguments));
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
    // Neither temporary file is left behind.
    void expect_no_temporary_files()
    {
        EXPECT_FALSE(file_exists(scratch_.file("vellor_n.hex")));
        EXPECT_FALSE(file_exists(scratch_.file("fw_version")));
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

