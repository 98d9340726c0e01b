#pragma once
#include "identity/serial_record.h"

constexpr int update_request_length = 18;

// The request that names a serial record to the update server: each record
// byte spread over the odd bits of two bytes, high nibble first, each nibble
// in reversed bit order, then XORed with the request key. The zero behind the
// 18 bytes is written too.
void encode_update_request(const serial_record& record, char request[update_request_length + 1]);

// The reverse, as the update server reads a request: false when a byte
// carries anything in its even bits once the key is removed.
bool decode_update_request(const unsigned char request[update_request_length],
                           char record[serial_record_length]);

// The key that program and server share, fixed when both are built.
const char* request_key();
