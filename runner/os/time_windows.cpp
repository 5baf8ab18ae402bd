// Windows: the clock, and the wall clocks of time zones through TZ and the C runtime, which reads
// TZ in its own form ("EST5EDT": a name, an offset, a daylight-saving name) or, without it, the
// system's zone.
#include "os/os.h"

#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace os {

namespace {

// FILETIME counts 100 ns from 1601; the epoch is this many of them later.
constexpr int64_t kEpochIn100Nanoseconds = 116444736000000000;
constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;
// The test clock: seconds since the epoch that the clock reads at the process's first look.
constexpr const char* kClockVariable = "VQ_RUNNER_NOW";

int64_t system_nanoseconds() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    const int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    return (ticks - kEpochIn100Nanoseconds) * 100;
}

// How far the test clock is ahead of the system's: 0 unless VQ_RUNNER_NOW is a number.
int64_t clock_shift() {
    static const int64_t shift = [] {
        const char* text = std::getenv(kClockVariable);
        if (!text || !*text)
            return int64_t{0};
        char* end = nullptr;
        const long long seconds = std::strtoll(text, &end, 10);
        if (*end != '\0')
            return int64_t{0};
        return static_cast<int64_t>(seconds) * kNanosecondsPerSecond - system_nanoseconds();
    }();
    return shift;
}

int64_t floor_div(int64_t a, int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The wall clock of UTC, for the instants the C runtime does not read (before 1970).
WallClock utc_clock(int64_t t) {
    const int64_t days = floor_div(t, kSecondsPerDay);
    const int64_t in_day = t - days * kSecondsPerDay;
    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int year = static_cast<int>(yoe + era * 400 + (month <= 2));
    const int weekday = static_cast<int>(((days % 7) + 7 + 4) % 7); // 1970-01-01: a Thursday
    return {year,
            month,
            day,
            static_cast<int>(in_day / 3600),
            static_cast<int>(in_day / 60 % 60),
            static_cast<int>(in_day % 60),
            weekday,
            0,
            0};
}

} // namespace

int64_t now_nanoseconds() {
    return system_nanoseconds() + clock_shift();
}

int64_t now_seconds() {
    return floor_div(now_nanoseconds(), kNanosecondsPerSecond);
}

int64_t monotonic_milliseconds() {
    return static_cast<int64_t>(GetTickCount64());
}

void sleep_milliseconds(int64_t milliseconds) {
    Sleep(milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0);
}

ZoneScope::ZoneScope(const std::string& zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_)
        old_ = old;
    _putenv_s("TZ", zone.c_str()); // an empty value removes it: the system's zone
    _tzset();
}

ZoneScope::~ZoneScope() {
    _putenv_s("TZ", had_ ? old_.c_str() : "");
    _tzset();
}

WallClock wall_clock(int64_t t) {
    const __time64_t at = t;
    struct tm local {};
    if (_localtime64_s(&local, &at) != 0)
        return utc_clock(t);
    WallClock c{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour,        local.tm_min,     local.tm_sec,
                local.tm_wday,        local.tm_isdst,   0};
    // The C runtime keeps no offset with a reading: it is how far the wall clock is ahead.
    const int64_t wall = days_from_civil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 +
                         c.minute * 60 + c.second;
    c.offset = static_cast<long>(wall - t);
    return c;
}

int64_t instant_of(const WallClock& c) {
    struct tm t {};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    t.tm_isdst = c.is_dst;
    return _mktime64(&t);
}

WallClock wall_clock_in(const std::string& zone, int64_t t) {
    ZoneScope scope(zone);
    return wall_clock(t);
}

int64_t instant_in(const std::string& zone, const WallClock& c) {
    ZoneScope scope(zone);
    return instant_of(c);
}

std::string submitter_zone() {
    const char* tz = std::getenv("TZ");
    return tz ? tz : ""; // an empty TZ is no TZ to the C runtime: the system's zone
}

namespace {

bool three_letters(std::string_view s, std::size_t& p) {
    for (int i = 0; i < 3; ++i, ++p) {
        if (p >= s.size() || !std::isalpha(static_cast<unsigned char>(s[p])))
            return false;
    }
    return true;
}

// One or two digits, no more than `high`.
bool number(std::string_view s, std::size_t& p, int high) {
    const std::size_t start = p;
    int value = 0;
    while (p < s.size() && p - start < 2 && std::isdigit(static_cast<unsigned char>(s[p])))
        value = value * 10 + (s[p++] - '0');
    return p > start && value <= high;
}

} // namespace

// tzn[+|-]hh[:mm[:ss]][dzn], which is all the C runtime reads of TZ: anything else it takes for
// some zone all the same (the first three characters a name, what digits follow an offset).
bool zone_known(const std::string& zone) {
    if (zone.empty())
        return true;
    std::size_t p = 0;
    if (!three_letters(zone, p))
        return false;
    if (p < zone.size() && (zone[p] == '+' || zone[p] == '-'))
        ++p;
    if (!number(zone, p, 24))
        return false;
    for (int part = 0; part < 2 && p < zone.size() && zone[p] == ':'; ++part) {
        ++p;
        if (!number(zone, p, 59))
            return false;
    }
    return p == zone.size() || (three_letters(zone, p) && p == zone.size());
}

} // namespace os
