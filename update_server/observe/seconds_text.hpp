#pragma once
// A time-out in milliseconds as the log names it in seconds: "600", or
// "0.25" under a test's short time unit.
#include <cstdint>
#include <string>

inline std::string seconds_text(std::uint64_t milliseconds)
{
    std::string text = std::to_string(milliseconds / 1000);
    if (unsigned rest = milliseconds % 1000) {
        std::string fraction = std::to_string(1000 + rest).substr(1);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text;
}
