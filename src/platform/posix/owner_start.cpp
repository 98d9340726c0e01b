#include "platform/owner_start.h"

// The flasher is found on the PATH, and the program runs in the terminal it
// was started from.
void find_commands_beside_the_program() {}
void hold_own_console_window() {}
