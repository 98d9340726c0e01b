#pragma once
#include <cstdio>

// Scans the flasher's version output, read as text (a CR LF pair reads as
// one newline), up to the first line that matches: one that ends in "DONE."
// and exactly one more character, the one that ends it (its newline). Each
// line is judged whole, however long; only its last characters are kept. The
// rest of the output is left unread.
bool probe_output_has_done(FILE* text);
