#pragma once
// How this system lets a program open the adapter.

// One line (without its newline) that tells the owner what to do when the
// adapter is on the bus but the program may not open it; error_number is the
// errno value its opening failed with.
const char* adapter_access_fix(int error_number);
