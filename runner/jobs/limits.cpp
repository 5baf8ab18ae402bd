#include "jobs/limits.h"

namespace {

// Seconds in one of each unit; 0 for a character that is no unit.
int64_t unit_seconds(char unit) {
    switch (unit) {
    case 's':
        return 1;
    case 'm':
        return 60;
    case 'h':
        return 60 * 60;
    case 'd':
        return 24 * 60 * 60;
    default:
        return 0;
    }
}

} // namespace

bool parse_duration(const std::string& text, int64_t* seconds) {
    std::size_t digits = 0;
    int64_t count = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        count = count * 10 + (text[digits] - '0');
        if (count > kMaxDurationSeconds)
            return false; // checked at each digit, so that the count never overflows
    }
    if (digits == 0 || text.size() > digits + 1)
        return false;
    const int64_t unit = digits == text.size() ? 1 : unit_seconds(text[digits]);
    if (unit == 0 || count > kMaxDurationSeconds / unit)
        return false;
    *seconds = count * unit;
    return true;
}

std::string duration_text(int64_t seconds) {
    if (seconds > 0 && seconds % 3600 == 0)
        return std::to_string(seconds / 3600) + "h";
    if (seconds > 0 && seconds % 60 == 0)
        return std::to_string(seconds / 60) + "m";
    return std::to_string(seconds) + "s";
}
