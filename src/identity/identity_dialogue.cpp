/*
 * Runs the console dialogue that gets the adapter's serial number and version, then builds the
 * serial record from them. It stops when the owner says the adapter is not in bootloader mode,
 * gives no usable number or ends the input.
 */
#include "identity/serial_record.h"

// Asks until the answer is 6 or 7; 0 when the owner's input has ended.
static char ask_version_digit(char version_field[answer_field_size])
{
    for (;;) {
        // A non-numeric answer reads as 0 and is asked again.
        if (!ask_owner("Enter Version Number 6 or 7 => ", version_field))
            return 0;
        long long version = read_decimal(version_field);
        if (version == 6 || version == 7)
            return static_cast<char>('0' + version);
    }
}

bool run_identity_dialogue(answer_fields& answers)
{
    ask_owner("Do you set the bootloader mode? Yes/No => ", answers.yes_no);
    if (!answer_is_yes(answers.yes_no)) {
        printf("Please push the reset switch!\n");
        return false;
    }
    ask_owner("Enter Serial Number => ", answers.serial.bytes);
    long long serial_number = read_decimal(answers.serial.bytes);
    char version_digit = version_digit_of(serial_number);
    if (version_digit == 0)
        version_digit = ask_version_digit(answers.version);
    // Either value is 0 when input ended or the serial read as 0; the run then ends without a
    // message.
    if (version_digit == 0 || serial_number == 0)
        return false;
    if (serial_number < 0) {
        printf("Wrong serial number!\n");
        return false;
    }
    // The typed serial was fully read above, so the record may overwrite it in the same field.
    fill_serial_record(answers.serial, version_digit, serial_number);
    return true;
}
