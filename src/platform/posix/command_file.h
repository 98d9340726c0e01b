#pragma once
// The file a command name stands for, found along the PATH, and what keeps
// the system from starting it.
#include <cstddef>

// Looks for the named command along the PATH as execvp does (an empty entry
// is the current folder; no PATH at all is /bin:/usr/bin), and puts the file
// it would start into path: the first executable regular file, or else the
// first regular file of that name. Returns false when there is none.
bool find_command_file(const char* name, char* path, size_t size);

// Whether a file that the system refuses to start as a program goes to
// /bin/sh: only one that is neither an ELF program nor begins with "#!".
bool runs_through_shell(const char* path);

// Why the system could not start the file (execve's error), told as what is
// wrong with it: its interpreter or loader missing, built for another
// machine, not executable. Names the file.
void describe_unstartable_file(const char* path, int error, char* text, size_t size);
