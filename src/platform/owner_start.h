#pragma once
// The program as owners start it: from a shortcut or another folder, or by a
// double click that gives it a console window of its own.

// Lets the commands the program runs find the programs beside it (the
// flasher shipped next to it), after those of the current folder and before
// those of the PATH. The files still go to the current folder.
void find_commands_beside_the_program();

// At the end of a run in a console window that belongs to this program
// alone, waits for Enter, so that the window doesn't close before the owner
// has read the result. Never waits in a console shared with the prompt the
// program was started from, nor when standard input is not a console.
void hold_own_console_window();
