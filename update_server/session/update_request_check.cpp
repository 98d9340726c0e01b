/*
 * Decodes the 18 request bytes into a serial record. The record is accepted only when it holds a
 * space, '0', then '6' or '7', and digits from there to its end. The serial number returned is the
 * eight characters after the space.
 */
#include "session/update_request_check.hpp"

#include "server/update_request.h"

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

request_verdict judge_update_request(const unsigned char (&request)[18])
{
    char record[serial_record_length];
    if (!decode_update_request(request, record))
        return {false, "", "undecodable request"};
    if (record[0] != ' ' || record[1] != '0')
        return {false, "", "malformed serial record"};
    if (record[2] != '6' && record[2] != '7')
        return {false, "", "bad version digit"};
    for (int i = 3; i < serial_record_length; ++i) {
        if (!is_digit(record[i]))
            return {false, "", "malformed serial record"};
    }
    // Only the digits checked above ever reach a file name.
    return {true, std::string(record + 1, 8), ""};
}
