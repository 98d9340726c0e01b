/*
 * Checks judge_update_request on requests that encode_update_request builds from serial records,
 * and on raw bytes no encoding produced, comparing its accepted flag, serial number and refusal
 * text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/update_request.h"
#include "session/update_request_check.hpp"

// Encodes a record given as text and judges the first 18 bytes of the encoding; `text` must hold
// at least serial_record_length bytes, since memcpy reads that many.
static request_verdict judge_record(const char* text)
{
    serial_record record{};
    memcpy(record.bytes, text, serial_record_length);
    char request[update_request_length + 1];
    encode_update_request(record, request);
    unsigned char bytes[18];
    memcpy(bytes, request, sizeof bytes);
    return judge_update_request(bytes);
}

TEST(request_check, names_an_image_only_for_a_well_formed_serial_record)
{
    // The record with a NUL is written as two literals so that the digits after \0 are not read
    // into its octal escape.
    struct {
        const char* record;
        const char* serial_number;
        const char* refusal;
    } cases[] = {
        {" 06123456", "06123456", ""},
        {" 07000000", "07000000", ""},
        {" 08123456", "", "bad version digit"},
        {" 0 123456", "", "bad version digit"},
        {" 16123456", "", "malformed serial record"},
        {"x06123456", "", "malformed serial record"},
        {" 06../..1", "", "malformed serial record"},
        {" 0612345/", "", "malformed serial record"},
        {" 06\0" "23456", "", "malformed serial record"},
    };
    for (const auto& c : cases) {
        request_verdict verdict = judge_record(c.record);
        // A row expects acceptance exactly when it names a serial number.
        EXPECT_EQ(verdict.accepted, *c.serial_number != '\0') << c.record;
        EXPECT_EQ(verdict.serial_number, c.serial_number) << c.record;
        EXPECT_EQ(verdict.refusal, c.refusal) << c.record;
    }
}

TEST(request_check, refuses_bytes_that_are_no_encoding)
{
    unsigned char plain_text[18];
    memcpy(plain_text, "GET / HTTP/1.0\r\n\r\n", 18);
    EXPECT_EQ(judge_update_request(plain_text).refusal, "undecodable request");
    unsigned char zeros[18] = {};
    EXPECT_EQ(judge_update_request(zeros).refusal, "undecodable request");
}
