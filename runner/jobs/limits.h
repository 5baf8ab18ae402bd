// What a job may be given besides its command: a time limit for each attempt (--timeout) and
// a number of retries (--retries), as a submit reads them and as logs and answers show them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

// The longest time limit taken: a year, far beyond any job that is meant to end.
constexpr int64_t kMaxTimeoutSeconds = 366LL * 24 * 3600;
// The most retries taken: beyond this a job fails for a reason no retry mends.
constexpr int64_t kMaxRetries = 100;

// A record's limits, kept to the ranges a submit takes, whatever a damaged record holds: no
// time limit below 1 second, no retries below 0.
inline int64_t kept_timeout(int64_t seconds) {
    return std::clamp<int64_t>(seconds, 0, kMaxTimeoutSeconds);
}
inline int64_t kept_retries(int64_t retries) {
    return std::clamp<int64_t>(retries, 0, kMaxRetries);
}

// The largest duration read, in seconds: about a hundred years, far below what a count of
// milliseconds or nanoseconds of it could overflow.
constexpr int64_t kMaxDurationSeconds = int64_t{100} * 366 * 24 * 60 * 60;

// Reads a length of time as a person writes it on a command line (90, 90s, 15m, 2h or 1d): a
// whole number of seconds, minutes, hours or days, digits alone then at most one unit, no sign,
// space or fraction. False, with `seconds` untouched, for anything else or for more than
// kMaxDurationSeconds. (A time limit takes only 1 second to kMaxTimeoutSeconds of it.)
bool parse_duration(const std::string& text, int64_t* seconds);

// The duration as a person reads it: "2h", "15m" or "90s", in the largest whole unit.
std::string duration_text(int64_t seconds);
