#include "schedules/cron.h"

#include "calendar.h"

#include "os/os.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace {

constexpr int kFieldCount = 5;
// A search for a due time gives up after this many years: a parsed schedule is due within
// eight (29 February of a year whose weekday fits), so this only ends a search that cannot end.
constexpr int kSearchYears = 400;
// Wider than the largest distance between UTC and any zone's wall clock.
constexpr int64_t kWidestOffsetSeconds = 26 * 3600;
constexpr std::size_t kMaxNumberDigits = 4;
constexpr int64_t kSecondsPerDay = 86400;

const char* const kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

struct Field {
    const char* name;
    int low;
    int high;
    const char* const* names; // the names of low, low + 1, ..., or null
    int name_count;
};

const Field kFields[kFieldCount] = {
    {"minute", 0, 59, nullptr, 0},
    {"hour", 0, 23, nullptr, 0},
    {"day of month", 1, 31, nullptr, 0},
    {"month", 1, 12, kMonthNames, 12},
    // 7 is Sunday as well as 0, as every cron takes it.
    {"day of week", 0, 7, kDayNames, 7},
};

struct Macro {
    const char* word;
    const char* fields;
};

const Macro kMacros[] = {
    {"@hourly", "0 * * * *"},   {"@daily", "0 0 * * *"},   {"@midnight", "0 0 * * *"},
    {"@weekly", "0 0 * * 0"},   {"@monthly", "0 0 1 * *"}, {"@yearly", "0 0 1 1 *"},
    {"@annually", "0 0 1 1 *"},
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// `text` between double quotes, as an error names what it could not read. Built by appending:
// GCC 12 warns wrongly of a literal put in front of a string at -O3.
std::string in_quotes(std::string_view text) {
    std::string out = "\"";
    out += text;
    out += '"';
    return out;
}

// One value of a field: a number or, where the field has them, a name.
std::optional<int> read_value(const Field& field, std::string_view text, std::string* error) {
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
        int value = 0;
        for (char c : text) {
            if (!std::isdigit(static_cast<unsigned char>(c)) || text.size() > kMaxNumberDigits) {
                *error = in_quotes(text) + " is not a number";
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        if (value < field.low || value > field.high) {
            *error = std::string(text) + " is out of range " + std::to_string(field.low) + "-" +
                     std::to_string(field.high);
            return std::nullopt;
        }
        return value;
    }
    const std::string name = lower(text);
    for (int i = 0; i < field.name_count; ++i) {
        if (name == field.names[i])
            return field.low + i;
    }
    if (text.empty())
        *error = "a value is missing";
    else if (field.names)
        *error = in_quotes(text) + " is neither a number nor a " + field.name + " name";
    else
        *error = in_quotes(text) + " is not a number";
    return std::nullopt;
}

// One item of a list: `*`, a value or a range `a-b`, each with an optional step `/n`; `a/n`
// runs from a to the field's end. Sets the values it selects in `bits`.
bool read_item(const Field& field, std::string_view item, std::vector<bool>& bits,
               std::string* error) {
    int step = 1;
    const auto slash = item.find('/');
    std::string_view range = item.substr(0, slash);
    if (slash != std::string_view::npos) {
        const std::string_view step_text = item.substr(slash + 1);
        bool digits = !step_text.empty() && step_text.size() <= kMaxNumberDigits;
        for (char c : step_text)
            digits = digits && std::isdigit(static_cast<unsigned char>(c));
        step = digits ? std::atoi(std::string(step_text).c_str()) : 0;
        if (step < 1) {
            *error = "step \"" + std::string(step_text) + "\" is not a number from 1 up";
            return false;
        }
    }
    int first = field.low;
    int last = field.high;
    if (range != "*") {
        const auto dash = range.find('-');
        const auto from = read_value(field, range.substr(0, dash), error);
        if (!from)
            return false;
        first = *from;
        last = slash == std::string_view::npos ? first : field.high;
        if (dash != std::string_view::npos) {
            const auto to = read_value(field, range.substr(dash + 1), error);
            if (!to)
                return false;
            last = *to;
            if (last < first) {
                *error = "range " + std::string(range) + " runs backwards";
                return false;
            }
        }
    }
    for (int v = first; v <= last; v += step)
        bits[v - field.low] = true;
    return true;
}

// A whole field: a comma-separated list of items.
bool read_field(const Field& field, std::string_view text, std::vector<bool>& bits,
                std::string* error) {
    bits.assign(field.high - field.low + 1, false);
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        const std::string_view item = text.substr(start, comma - start);
        if (item.empty()) {
            *error = "a list item is empty";
            return false;
        }
        if (!read_item(field, item, bits, error))
            return false;
        if (comma == std::string_view::npos)
            return true;
        start = comma + 1;
    }
}

std::vector<std::string_view> split_blanks(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        std::size_t end = i;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t')
            ++end;
        if (end > i)
            words.push_back(text.substr(i, end - i));
        i = end;
    }
    return words;
}

