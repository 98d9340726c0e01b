// fw_update.exe: the stand-in flasher for the Windows program, where cmd.exe
// can't start the shell script beside it. Same contract and the same
// environment variables as tools/flasher/fw_update (read its header); file
// names in them are Windows names (under wine, Z:/tmp/... for /tmp/...).
// With -ix it holds the image open from its start to its end, as a flasher
// does. VELLOR_FLASHER_FDS (the script's list of inherited descriptors, read from
// Linux's /proc) has no counterpart here.
//
//   fw_update -ver        prints its version and, when a device in bootloader
//                         mode answers, a line ending in "DONE."
//   fw_update -ix FILE    writes the Intel HEX image in FILE into the device,
//                         then leaves the device in application mode.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string environment(const char* name, const std::string& fallback = "")
{
    const char* value = getenv(name);
    return value && *value ? value : fallback;
}

bool read_whole(const std::string& path, std::string& content)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    content = text.str();
    return true;
}

bool in_bootloader(const std::string& state)
{
    std::ifstream in(state);
    std::string mode;
    return in >> mode && mode == "bootloader";
}

// The lines of an image, each without its line end.
int count_records(const std::string& image, bool& all_records)
{
    int records = 0;
    all_records = true;
    std::istringstream lines(image);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] == ':')
            ++records;
        else
            all_records = false;
    }
    return records;
}

int probe(const std::string& state)
{
    printf("fw_update stand-in V1.00\n");
    printf("Searching for a device in bootloader mode...\n");
    if (!in_bootloader(state)) {
        printf("No device in bootloader mode.\n");
        return 1;
    }
    printf("Bootloader V01.02 answered. DONE.\n");
    return 0;
}

int write_image(const std::string& state, const std::string& flashed, const char* name)
{
    if (!in_bootloader(state)) {
        fprintf(stderr, "No device in bootloader mode.\n");
        return 1;
    }
    std::string image;
    bool all_records = false;
    int records = 0;
    if (name && read_whole(name, image))
        records = count_records(image, all_records);
    if (image.empty() || !all_records) {
        fprintf(stderr, "%s: not an Intel HEX image\n", name ? name : "");
        return 1;
    }
    printf("Erasing flash... DONE.\n");
    printf("Writing %d records...\n", records);
    std::ofstream copy(flashed, std::ios::binary);
    if (!(copy << image))
        return 1;
    copy.close();
    if (!environment("VELLOR_FLASHER_VERIFY_FAILS").empty()) {
        fprintf(stderr, "Device error: verify failed\n");
        return 3;
    }
    printf("Verifying... DONE.\n");
    std::ofstream(state, std::ios::binary) << "application\n";
    printf("Firmware written. DONE.\n");
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    std::string option = argc > 1 ? argv[1] : "";
    std::string state = environment("VELLOR_ADAPTER_STATE", "vellor_adapter.state");
    std::string flashed = environment("VELLOR_FLASHED_IMAGE", state + ".flashed");
    std::string log = environment("VELLOR_FLASHER_LOG");
    if (!log.empty()) {
        std::ofstream calls(log, std::ios::binary | std::ios::app);
        for (int i = 1; i < argc; ++i)
            calls << (i > 1 ? " " : "") << argv[i];
        calls << "\n";
    }
    // A flasher holds its image open while it works: no one may delete it
    // meanwhile.
    std::ifstream held;
    if (option == "-ix" && argc > 2)
        held.open(argv[2], std::ios::binary);
    std::string delay = environment("VELLOR_FLASHER_DELAY");
    if (!delay.empty() && environment("VELLOR_FLASHER_DELAY_ON", option) == option) {
        fflush(stdout);
        Sleep(static_cast<DWORD>(atof(delay.c_str()) * 1000));
    }
    if (option == "-ver")
        return probe(state);
    if (option == "-ix")
        return write_image(state, flashed, argc > 2 ? argv[2] : nullptr);
    fprintf(stderr, "usage: fw_update -ver | -ix FILE\n");
    return 2;
}
