// The reading of the owner's answer lines into their 12-byte fields.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "identity/answer_field.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* input = open_input(data, size);
    if (!input)
        return 0;
    char field[answer_field_size + 1];
    field[answer_field_size] = 'G';  // guard: nothing is written beyond the field
    while (read_answer_line(input, field)) {
        if (field[answer_field_size] != 'G' || strlen(field) > answer_field_size - 1)
            __builtin_trap();
        read_decimal(field);
        answer_is_yes(field);
    }
    fclose(input);
    return 0;
}