bool leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

int weekday(int year, int month, int day) {
    const int64_t days = days_from_civil(year, month, day);
    return static_cast<int>(((days % 7) + 7 + 4) % 7); // 1970-01-01 was a Thursday
}

// A minute of the wall clock, in the calendar only: it may fall in no instant (skipped by a
// daylight-saving change) or in two (repeated by one).
struct Civil {
    int year;
    int month; // 1..12
    int day;
    int hour;
    int minute;

    auto operator<=>(const Civil&) const = default;
};

void next_minute(Civil& c) {
    if (++c.minute < 60)
        return;
    c.minute = 0;
    if (++c.hour < 24)
        return;
    c.hour = 0;
    if (++c.day <= days_in_month(c.year, c.month))
        return;
    c.day = 1;
    if (++c.month <= 12)
        return;
    c.month = 1;
    ++c.year;
}

bool day_matches(const CronSchedule& s, const Civil& c) {
    const bool by_day = s.days[c.day];
    const bool by_weekday = s.weekdays[weekday(c.year, c.month, c.day)];
    if (s.days_star || s.weekdays_star)
        return by_day && by_weekday;
    return by_day || by_weekday;
}

// The first wall-clock minute from `c` on that the schedule names, or nothing within the
// search's years. Skips whole months, days and hours that cannot match.
std::optional<Civil> next_match(const CronSchedule& s, Civil c) {
    const int last_year = c.year + kSearchYears;
    while (c.year <= last_year) {
        if (!s.months[c.month]) {
            c = {c.month == 12 ? c.year + 1 : c.year, c.month == 12 ? 1 : c.month + 1, 1, 0, 0};
        } else if (!day_matches(s, c)) {
            c.hour = 23;
            c.minute = 59;
            next_minute(c);
        } else if (!s.hours[c.hour]) {
            c.minute = 59;
            next_minute(c);
        } else if (!s.minutes[c.minute]) {
            next_minute(c);
        } else {
            return c;
        }
    }
    return std::nullopt;
}

Civil wall_clock(int64_t instant) {
    const os::WallClock c = os::wall_clock(instant);
    return {c.year, c.month, c.day, c.hour, c.minute};
}

// mktime's reading of `c` with the daylight-saving flag given.
int64_t make_time(const Civil& c, int is_dst) {
    return os::instant_of({c.year, c.month, c.day, c.hour, c.minute, 0, 0, is_dst, 0});
}

// The instant the wall clock first reads `c`; for a minute that a change skips, the instant of
// the change (the first at which the clock reads later than `c`).
int64_t instant_of(const Civil& c) {
    const int64_t readings[] = {make_time(c, 1), make_time(c, 0)};
    int64_t found = -1;
    for (int64_t at : readings) {
        if (wall_clock(at) == c && (found == -1 || at < found))
            found = at;
    }
    if (found != -1)
        return found;
    // Skipped: the clock jumps from before `c` to after it somewhere between the two readings
    // (or, for a zone whose change mktime does not flag, within a day of the UTC reading).
    int64_t low = std::min(readings[0], readings[1]);
    int64_t high = std::max(readings[0], readings[1]);
    if (!(wall_clock(low) < c) || !(c < wall_clock(high))) {
        const int64_t utc =
            days_from_civil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60;
        low = utc - kWidestOffsetSeconds;
        high = utc + kWidestOffsetSeconds;
    }
    while (high - low > 1) {
        const int64_t middle = low + (high - low) / 2;
        (c < wall_clock(middle) ? high : low) = middle;
    }
    return high;
}

// A month-and-day pair exists for the day field, when the day fields must both match.
bool can_fire(const CronSchedule& s) {
    if (!s.days_star && !s.weekdays_star)
        return true; // either day field suffices, and every month has every weekday
    for (int month = 1; month <= 12; ++month) {
        for (int day = 1; day <= days_in_month(2000, month); ++day) { // 2000 has 29 February
            if (s.months[month] && s.days[day])
                return true;
        }
    }
    return false;
}

} // namespace

