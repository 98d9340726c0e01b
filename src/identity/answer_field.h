#pragma once
#include <cstdio>

// Every line the owner types goes into a field of this size: 11 characters
// and the terminating zero.
constexpr int answer_field_size = 12;

// Reads one line from input into field. Keeps the first 11 characters, drops
// the rest of the line and its end-of-line (LF or CR LF). Returns false when
// the input had ended before the line began; the field is then empty.
bool read_answer_line(FILE* input, char field[answer_field_size]);

// Shows the prompt, then reads the owner's answer from standard input.
bool ask_owner(const char* prompt, char field[answer_field_size]);

// A yes/no answer is yes when it begins with 'Y' or 'y'.
bool answer_is_yes(const char field[answer_field_size]);

// Reads text as a decimal number the way atol does (leading white space, an
// optional sign, digits up to the first other character, none giving 0),
// saturating at the limits of 64 bits instead of overflowing.
long long read_decimal(const char* text);
