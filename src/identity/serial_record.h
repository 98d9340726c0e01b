#pragma once
#include "identity/answer_field.h"

// The adapter's identity as it is sent to the update server: a space, then the
// 8-character serial number ('0', the version digit '6' or '7', six decimal
// digits), then a terminating zero. It is built in the field that first holds
// the serial number the owner typed.
struct serial_record {
    char bytes[answer_field_size];
};
constexpr int serial_record_length = 9;

// The owner's answers, kept for the whole run.
struct answer_fields {
    char yes_no[answer_field_size];
    char version[answer_field_size];
    serial_record serial;
};

// The version digit that the serial number itself decides ('6' from 6000000,
// '7' from 7000000), or 0 when the owner must be asked for it.
char version_digit_of(long long serial_number);

// Fills the record from the version digit and the last six decimal digits of
// a serial number that is not negative.
void fill_serial_record(serial_record& record, char version_digit, long long serial_number);

// Prints the serial number that the record names, in the form the USB route
// shows it, so that the owner sees which adapter's image will be asked for.
void show_serial_number(const serial_record& record);

// Asks the owner whether the adapter is in bootloader mode, for its serial
// number and, where the number doesn't tell, its version. Returns false when
// the run must end.
bool run_identity_dialogue(answer_fields& answers);