bool parse_cron(const std::string& text, CronSchedule* schedule, std::string* error) {
    std::vector<std::string_view> words = split_blanks(text);
    if (words.size() == 1 && words[0][0] == '@') {
        const std::string word = lower(words[0]);
        for (const Macro& macro : kMacros) {
            if (word == macro.word)
                return parse_cron(macro.fields, schedule, error);
        }
        *error = "unknown schedule word " + std::string(words[0]) +
                 " (known: @hourly, @daily, @midnight, @weekly, @monthly, @yearly, @annually)";
        return false;
    }
    if (words.size() != kFieldCount) {
        *error = "a schedule is five fields (minute hour day-of-month month day-of-week) or an "
                 "@ word, not " +
                 std::to_string(words.size()) + " field" + (words.size() == 1 ? "" : "s");
        return false;
    }
    CronSchedule s;
    std::vector<bool> bits[kFieldCount];
    for (int f = 0; f < kFieldCount; ++f) {
        std::string why;
        if (!read_field(kFields[f], words[f], bits[f], &why)) {
            *error =
                std::string(kFields[f].name) + " field \"" + std::string(words[f]) + "\": " + why;
            return false;
        }
    }
    for (int v = 0; v < 60; ++v)
        s.minutes[v] = bits[0][v];
    for (int v = 0; v < 24; ++v)
        s.hours[v] = bits[1][v];
    for (int v = 1; v <= 31; ++v)
        s.days[v] = bits[2][v - 1];
    for (int v = 1; v <= 12; ++v)
        s.months[v] = bits[3][v - 1];
    for (int v = 0; v <= 7; ++v)
        s.weekdays[v % 7] = s.weekdays[v % 7] || bits[4][v];
    s.by_the_clock = words[0][0] == '*' || words[1][0] == '*';
    s.days_star = words[2][0] == '*';
    s.weekdays_star = words[4][0] == '*';
    if (!can_fire(s)) {
        *error = std::string("day of month field \"") + std::string(words[2]) +
                 "\": no such day in the months of \"" + std::string(words[3]) +
                 "\", so the schedule can never fire";
        return false;
    }
    *schedule = s;
    return true;
}

namespace {

// 400 years of the calendar and a day more for the zone's offset: the calendar repeats after them.
constexpr int64_t kCalendarCycleSeconds = (146097 + 1) * int64_t{86400};

long utc_offset(int64_t instant) {
    return os::wall_clock(instant).offset;
}

// The calendar minute that `seconds` since the epoch fall in, read without any zone.
Civil civil_minute(int64_t seconds) {
    const int64_t minutes = floor_div(seconds, 60);
    const int64_t days = floor_div(minutes, 24 * 60);
    const int64_t in_day = minutes - days * 24 * 60;
    const CivilDate date = civil_from_days(days);
    return {date.year, date.month, date.day, static_cast<int>(in_day / 60),
            static_cast<int>(in_day % 60)};
}

int64_t seconds_of(const Civil& c) {
    return days_from_civil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 + c.minute * 60;
}

// The first instant in (from, until] at which the zone's offset from UTC is no longer `offset`
// (which it is at `from`), or -1. Looked at a day at a time, so that two changes between the
// two instants are never missed for cancelling out.
int64_t next_change(int64_t from, int64_t until, long offset) {
    for (int64_t low = from; low < until;) {
        int64_t high = std::min(until, low + kSecondsPerDay);
        if (utc_offset(high) == offset) {
            low = high;
            continue;
        }
        while (high - low > 1) {
            const int64_t middle = low + (high - low) / 2;
            (utc_offset(middle) != offset ? high : low) = middle;
        }
        return high;
    }
    return -1;
}

// next_due, in the zone already set, of a schedule with a wildcard in its minute or hour field:
// the first instant after `after` at which the wall clock shows a minute the schedule names, as
// it shows then. A minute that a daylight-saving change skips never shows; one that it repeats
// shows twice.
int64_t next_due_by_the_clock(const CronSchedule& schedule, int64_t after) {
    const int64_t first = after + 1;
    for (;;) {
        const int64_t from = after + 1;
        // Until the next change, the wall clock is the instant plus this offset.
        const long offset = utc_offset(from);
        const std::optional<Civil> match =
            next_match(schedule, civil_minute(from + offset + 59)); // the first whole minute
        if (!match)
            return -1;
        const int64_t at = seconds_of(*match) - offset;
        // The calendar repeats every 400 years: a schedule whose minutes do not show on the
        // clock within them (each skipped by a change) never shows, and is never due.
        if (at - first > kCalendarCycleSeconds)
            return -1;
        const int64_t change = next_change(from, at, offset);
        if (change < 0)
            return at;
        after = change - 1; // read on from the change by the new offset
    }
}

// next_due, in the zone already set, of a schedule at fixed times.
int64_t next_due_at_fixed_times(const CronSchedule& schedule, int64_t after) {
    Civil from = wall_clock(after);
    next_minute(from);
    // A match whose instant is not after `after` lies in a repeated hour that has already been
    // passed once: look on from the minute after it.
    for (;;) {
        const std::optional<Civil> match = next_match(schedule, from);
        if (!match)
            return -1;
        const int64_t at = instant_of(*match);
        if (at > after)
            return at;
        from = *match;
        next_minute(from);
    }
}

Civil midnight(Civil c) {
    c.hour = 0;
    c.minute = 0;
    return c;
}

Civil next_day(Civil c) {
    c.hour = 23;
    c.minute = 59;
    next_minute(c);
    return c;
}

Civil next_month(const Civil& c) {
    return {c.month == 12 ? c.year + 1 : c.year, c.month == 12 ? 1 : c.month + 1, 1, 0, 0};
}

int64_t date_number(const Civil& c) {
    return days_from_civil(c.year, c.month, c.day);
}

// next_due in the zone that is already set, by cron's rule for daylight-saving changes.
int64_t next_due_here(const CronSchedule& schedule, int64_t after) {
    return schedule.by_the_clock ? next_due_by_the_clock(schedule, after)
                                 : next_due_at_fixed_times(schedule, after);
}

int last_set(const auto& bits) {
    for (int i = static_cast<int>(bits.size()) - 1; i >= 0; --i) {
        if (bits[static_cast<std::size_t>(i)])
            return i;
    }
    return -1;
}

// Counts the due times of `days` whole days from `first`, whose midnight is the instant
// `start`, when the wall clock runs evenly through them all: each matching day has one due
// time per matching hour and minute, at its plain offset from `start`.
void count_whole_days(const CronSchedule& s, Civil first, int64_t days, int64_t start,
                      int64_t* latest, int64_t* count) {
    const int64_t per_day = static_cast<int64_t>(s.hours.count() * s.minutes.count());
    const int64_t last_in_day = last_set(s.hours) * 3600 + last_set(s.minutes) * 60;
    for (int64_t d = 0; d < days; ++d, first = next_day(first)) {
        if (!s.months[first.month] || !day_matches(s, first))
            continue;
        *count += per_day;
        *latest = start + d * kSecondsPerDay + last_in_day;
    }
}

} // namespace

