/*
 * Turns a serial record into the request sent to the update server, and back again. Encoding
 * spreads each record byte's two nibbles over the odd bits of two request bytes and XORs them with
 * the key. Decoding removes the key, refuses any byte with an even bit set, and gathers the
 * nibbles again. Both directions read the same build-time key through request_key.
 */
#include "server/update_request.h"

#ifndef VELLOR_REQUEST_KEY
#error "VELLOR_REQUEST_KEY must be defined by the build"
#endif

// sizeof on a string literal counts its closing zero, hence the + 1; a key of any other length
// stops the build.
static_assert(sizeof(VELLOR_REQUEST_KEY) == update_request_length + 1,
              "the request key is 18 characters long");

const char* request_key()
{
    return VELLOR_REQUEST_KEY;
}

// Bits 3..0 of a nibble go to output bits 1, 3, 5 and 7, reversed.
static unsigned char spread_nibble(unsigned nibble)
{
    unsigned char spread = 0;
    // Input bit 3 lands on output bit 1 and input bit 0 on output bit 7: nibble 0x9 gives 0x82,
    // and nibble 0xF gives 0xAA.
    for (int bit = 0; bit < 4; ++bit) {
        if (nibble & (0x8u >> bit))
            spread |= static_cast<unsigned char>(0x02u << (2 * bit));
    }
    return spread;
}

static unsigned gather_nibble(unsigned char spread)
{
    unsigned nibble = 0;
    for (int bit = 0; bit < 4; ++bit) {
        if (spread & (0x02u << (2 * bit)))
            nibble |= 0x8u >> bit;
    }
    return nibble;
}

void encode_update_request(const serial_record& record, char request[update_request_length + 1])
{
    const char* key = request_key();
    for (int i = 0; i < serial_record_length; ++i) {
        unsigned char byte = static_cast<unsigned char>(record.bytes[i]);
        // Byte 0x9F becomes 0x82 and 0xAA, each XORed with the key byte at the same position.
        request[2 * i] = static_cast<char>(spread_nibble(byte >> 4) ^ key[2 * i]);
        request[2 * i + 1] = static_cast<char>(spread_nibble(byte & 0x0F) ^ key[2 * i + 1]);
    }
    request[update_request_length] = '\0';
}

bool decode_update_request(const unsigned char request[update_request_length],
                           char record[serial_record_length])
{
    const char* key = request_key();
    for (int i = 0; i < serial_record_length; ++i) {
        unsigned char high = request[2 * i] ^ static_cast<unsigned char>(key[2 * i]);
        unsigned char low = request[2 * i + 1] ^ static_cast<unsigned char>(key[2 * i + 1]);
        // 0x55 covers bits 0, 2, 4 and 6. Record bytes before this one are already written when
        // false is returned.
        if ((high | low) & 0x55)
            return false;
        record[i] = static_cast<char>(gather_nibble(high) << 4 | gather_nibble(low));
    }
    return true;
}
