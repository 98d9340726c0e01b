#pragma once
// Sleeping, files, commands and the interrupt, as the operating system offers them.
#include <cstdio>

void Sleep(unsigned long milliseconds);

// Runs command_line through /bin/sh and waits for it. Unlike the standard
// system(), the caller keeps receiving the interrupt signal meanwhile.
// Returns the command's wait status, or -1 when it could not be started.
int run_command(const char* command_line);

// Removes the named file (never the target of a link of that name).
// A file that isn't there is not an error.
void remove_file(const char* name);

// Opens the named file for writing, created or emptied, as fopen's "wb" does,
// but refuses a symbolic link in its place. Returns null with errno set.
FILE* create_file(const char* name);

// Opens the named file for reading as text, refusing a symbolic link.
FILE* open_text_file(const char* name);

// On the first interrupt signal: removes file_to_remove and aborts.
// The name must outlive the process.
void install_interrupt_cleanup(const char* file_to_remove);
