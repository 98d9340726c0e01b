#include "flasher/probe_scan.h"

#include <cstring>

// The end of the line being read: its last characters and its length.
struct line_tail {
    char last[6];
    unsigned long long length;
};

static void add_to_tail(line_tail& tail, char c)
{
    memmove(tail.last, tail.last + 1, sizeof tail.last - 1);
    tail.last[sizeof tail.last - 1] = c;
    ++tail.length;
}

static bool tail_matches(const line_tail& tail)
{
    return tail.length >= sizeof tail.last && memcmp(tail.last, "DONE.", 5) == 0;
}

// The next character of the text, a CR LF pair read as one newline.
static int next_text_character(FILE* text)
{
    int c = getc(text);
    if (c == '\r') {
        int next = getc(text);
        if (next == '\n')
            return '\n';
        if (next != EOF)
            ungetc(next, text);
    }
    return c;
}

bool probe_output_has_done(FILE* text)
{
    line_tail tail{};
    for (;;) {
        int c = next_text_character(text);
        if (c == EOF)
            return tail_matches(tail);
        add_to_tail(tail, static_cast<char>(c));
        if (c == '\n') {
            if (tail_matches(tail))
                return true;
            tail = line_tail{};
        }
    }
}
