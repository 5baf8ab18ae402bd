// Cron expressions of any text, and the next due time from any instant in zones with unusual
// clocks. A refused text says why. For one accepted: the next due time is after the instant and
// its wall clock matches the fields, or it is a clock change that skipped a matching minute; no
// matching minute lies between the instant and it where the clock runs evenly; and the latest
// due time in a span, with the count, is what stepping through the due times gives.
#include "schedules/cron.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <tuple>

namespace {

// Zone database names with clock changes of every kind (half-hour and two-hour changes, a
// skipped day, negative summer time, changes at midnight), POSIX rules, and the system's own
// zone.
const char* const kZones[] = {
    "UTC0",
    "America/New_York",
    "Europe/London",
    "Europe/Dublin",
    "Australia/Lord_Howe",
    "Pacific/Apia",
    "Pacific/Chatham",
    "America/Santiago",
    "America/Havana",
    "Asia/Kathmandu",
    "America/St_Johns",
    "Africa/Casablanca",
    "Antarctica/Troll",
    "Europe/Amsterdam",
    "Pacific/Kiritimati",
    "EST5EDT,M3.2.0,M11.1.0",
    "<+0530>-5:30",
    "XXX3YYY,J1/0,J365/25",
    "AAA-14",
    "",
};
constexpr int kZoneCount = sizeof kZones / sizeof kZones[0];

// 1970 to 2100. Instants before 1970 are outside the runner's clock: 0 and -1 stand for "none"
// in records and in the answers of next_due and latest_due.
constexpr int64_t kEarliest = 0;
constexpr int64_t kLatest = 4102444800;
constexpr int64_t kLongestSpan = 40 * 86400;
// Due times stepped through to check a span's count; a span with more is not checked.
constexpr int kMostSteps = 64;
// Minutes looked at one by one: before a due time, and across a skipped stretch (a day at most).
constexpr int kMostMinutes = 2 * 24 * 60;
// The clock is taken to run evenly where its offset is the same at each of these steps (no zone
// here changes twice within them).
constexpr int64_t kEvenClockSample = 30 * 60;

struct tm local(int64_t instant) {
    const time_t t = static_cast<time_t>(instant);
    struct tm out {};
    localtime_r(&t, &out);
    return out;
}

// A minute of the wall clock, stepped through by the calendar alone.
struct Minute {
    int year, month, day, hour, minute, weekday; // month 1..12, weekday 0 = Sunday

    auto operator<=>(const Minute& o) const {
        return std::tie(year, month, day, hour, minute) <=>
               std::tie(o.year, o.month, o.day, o.hour, o.minute);
    }
};

Minute minute_of(const struct tm& t) {
    return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_wday};
}

int month_days(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

Minute minute_after(Minute m) {
    if (++m.minute < 60)
        return m;
    m.minute = 0;
    if (++m.hour < 24)
        return m;
    m.hour = 0;
    m.weekday = (m.weekday + 1) % 7;
    if (++m.day <= month_days(m.year, m.month))
        return m;
    m.day = 1;
    if (++m.month <= 12)
        return m;
    m.month = 1;
    ++m.year;
    return m;
}

// Whether the schedule names the minute `m`, by the classic rule for the two day fields.
bool matches(const CronSchedule& s, const Minute& m) {
    const bool by_day = s.days[m.day];
    const bool by_weekday = s.weekdays[m.weekday];
    const bool day = s.days_star || s.weekdays_star ? by_day && by_weekday : by_day || by_weekday;
    return s.minutes[m.minute] && s.hours[m.hour] && s.months[m.month] && day;
}

void check_due(const CronSchedule& s, const std::string& zone, int64_t after) {
    const int64_t due = next_due(s, zone, after);
    // A schedule run by the clock whose every minute a change skips never shows: never due.
    if (due < 0 && s.by_the_clock)
        return;
    if (due <= after)
        std::abort(); // a parsed schedule is due within years, never before the instant
    const struct tm at_clock = local(due);
    const Minute at = minute_of(at_clock);
    if (!(matches(s, at) && at_clock.tm_sec == 0)) {
        // Due at a clock change: the clock jumped over a matching minute there.
        const struct tm just_before = local(due - 1);
        if (just_before.tm_gmtoff == at_clock.tm_gmtoff)
            std::abort();
        bool skipped = false;
        Minute m = minute_after(minute_of(just_before));
        for (int i = 0; i < kMostMinutes && !skipped && m < at; ++i, m = minute_after(m))
            skipped = matches(s, m);
        if (!skipped)
            std::abort();
    }
    // Where the clock ran evenly from the instant to the due time, no minute between matched.
    const struct tm from = local(after);
    bool even = due - after <= kMostMinutes * 60;
    for (int64_t t = after; even && t < due; t += kEvenClockSample)
        even = local(t).tm_gmtoff == at_clock.tm_gmtoff;
    if (even) {
        Minute m = minute_after(minute_of(from));
        for (int i = 0; i < kMostMinutes && m < at; ++i, m = minute_after(m)) {
            if (matches(s, m))
                std::abort();
        }
    }
}

void check_span(const CronSchedule& s, const std::string& zone, int64_t after, int64_t until) {
    int64_t stepped_latest = 0;
    int steps = 0;
    for (int64_t due = next_due(s, zone, after); due >= 0 && due <= until;
         due = next_due(s, zone, due)) {
        if (++steps > kMostSteps)
            return; // the clock readings of a long span would slow the search down
        stepped_latest = due;
    }
    int64_t count = 0;
    const int64_t latest = latest_due(s, zone, after, until, &count);
    if (count != steps || latest != stepped_latest)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string zone = kZones[in.ConsumeIntegralInRange(0, kZoneCount - 1)];
    const int64_t after = in.ConsumeIntegralInRange(kEarliest, kLatest);
    const int64_t span = in.ConsumeIntegralInRange<int64_t>(0, kLongestSpan);
    const std::string text = in.ConsumeRemainingBytesAsString();

    CronSchedule schedule;
    std::string error;
    if (!parse_cron(text, &schedule, &error)) {
        if (error.empty())
            std::abort();
        return 0;
    }
    // The process reads the same zone as the schedule, for the checks' own clock readings.
    if (zone.empty())
        unsetenv("TZ");
    else
        setenv("TZ", zone.c_str(), 1);
    tzset();
    check_due(schedule, zone, after);
    check_span(schedule, zone, after, after + span);
    return 0;
}
