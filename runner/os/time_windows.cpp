// Windows: the clock, and the wall clocks of time zones. A zone is a TZ value in the C runtime's
// own form ("EST5EDT": a name, an offset west of UTC, a daylight-saving name), read here by the
// runtime's rule; or, empty, the system's zone, read through the system. Not through the runtime
// itself: under wine, once it has read the system's zone (with TZ unset), it reads every TZ
// after it without daylight saving, and its zone is the whole process's.
#include "calendar.h"
#include "os/os.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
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

// The wall clock of UTC, for the instants the C runtime does not read (before 1970).
WallClock utc_clock(int64_t t) {
    const int64_t days = floor_div(t, kSecondsPerDay);
    const int64_t in_day = t - days * kSecondsPerDay;
    const CivilDate date = civil_from_days(days);
    const int weekday = static_cast<int>(((days % 7) + 7 + 4) % 7); // 1970-01-01: a Thursday
    return {date.year,
            date.month,
            date.day,
            static_cast<int>(in_day / 3600),
            static_cast<int>(in_day / 60 % 60),
            static_cast<int>(in_day % 60),
            weekday,
            0,
            0};
}

} // namespace

int64_t now_nanoseconds() {
    const int64_t shift = clock_shift(); // first: the test clock starts at the first look
    return system_nanoseconds() + shift;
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

namespace {

// The zone of the innermost ZoneScope, if one lives; else the process's own: TZ, or the
// system's zone without it.
bool scoped = false;
std::string scoped_zone;

std::string zone_now() {
    if (scoped)
        return scoped_zone;
    const char* tz = std::getenv("TZ");
    return tz ? tz : "";
}

// A zone as the C runtime reads TZ: the first three characters name it, then comes the offset
// west of UTC ([+|-]hh[:mm[:ss]]), and anything after that makes it a zone with daylight saving
// by the United States' rule, an hour ahead.
struct RuntimeZone {
    long offset = 0; // seconds east of UTC, standard time
    bool daylight = false;
};

RuntimeZone runtime_zone(const std::string& tz) {
    RuntimeZone zone;
    std::size_t p = std::min<std::size_t>(3, tz.size());
    bool west = true;
    if (p < tz.size() && (tz[p] == '+' || tz[p] == '-'))
        west = tz[p++] == '+';
    long seconds = 0;
    for (int part = 0, scale = 3600; part < 3; ++part, scale /= 60) {
        if (part > 0 && (p >= tz.size() || tz[p] != ':'))
            break;
        if (part > 0)
            ++p;
        long value = 0;
        while (p < tz.size() && std::isdigit(static_cast<unsigned char>(tz[p])))
            value = value * 10 + (tz[p++] - '0');
        seconds += value * scale;
    }
    zone.offset = west ? -seconds : seconds;
    zone.daylight = p < tz.size();
    return zone;
}

// The day of the month of the `nth` Sunday of `month` (nth 5: the last one).
int sunday(int year, int month, int nth) {
    const int64_t first = days_from_civil(year, month, 1);
    const int first_weekday = static_cast<int>(((first % 7) + 7 + 4) % 7);
    int day = 1 + (7 - first_weekday) % 7 + 7 * (nth - 1);
    const int64_t next_month =
        month == 12 ? days_from_civil(year + 1, 1, 1) : days_from_civil(year, month + 1, 1);
    while (first + day - 1 >= next_month)
        day -= 7;
    return day;
}

// Whether daylight saving holds at `standard` (seconds of the wall clock in standard time), by
// the rule the C runtime applies to TZ: from 2 a.m. of the second Sunday in March to 2 a.m.
// (daylight time) of the first Sunday in November, and before 2007 from the first Sunday in
// April to the last in October.
bool united_states_daylight(int64_t standard) {
    const int year = utc_clock(standard).year;
    const bool recent = year >= 2007;
    const int64_t start =
        (days_from_civil(year, recent ? 3 : 4, sunday(year, recent ? 3 : 4, recent ? 2 : 1)) *
         kSecondsPerDay) +
        2 * 3600;
    const int64_t end =
        (days_from_civil(year, recent ? 11 : 10, sunday(year, recent ? 11 : 10, recent ? 1 : 5)) *
         kSecondsPerDay) +
        1 * 3600;
    return standard >= start && standard < end;
}

int64_t wall_seconds(const WallClock& c) {
    return days_from_civil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 +
           c.minute * 60 + c.second;
}

// The system's zone, by the system's own rules for each year (the C runtime would read it as
// well, but, under wine, would then read every TZ after it without daylight saving).
WallClock system_wall_clock(int64_t t) {
    FILETIME utc_file{};
    const uint64_t ticks = static_cast<uint64_t>(t * 10000000 + kEpochIn100Nanoseconds);
    utc_file.dwLowDateTime = static_cast<DWORD>(ticks);
    utc_file.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    SYSTEMTIME utc{}, local{};
    if (t < 0 || !FileTimeToSystemTime(&utc_file, &utc) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
        return utc_clock(t);
    WallClock c{local.wYear,
                local.wMonth,
                local.wDay,
                local.wHour,
                local.wMinute,
                local.wSecond,
                local.wDayOfWeek,
                0,
                0};
    c.offset = static_cast<long>(wall_seconds(c) - t);
    TIME_ZONE_INFORMATION zone{};
    if (GetTimeZoneInformationForYear(static_cast<USHORT>(c.year), nullptr, &zone))
        c.is_dst = c.offset != -(zone.Bias + zone.StandardBias) * 60;
    return c;
}

int64_t system_instant(const WallClock& c) {
    TIME_ZONE_INFORMATION zone{};
    long bias_minutes = 0;
    if (c.year > 1601 && c.year < 30000 &&
        GetTimeZoneInformationForYear(static_cast<USHORT>(c.year), nullptr, &zone)) {
        const bool daylight = c.is_dst > 0 && zone.DaylightDate.wMonth != 0;
        bias_minutes = zone.Bias + (daylight ? zone.DaylightBias : zone.StandardBias);
    }
    return wall_seconds(c) + int64_t{bias_minutes} * 60;
}

} // namespace

ZoneScope::ZoneScope(const std::string& zone) {
    had_ = scoped;
    old_ = scoped_zone;
    scoped = true;
    scoped_zone = zone;
}

ZoneScope::~ZoneScope() {
    scoped = had_;
    scoped_zone = old_;
}

WallClock wall_clock(int64_t t) {
    const std::string tz = zone_now();
    if (tz.empty())
        return system_wall_clock(t);
    const RuntimeZone zone = runtime_zone(tz);
    const bool daylight = zone.daylight && united_states_daylight(t + zone.offset);
    const long offset = zone.offset + (daylight ? 3600 : 0);
    WallClock c = utc_clock(t + offset);
    c.is_dst = daylight;
    c.offset = offset;
    return c;
}

// As mktime: the hint says which of the zone's two offsets the wall clock is read with; with
// none (negative), the offset the instant read with standard time has.
int64_t instant_of(const WallClock& c) {
    const std::string tz = zone_now();
    if (tz.empty())
        return system_instant(c);
    const RuntimeZone zone = runtime_zone(tz);
    const int64_t standard = wall_seconds(c) - zone.offset;
    if (c.is_dst > 0)
        return standard - 3600;
    if (c.is_dst == 0 || !zone.daylight)
        return standard;
    return united_states_daylight(standard + zone.offset) ? standard - 3600 : standard;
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

std::string known_zone_forms() {
    return "not the C runtime's form of TZ, a name of three letters, the hours west of UTC and "
           "a daylight-saving name perhaps (such as UTC0, EST5EDT or JST-9); leave TZ unset for "
           "the system's zone";
}

} // namespace os