int64_t next_due(const CronSchedule& schedule, const std::string& zone, int64_t after) {
    os::ZoneScope scope(zone);
    return next_due_here(schedule, after);
}

int64_t latest_due(const CronSchedule& schedule, const std::string& zone, int64_t after,
                   int64_t until, int64_t* count) {
    os::ZoneScope scope(zone);
    int64_t latest = 0;
    *count = 0;
    // Due times up to `from` are counted. Whole months or days that no daylight-saving change
    // falls in are counted from the fields alone, so that a store left alone for a year costs
    // a few thousand clock readings, not one per due time; the rest is walked due by due.
    for (int64_t from = after; from < until;) {
        const int64_t start = from + 1;
        const Civil day = midnight(wall_clock(start));
        // Counted only from a midnight that the minute before leads to: minutes a change
        // skipped just before it (a whole day, in one zone's history) are due at `start`.
        Civil before = wall_clock(start - 60);
        next_minute(before);
        if (instant_of(day) == start && before == day) {
            const Civil ends[] = {day.day == 1 ? next_month(day) : next_day(day), next_day(day)};
            bool counted = false;
            for (const Civil& end : ends) {
                const int64_t end_at = instant_of(end);
                const int64_t days = date_number(end) - date_number(day);
                if (end_at - 1 <= until && end_at - start == days * kSecondsPerDay &&
                    utc_offset(start) == utc_offset(end_at - 1)) {
                    count_whole_days(schedule, day, days, start, &latest, count);
                    from = end_at - 1;
                    counted = true;
                    break;
                }
            }
            if (counted)
                continue;
        }
        const int64_t next_midnight = instant_of(next_day(day));
        const int64_t end = next_midnight > start ? std::min(next_midnight - 1, until) : until;
        for (int64_t due = next_due_here(schedule, from); due >= 0 && due <= end;
             due = next_due_here(schedule, due)) {
            latest = due;
            ++*count;
        }
        from = end;
    }
    return latest;
}

std::string submitter_zone() {
    return os::submitter_zone();
}

bool zone_known(const std::string& zone) {
    return os::zone_known(zone);
}
