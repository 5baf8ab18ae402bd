// A length of time as a person writes it on a command line: 90, 90s, 15m, 2h or 1d.
#pragma once

#include <cstdint>
#include <string>

// The largest duration taken, in seconds: about a hundred years, far below what a count of
// milliseconds or nanoseconds of it could overflow.
constexpr int64_t kMaxDurationSeconds = int64_t{100} * 366 * 24 * 60 * 60;

// Reads `text` as a whole number of seconds, minutes, hours or days: digits alone, then at most
// one unit (s, m, h, d), no sign, space or fraction. False, with `seconds` untouched, for
// anything else or for more than kMaxDurationSeconds.
bool parse_duration(const std::string& text, int64_t* seconds);
