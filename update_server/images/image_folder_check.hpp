#pragma once
// The images folder judged as the server would judge each file when an owner
// asks for it: its name, its kind, its size, whether it can be read, and
// whether it is intact Intel HEX. For checking a folder before going live
// (--check-images) and for the summary the server logs at start.
#include <atomic>
#include <string>
#include <vector>

struct image_file_verdict {
    std::string name;
    std::string problem;  // why it would not be served
};

struct image_folder_report {
    std::string folder_error;  // the folder itself can't be read; nothing else was checked
    unsigned long files = 0;   // entries in the folder
    unsigned long servable = 0;
    std::vector<image_file_verdict> refused;  // in the order of their names
    // Names no request can ask for (a README, a new image's temporary name):
    // listed, but no fault of the folder.
    std::vector<image_file_verdict> ignored;
};

// Whether a name is one a request can ask for: a serial number ('0', '6' or
// '7', six digits) and ".hex".
bool is_image_name(const std::string& name);

// Reads every file of the folder. `stop`, when set, ends the check early
// (what was not reached counts neither way).
image_folder_report check_image_folder(const std::string& folder, long long max_image_size,
                                       const std::atomic<bool>* stop = nullptr);

// "N files: N served, N not served[, N ignored]" (or why the folder can't be
// read).
std::string summary_of(const image_folder_report& report);
