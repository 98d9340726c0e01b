/*
 * Reads the owner's typed lines into fixed fields and turns them into yes/no answers or saturated
 * decimal numbers.
 */
#include "identity/answer_field.h"

#include <cctype>
#include <climits>

bool read_answer_line(FILE* input, char field[answer_field_size])
{
    int length = 0;
    int c = getc(input);
    if (c == EOF) {
        field[0] = '\0';
        return false;
    }
    // Characters past the eleventh are still read, so the next read starts on a new line.
    for (; c != EOF && c != '\n'; c = getc(input)) {
        if (length < answer_field_size - 1)
            field[length++] = static_cast<char>(c);
    }
    // A CR goes only if it was kept and an LF followed: with 10 characters then CR LF, the CR sits
    // at index 10 and is dropped.
    if (length > 0 && field[length - 1] == '\r' && c == '\n')
        --length;
    field[length] = '\0';
    return true;
}

bool ask_owner(const char* prompt, char field[answer_field_size])
{
    printf("%s", prompt);
    // Flushing shows the prompt before the read blocks.
    fflush(stdout);
    return read_answer_line(stdin, field);
}

bool answer_is_yes(const char field[answer_field_size])
{
    return field[0] == 'Y' || field[0] == 'y';
}

long long read_decimal(const char* text)
{
    while (isspace(static_cast<unsigned char>(*text)))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    long long value = 0;
    for (; isdigit(static_cast<unsigned char>(*text)); ++text) {
        int digit = *text - '0';
        // True exactly when value * 10 + digit would pass LLONG_MAX.
        if (value > (LLONG_MAX - digit) / 10)
            return negative ? LLONG_MIN : LLONG_MAX;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}
