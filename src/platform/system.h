#pragma once
// Sleeping, files, commands, the console and the interrupt, as the operating
// system offers them.
#include <cstdio>

#ifdef _WIN32
// The system's own Sleep.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
void Sleep(unsigned long milliseconds);
#endif

// Makes the standard streams safe to use before anything else is opened: a
// closed one is opened on the null device, so no socket or file can take its
// place, and whole lines of standard output reach the console as they are
// printed.
void prepare_standard_streams();

// Runs command_line through the system's command interpreter and waits for
// it. Like the C library's system, the command takes the console's interrupt
// while this process waits; an interrupt, hang-up or termination request that
// arrives meanwhile is acted on (the clean-up below) only once the command has
// ended, so that nothing is removed under a running command.
// Returns the command's status, or -1 when it could not be started.
int run_command(const char* command_line);

// Whether the status run_command returned says the command ended well.
bool command_succeeded(int status);

// Null when the command was started, else why the command interpreter could
// not start it (not found, not executable, no interpreter).
const char* command_start_failure(int status);

// How the command ended, in a few words ("exit status 3"), into text.
void describe_command_status(int status, char* text, size_t size);

// Removes the named file (never the target of a link of that name).
// A file that isn't there is not an error. Returns false, with errno set,
// when the name is still there.
bool remove_file(const char* name);

// Creates the named file as a new, empty regular file for writing in binary:
// whatever had the name before (a file, a link, a pipe) is removed first, and
// nothing else is ever opened in its place. The file is kept from the commands
// the program runs and can be removed while it is open. Returns null with
// errno set.
FILE* create_new_file(const char* name);

// Opens the named file for reading as text, refusing a symbolic link.
FILE* open_text_file(const char* name);

// Which file a name stands for, and how large it is.
struct file_identity {
    unsigned long long volume;
    unsigned long long index;
    unsigned long long size;
};

// The identity of an open file (its buffered output written first). Returns
// false with errno set.
bool identify_open_file(FILE* file, file_identity& identity);

// The identity of the regular file of that name, a link never followed.
// Returns false with errno set when there is none.
bool identify_named_file(const char* name, file_identity& identity);

enum class folder_lock_result { taken, held_by_another_run, failed };

// Takes the current folder's run lock through the named lock file, without
// waiting: one run per folder. failed comes with errno set.
folder_lock_result lock_folder(const char* lock_name);

// Removes the lock file and gives the lock up.
void unlock_folder();

// On the first interrupt, or when the process is told to end (terminal
// closed, termination requested): while this process holds the folder's lock,
// removes the two named files (and the lock file); then ends the process, on
// POSIX systems as the signal's own default action would, on Windows through
// abort. The names must outlive the process.
void install_interrupt_cleanup(const char* image_name, const char* probe_name);
