#include "jobs/limits.h"

bool parse_duration(const std::string& text, int64_t* seconds) {
    std::size_t digits = 0;
    int64_t value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        value = value * 10 + (text[digits] - '0');
        if (value > kMaxTimeoutSeconds)
            return false; // too long in any unit, and never an overflow
        ++digits;
    }
    const std::string unit = text.substr(digits);
    int64_t scale = 0;
    if (unit.empty() || unit == "s")
        scale = 1;
    else if (unit == "m")
        scale = 60;
    else if (unit == "h")
        scale = 3600;
    if (digits == 0 || scale == 0 || value == 0 || value > kMaxTimeoutSeconds / scale)
        return false;
    *seconds = value * scale;
    return true;
}

std::string duration_text(int64_t seconds) {
    if (seconds > 0 && seconds % 3600 == 0)
        return std::to_string(seconds / 3600) + "h";
    if (seconds > 0 && seconds % 60 == 0)
        return std::to_string(seconds / 60) + "m";
    return std::to_string(seconds) + "s";
}
