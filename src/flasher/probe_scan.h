#pragma once
#include <cstdio>

constexpr int probe_line_size = 512;

// Reads the next piece of text: up to and including the next newline, but at
// most 511 characters. A CR LF pair reads as one newline, as a text-mode read
// gives it. Returns false at the end of the text.
bool read_text_piece(FILE* text, char piece[probe_line_size]);

// A piece matches when "DONE." and exactly one more character, its newline,
// end it.
bool probe_line_matches(const char* piece);

// Scans the flasher's version output up to the first matching piece; the
// rest is left unread.
bool probe_output_has_done(FILE* text);
