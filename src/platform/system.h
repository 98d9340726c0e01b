#pragma once
// Sleeping, files, commands, the console and the interrupt, as the operating
// system offers them.
#include <cstdio>

void Sleep(unsigned long milliseconds);

// Makes the standard streams safe to use before anything else is opened: a
// closed one is opened on the null device, so no socket or file can take its
// place, and whole lines of standard output reach the console as they are
// printed.
void prepare_standard_streams();

// Runs command_line through the system's command interpreter and waits for
// it. The caller keeps receiving the interrupt signal meanwhile.
// Returns the command's status, or -1 when it could not be started.
int run_command(const char* command_line);

// Removes the named file (never the target of a link of that name).
// A file that isn't there is not an error.
void remove_file(const char* name);

// Creates the named file as a new, empty regular file for writing in binary:
// whatever had the name before (a file, a link, a pipe) is removed first, and
// nothing else is ever opened in its place. The file is kept from the commands
// the program runs and can be removed while it is open. Returns null with
// errno set.
FILE* create_new_file(const char* name);

// Opens the named file for reading as text, refusing a symbolic link.
FILE* open_text_file(const char* name);

// On the first interrupt, or when the process is told to end (terminal
// closed, termination requested): removes file_to_remove and aborts.
// The name must outlive the process.
void install_interrupt_cleanup(const char* file_to_remove);
