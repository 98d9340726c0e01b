/*
 * Checks the 18-byte update request. After the key is XORed off, an encoded record matches fixed
 * expected bytes, and each request is 18 non-zero bytes followed by a terminator. Decoding gives
 * the 9 record bytes back, even bytes above 0x7F, and a single flipped bit 2 makes decoding fail.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/update_request.h"

static serial_record record_of(const char* text)
{
    // Zeroed first; `strcpy` then copies the text and its terminator, so the text must fit in
    // `bytes`.
    serial_record record{};
    strcpy(record.bytes, text);
    return record;
}

// The request with the key taken off again.
static std::string spread_bytes(const char* request)
{
    std::string spread(update_request_length, '\0');
    // XORs each of the 18 bytes with the key's byte at the same index.
    for (int i = 0; i < update_request_length; ++i)
        spread[i] = static_cast<char>(request[i] ^ request_key()[i]);
    return spread;
}

TEST(update_request, spreads_each_nibble_over_the_odd_bits_in_reversed_order)
{
    char request[update_request_length + 1];
    encode_update_request(record_of(" 01234567"), request);
    const unsigned char expected[update_request_length] = {
        0x20, 0x00, 0xA0, 0x00, 0xA0, 0x80, 0xA0, 0x20, 0xA0,
        0xA0, 0xA0, 0x08, 0xA0, 0x88, 0xA0, 0x28, 0xA0, 0xA8};
    // The length is given explicitly because the expected bytes include zeros.
    EXPECT_EQ(spread_bytes(request), std::string(reinterpret_cast<const char*>(expected), 18));

    encode_update_request(record_of(" 07000089"), request);
    std::string spread = spread_bytes(request);
    EXPECT_EQ(static_cast<unsigned char>(spread[16]), 0xA0);
    EXPECT_EQ(static_cast<unsigned char>(spread[15]), 0x02);
    EXPECT_EQ(static_cast<unsigned char>(spread[17]), 0x82);
}

TEST(update_request, is_always_18_bytes_without_a_zero)
{
    const char* records[] = {" 06000000", " 07999999", " 06123456", " 07000001"};
    for (const char* text : records) {
        char request[update_request_length + 1];
        encode_update_request(record_of(text), request);
        // A length of 18 shows there is no zero among the 18 bytes and a terminator at index 18,
        // hence the extra byte in `request`.
        EXPECT_EQ(strlen(request), 18u) << text;
        std::string spread = spread_bytes(request);
        // Index 0 and every even index from 2 must hold the same fixed values for all four
        // records.
        for (int i = 2; i < update_request_length; i += 2)
            EXPECT_EQ(static_cast<unsigned char>(spread[i]), 0xA0) << text << " at " << i;
        EXPECT_EQ(static_cast<unsigned char>(spread[0]), 0x20);
    }
}

TEST(update_request, decodes_back_to_the_record)
{
    // The third record includes bytes outside ASCII, so decoding is checked beyond digits.
    for (const char* text : {" 06123456", " 07000000", "\x7f\x80\xff" "abcdef"}) {
        char request[update_request_length + 1];
        encode_update_request(record_of(text), request);
        char decoded[serial_record_length];
        ASSERT_TRUE(decode_update_request(reinterpret_cast<unsigned char*>(request), decoded));
        EXPECT_EQ(std::string(decoded, 9), std::string(text, 9));
    }
}

TEST(update_request, refuses_bytes_with_even_bits_set)
{
    char request[update_request_length + 1];
    encode_update_request(record_of(" 06123456"), request);
    char decoded[serial_record_length];
    for (int position : {0, 7, 17}) {
        unsigned char damaged[update_request_length];
        memcpy(damaged, request, sizeof damaged);
        // Flips bit 2 at the first, a middle and the last byte, one position at a time.
        damaged[position] ^= 0x04;
        EXPECT_FALSE(decode_update_request(damaged, decoded)) << position;
    }
}

TEST(request_key, is_18_letters_or_digits)
{
    // Only the key's length and kind of characters are checked, not its value.
    ASSERT_EQ(strlen(request_key()), 18u);
    for (const char* c = request_key(); *c; ++c)
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(*c)));
}
