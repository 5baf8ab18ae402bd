// Cron expressions: the five classic fields (minute, hour, day of month, month, day of week)
// with lists, ranges, steps, month and day names, or one of the @ words, and the next time one
// is due in a given time zone. Pure: nothing here touches the store.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

struct CronSchedule {
    std::bitset<60> minutes;
    std::bitset<24> hours;
    std::bitset<32> days;    // 1..31
    std::bitset<13> months;  // 1..12
    std::bitset<7> weekdays; // 0 = Sunday; 7 in the text means Sunday too
    // The classic rule: when both day fields are restricted (neither starts with '*'), a day
    // matches when either does; otherwise it must match both.
    bool days_star = true;
    bool weekdays_star = true;
    // Cron's rule for daylight-saving changes: a schedule with a wildcard in its minute or hour
    // field (one that starts with '*', @hourly too) runs by the clock as it shows; the others
    // are at fixed times.
    bool by_the_clock = false;
};

// Parses `text`. On failure returns false with `error` naming the field and what is wrong,
// also for a schedule that can never fire (`0 0 30 2 *`).
bool parse_cron(const std::string& text, CronSchedule* schedule, std::string* error);

// The first due time strictly after `after` (seconds since the epoch), reading the fields as
// the wall clock of time zone `zone` (a TZ value; empty for the system's local time). Across a
// daylight-saving change, cron's rule: a schedule at fixed times has a due time that the change
// skips due once, at the change, and one that the change repeats due once, at its first
// showing; a schedule by the clock (by_the_clock) is due whenever the clock shows one of its
// minutes, so not in a skipped hour and twice in a repeated one. -1 when none comes within
// centuries.
int64_t next_due(const CronSchedule& schedule, const std::string& zone, int64_t after);

// The latest due time after `after` and no later than `until`, or 0 when none, with `count` set
// to how many due times lie between them (those that fired late together, as one).
int64_t latest_due(const CronSchedule& schedule, const std::string& zone, int64_t after,
                   int64_t until, int64_t* count);

// The time zone a schedule submitted now is read in: TZ when set, otherwise the system's zone
// by name where it can be told (so that it stays the submitter's whoever fires it), otherwise
// empty (the system's local time when it fires).
std::string submitter_zone();

// Whether the C library reads `zone` (a TZ value) as a zone: a file of the zone database, by
// name (":" before it or not) or by absolute path, or a POSIX TZ rule (UTC0, EST5EDT,
// <+03>-3, CET-1CEST,M3.5.0,M10.5.0/3). Empty is the system's local time. What it does not read
// so it takes for UTC, silently.
bool zone_known(const std::string& zone);
