#include "flasher/probe_scan.h"

#include <cstring>

bool read_text_piece(FILE* text, char piece[probe_line_size])
{
    int length = 0;
    while (length < probe_line_size - 1) {
        int c = getc(text);
        if (c == EOF)
            break;
        if (c == '\r') {
            int next = getc(text);
            if (next == '\n')
                c = '\n';
            else if (next != EOF)
                ungetc(next, text);
        }
        piece[length++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    piece[length] = '\0';
    return length > 0;
}

bool probe_line_matches(const char* piece)
{
    size_t length = strlen(piece);
    return length >= 6 && strncmp(piece + length - 6, "DONE.", 5) == 0;
}

bool probe_output_has_done(FILE* text)
{
    char piece[probe_line_size];
    while (read_text_piece(text, piece)) {
        if (probe_line_matches(piece))
            return true;
    }
    return false;
}
