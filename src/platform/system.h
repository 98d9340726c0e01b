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

// How a command ended, or why it could not be started.
struct command_outcome {
    bool started;
    int start_error;  // when not started: the system's reason (an errno value)
    bool interpreter_missing;  // when not started: for want of the command interpreter (Windows)
    int status;       // when started: how it ended (waitpid's status on POSIX
                      // systems, the exit code on Windows)
    char start_problem[512];  // when not started, on POSIX systems: what is wrong
                              // with the file found, naming it
};

// Runs the program that arguments name (arguments[0], found as the command
// interpreter finds a command: the PATH, and on Windows the current folder
// and only with the extensions of PATHEXT) with those arguments, its standard output
// into the named file when output_name isn't null (opened by this process,
// neither emptied nor followed when it is a link), and waits for it. While
// it runs the command takes the console's interrupt, and an interrupt,
// hang-up or termination request that arrives meanwhile is held: it is acted
// on (the clean-up below) only at act_on_held_signals, which must follow
// every run_command once its result has been told.
command_outcome run_command(const char* const arguments[], const char* output_name);

// Ends the process, after the clean-up, when an ending signal came while
// the last command ran; otherwise lets such signals through again.
void act_on_held_signals();

// Whether the command ran and ended well.
bool command_succeeded(const command_outcome& outcome);

// Why the command could not be started, in a few words, into text.
void describe_start_failure(const command_outcome& outcome, char* text, size_t size);

// How the started command ended, in a few words ("exit status 3",
// "signal 9"), into text.
void describe_command_status(const command_outcome& outcome, char* text, size_t size);

// Sets room aside on the file system for what will be written into the open
// file, without changing its size, so that a full disk shows here rather
// than as writes that fail unseen. Returns false with errno set when there is
// no room; a file system that sets nothing aside counts as room.
bool reserve_file_room(FILE* file, unsigned long long bytes);

// Removes the named file (never the target of a link of that name).
// A file that isn't there is not an error. Returns false, with errno set,
// when the name is still there.
bool remove_file(const char* name);

// Removes the named file only when it is the very file (device and inode, or
// volume and index) this process last made under that name with
// create_new_file; any other file under the name is left where it is. A name
// with nothing under it is not an error. Returns false, with errno set, when
// this process's file is still there.
bool remove_own_file(const char* name);

// Creates the named file as a new, empty regular file for writing in binary:
// whatever had the name before (a file, a link, a pipe) is removed first, and
// nothing else is ever opened in its place. The file is kept from the commands
// the program runs and can be removed while it is open. Returns null with
// errno set.
FILE* create_new_file(const char* name);

// Opens the named file for reading as text, refusing a symbolic link.
FILE* open_text_file(const char* name);

// Opens the named file for reading in binary, refusing a symbolic link.
FILE* open_binary_file(const char* name);

// Which file a name stands for, how large it is, and the stamps the system
// moves on every change of its content (0 where they can't be relied on).
struct file_identity {
    unsigned long long volume;
    unsigned long long index;
    unsigned long long size;
    long long modified_ns;
    long long changed_ns;
};

// The identity of an open file (its buffered output written first). Returns
// false with errno set.
bool identify_open_file(FILE* file, file_identity& identity);

// The identity of the regular file of that name, a link never followed.
// Returns false with errno set when there is none.
bool identify_named_file(const char* name, file_identity& identity);

enum class folder_lock_result { taken, held_by_another_run, failed };

// Takes the current folder's run lock through the named lock file, without
// waiting: one run per folder, also where one kind of the system's locks
// doesn't reach every run (a folder seen through two mounts, a network file
// system). failed comes with errno set.
folder_lock_result lock_folder(const char* lock_name);

// Removes the lock file and gives the lock up.
void unlock_folder();

// On the first interrupt or quit from the console, or when the process is
// told to end (terminal closed, termination requested): while this process
// holds the folder's lock, removes the two named files (and the lock file);
// then ends the process, on POSIX systems as the signal's own default action
// would (without a core), on Windows through abort. A write beyond the
// file-size limit fails with its error (EFBIG) instead of ending the process.
// The names must outlive the process.
void install_interrupt_cleanup(const char* image_name, const char* probe_name);

// Sets the text the clean-up after an ending signal writes to standard output
// just before the process ends; null for none. The text must outlive the
// process.
void set_interrupt_farewell(const char* text);
