#pragma once
// Runs a built program as the owner would: arguments, typed input, its console
// output captured, in a directory of its own.
#include <csignal>
#include <functional>
#include <string>
#include <vector>

struct program_call {
    std::vector<std::string> arguments;  // arguments[0] is the program
    std::string input;                   // typed on standard input
    std::string directory;               // working directory
    std::vector<std::string> environment;  // NAME=VALUE added to this process's
    bool keep_input_open = false;        // no end of input after the typed text
    bool close_output = false;           // standard output closed, as `>&-` leaves it
    // Checked while the program runs; when it first says yes, interrupt_signal
    // is sent to the program and whatever it started.
    std::function<bool(const std::string& output)> interrupt_when;
    int interrupt_signal = SIGINT;
    bool signal_program_only = false;  // not to what it started
    // Called while the program runs, as often as interrupt_when.
    std::function<void(const std::string& output)> meanwhile;
    int time_limit_seconds = 60;
};

struct program_result {
    std::string output;
    std::string errors;
    int status = -1;  // as waitpid reports it
    bool exited() const;
    int exit_code() const;
    bool killed_by(int signal) const;
};

program_result run_program(const program_call& call);

// In a child just forked: adds the settings ("NAME=value") to its
// environment and runs the program that arguments name (its path first).
// Never returns; exit status 127 when the program can't be run.
[[noreturn]] void exec_program(std::vector<std::string> arguments,
                               const std::vector<std::string>& settings);

// A fresh directory under /tmp, removed with its contents by the destructor.
struct scratch_directory {
    scratch_directory();
    ~scratch_directory();
    std::string path;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

bool file_exists(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
