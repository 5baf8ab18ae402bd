#include "schedules/cron.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

namespace {

// "YYYY-MM-DD HH:MM[:SS]" in UTC, as seconds since the epoch.
int64_t utc(const char* text) {
    struct tm t {};
    int seconds = 0;
    const int n = std::sscanf(text, "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                              &t.tm_hour, &t.tm_min, &seconds);
    EXPECT_GE(n, 5) << text;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_sec = seconds;
    return timegm(&t);
}

std::string utc_text(int64_t instant) {
    if (instant < 0)
        return "never";
    const time_t t = static_cast<time_t>(instant);
    struct tm u {};
    gmtime_r(&t, &u);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &u);
    return text;
}

} // namespace

// Each case: the schedule, the zone its fields are read in, an instant, and the due time that
// follows it (all instants in UTC). Berlin leaves CET for CEST at 01:00 UTC on 29 March 2026
// (02:00-02:59 never shows) and comes back at 01:00 UTC on 25 October 2026 (02:00-02:59 shows
// twice); New York skips 02:00-02:59 at 07:00 UTC on 8 March 2026.
TEST(Cron, NextDueTime) {
    const struct {
        const char* schedule;
        const char* zone;
        const char* after;
        const char* next;
    } cases[] = {
        // Field forms.
        {"* * * * *", "UTC0", "2026-01-01 00:00:30", "2026-01-01 00:01"},
        {"* * * * *", "UTC0", "2026-01-01 00:00", "2026-01-01 00:01"}, // strictly after
        {"*/15 * * * *", "UTC0", "2026-01-01 00:00", "2026-01-01 00:15"},
        {"5,10-12 * * * *", "UTC0", "2026-01-01 00:10", "2026-01-01 00:11"},
        {"5,10-12 * * * *", "UTC0", "2026-01-01 00:12", "2026-01-01 01:05"},
        {"10-30/10 * * * *", "UTC0", "2026-01-01 00:20", "2026-01-01 00:30"},
        {"10-30/10 * * * *", "UTC0", "2026-01-01 00:30", "2026-01-01 01:10"},
        {"5/20 * * * *", "UTC0", "2026-01-01 00:25", "2026-01-01 00:45"},
        {"0 3 * * *", "UTC0", "2026-01-01 03:00", "2026-01-02 03:00"},
        {"0 */6 * * *", "UTC0", "2026-01-01 07:00", "2026-01-01 12:00"},
        // Names, either case; 7 and sun are Sunday.
        {"0 0 1 jul,JAN *", "UTC0", "2026-01-02 00:00", "2026-07-01 00:00"},
        {"0 0 * Feb-Mar *", "UTC0", "2026-01-15 00:00", "2026-02-01 00:00"},
        {"0 12 * * MON", "UTC0", "2026-01-01 00:00", "2026-01-05 12:00"},
        {"0 12 * * 7", "UTC0", "2026-01-01 00:00", "2026-01-04 12:00"},
        {"0 12 * * sun", "UTC0", "2026-01-01 00:00", "2026-01-04 12:00"},
        {"0 12 * * 5-7", "UTC0", "2026-01-01 00:00", "2026-01-02 12:00"},
        {"30 8 * * 1-5", "UTC0", "2026-01-02 09:00", "2026-01-05 08:30"},
        // Day of month and day of week: either when both are restricted, both otherwise.
        {"0 0 13 * 5", "UTC0", "2026-01-01 00:00", "2026-01-02 00:00"},
        {"0 0 13 * *", "UTC0", "2026-01-01 00:00", "2026-01-13 00:00"},
        {"0 0 * * 5", "UTC0", "2026-01-03 00:00", "2026-01-09 00:00"},
        {"0 0 */10 * 1", "UTC0", "2026-01-01 00:00", "2026-05-11 00:00"},
        // Month ends and 29 February.
        {"0 0 31 * *", "UTC0", "2026-01-31 00:00", "2026-03-31 00:00"},
        {"0 0 30 * *", "UTC0", "2026-01-30 00:00", "2026-03-30 00:00"},
        {"0 0 29 2 *", "UTC0", "2026-01-01 00:00", "2028-02-29 00:00"},
        {"0 0 29 2 *", "UTC0", "2096-03-01 00:00", "2104-02-29 00:00"}, // 2100 is no leap year
        {"59 23 31 12 *", "UTC0", "2026-12-31 23:58", "2026-12-31 23:59"},
        {"59 23 31 12 *", "UTC0", "2026-12-31 23:59", "2027-12-31 23:59"},
        // The @ words.
        {"@hourly", "UTC0", "2026-01-01 00:00", "2026-01-01 01:00"},
        {"@daily", "UTC0", "2026-01-01 00:00", "2026-01-02 00:00"},
        {"@weekly", "UTC0", "2026-01-01 00:00", "2026-01-04 00:00"},
        {"@monthly", "UTC0", "2026-01-01 00:00", "2026-02-01 00:00"},
        {"@yearly", "UTC0", "2026-01-01 00:00", "2027-01-01 00:00"},
        {"@ANNUALLY", "UTC0", "2026-01-01 00:00", "2027-01-01 00:00"},
        {"  0\t3 *  * *  ", "UTC0", "2026-01-01 00:00", "2026-01-01 03:00"},
        // A zone's wall clock.
        {"0 3 * * *", "Europe/Berlin", "2026-01-01 00:00", "2026-01-01 02:00"},
        {"0 3 * * *", "CET-1CEST,M3.5.0,M10.5.0/3", "2026-07-01 00:00", "2026-07-01 01:00"},
        // Spring: a due time in the skipped hour is due once, when the hour is skipped...
        {"30 2 * * *", "Europe/Berlin", "2026-03-29 00:00", "2026-03-29 01:00"},
        {"30 2 * * *", "Europe/Berlin", "2026-03-29 01:00", "2026-03-30 00:30"},
        {"30 2 * * *", "America/New_York", "2026-03-08 06:00", "2026-03-08 07:00"},
        // ... and every due time in it makes that one instant, the hour after it on time.
        {"0 3 * * *", "Europe/Berlin", "2026-03-29 00:00", "2026-03-29 01:00"},
        {"0,30 2 * * *", "Europe/Berlin", "2026-03-29 00:00", "2026-03-29 01:00"},
        {"0,30 2 * * *", "Europe/Berlin", "2026-03-29 01:00", "2026-03-30 00:00"},
        // A schedule with a wildcard in its minute or hour field runs by the new clock: the
        // skipped hour shows none of its minutes, and nothing is made up for them.
        {"*/15 * * * *", "Europe/Berlin", "2026-03-29 00:50", "2026-03-29 01:00"},
        {"*/15 * * * *", "Europe/Berlin", "2026-03-29 01:00", "2026-03-29 01:15"},
        {"30 * * * *", "America/New_York", "2026-03-08 06:30", "2026-03-08 07:30"},
        {"*/20 2 * * *", "America/New_York", "2026-03-07 07:40", "2026-03-09 06:00"},
        {"@hourly", "America/New_York", "2026-03-08 06:00", "2026-03-08 07:00"},
        // Autumn: a due time in the repeated hour is due once, at its first showing...
        {"30 2 * * *", "Europe/Berlin", "2026-10-25 00:00", "2026-10-25 00:30"},
        {"30 2 * * *", "Europe/Berlin", "2026-10-25 00:30", "2026-10-26 01:30"},
        {"0,30 1 * * *", "America/New_York", "2026-11-01 05:30", "2026-11-02 06:00"},
        // ... but by the clock, at each of its showings: New York's 01:00-01:45 twice.
        {"0 * * * *", "Europe/Berlin", "2026-10-25 00:00", "2026-10-25 01:00"},
        {"*/30 * * * *", "Europe/Berlin", "2026-10-25 00:40", "2026-10-25 01:00"},
        {"*/30 * * * *", "Europe/Berlin", "2026-10-25 01:10", "2026-10-25 01:30"},
        {"*/15 * * * *", "America/New_York", "2026-11-01 05:45", "2026-11-01 06:00"},
        {"*/15 * * * *", "America/New_York", "2026-11-01 06:45", "2026-11-01 07:00"},
        {"15 1 * * *", "America/New_York", "2026-11-01 05:15", "2026-11-02 06:15"},
        {"*/15 1 * * *", "America/New_York", "2026-11-01 05:45", "2026-11-01 06:00"},
    };
    for (const auto& c : cases) {
        CronSchedule schedule;
        std::string error;
        const bool parsed = parse_cron(c.schedule, &schedule, &error);
        ASSERT_TRUE(parsed) << c.schedule << ": " << error;
        EXPECT_EQ(utc_text(next_due(schedule, c.zone, utc(c.after))), utc_text(utc(c.next)))
            << '"' << c.schedule << "\" in " << c.zone << " after " << c.after;
    }
}

// A schedule run by the clock whose every minute a change skips, year after year, never shows:
// never due, and found so at once rather than by walking the clock's changes for ever.
TEST(Cron, MinutesThatNeverShowOnTheClockAreNeverDue) {
    CronSchedule schedule;
    std::string error;
    ASSERT_TRUE(parse_cron("* 0 1 3 *", &schedule, &error)) << error;
    // Summer time from 1 March at midnight, every year: 00:00-00:59 that day never shows.
    EXPECT_EQ(next_due(schedule, "EST5EDT,J60/0,J300/0", utc("2026-06-01 00:00")), -1);
    // Elsewhere the same schedule is due as ever.
    EXPECT_EQ(utc_text(next_due(schedule, "UTC", utc("2026-06-01 00:00"))),
              utc_text(utc("2027-03-01 00:00")));
}

// The due times between two instants fire as one, the latest, and are counted.
TEST(Cron, LatestDueTimeAndHowManyPassed) {
    const struct {
        const char* schedule;
        const char* zone;
        const char* after;
        const char* until;
        const char* latest; // null: none
        int64_t count;
    } cases[] = {
        {"0 * * * *", "UTC0", "2026-01-01 00:00", "2026-01-01 00:59", nullptr, 0},
        {"0 * * * *", "UTC0", "2026-01-01 00:00", "2026-01-01 01:00", "2026-01-01 01:00", 1},
        {"0 * * * *", "UTC0", "2026-01-01 00:00", "2026-01-02 01:30", "2026-01-02 01:00", 25},
        {"* * * * *", "UTC0", "2026-01-01 00:00:30", "2026-01-02 00:00:30", "2026-01-02 00:00",
         1440},
        {"0 3 * * *", "UTC0", "2026-01-01 03:00", "2026-01-04 02:59", "2026-01-03 03:00", 2},
        // Across Berlin's day of 23 hours and its day of 25, by the clock: every hour that
        // passes shows minute 0 once, the repeated one too.
        {"0 * * * *", "Europe/Berlin", "2026-03-28 23:00", "2026-03-29 23:00", "2026-03-29 23:00",
         24},
        {"0 * * * *", "Europe/Berlin", "2026-10-24 22:00", "2026-10-25 23:00", "2026-10-25 23:00",
         25},
        // At fixed times: the repeated 02:30 once, the skipped one once, at the change.
        {"30 2 * * *", "Europe/Berlin", "2026-10-24 00:00", "2026-10-26 00:00", "2026-10-25 00:30",
         2},
        {"30 2 * * *", "Europe/Berlin", "2026-03-28 00:00", "2026-03-30 00:00", "2026-03-29 01:00",
         2},
        // New York's */15 on the day clocks go back: 01:00-01:45 in both of their showings.
        {"*/15 * * * *", "America/New_York", "2026-11-01 05:00", "2026-11-01 07:00",
         "2026-11-01 07:00", 8},
    };
    for (const auto& c : cases) {
        CronSchedule schedule;
        std::string error;
        ASSERT_TRUE(parse_cron(c.schedule, &schedule, &error)) << error;
        int64_t count = -1;
        const int64_t latest = latest_due(schedule, c.zone, utc(c.after), utc(c.until), &count);
        EXPECT_EQ(latest, c.latest ? utc(c.latest) : 0) << c.schedule << " until " << c.until;
        EXPECT_EQ(count, c.count) << c.schedule << " until " << c.until;
    }
}

// Counting skips whole days and months where the clock runs evenly: it must agree with a walk
// from due time to due time, across daylight-saving changes (at 02:00, at midnight, by half an
// hour), a whole day skipped (Apia, December 2011), month ends and leap days, in odd zone texts
// too.
TEST(Cron, LatestDueTimeAgreesWithAWalkDueByDue) {
    const char* const schedules[] = {"* * * * *",       "*/7 2 * * *",  "30 0 * * *",
                                     "0 0 29 2 *",      "15 1-3 1 * 0", "59 23 31 * *",
                                     "0,30 * * 3,10 *", "0 0 1 1 *"};
    const char* const zones[] = {"Europe/Berlin",    ":Europe/Berlin",
                                 "America/Santiago", "Australia/Lord_Howe",
                                 "Pacific/Apia",     "/usr/share/zoneinfo/America/New_York"};
    const char* const starts[] = {"2024-02-27 13:17:09", "2026-03-27 00:00:00",
                                  "2026-10-23 23:59:59", "2026-03-31 23:59:00",
                                  "2025-12-31 22:30:00", "2011-12-29 09:30:00"};
    const int64_t spans[] = {59, 3600, 86400, 3 * 86400 + 7, 45 * 86400 + 1234};
    for (const char* text : schedules) {
        // Every minute is walked for a day at most: the walk is the slow part.
        const bool dense = std::string(text) == "* * * * *";
        CronSchedule schedule;
        std::string error;
        ASSERT_TRUE(parse_cron(text, &schedule, &error)) << error;
        for (const char* zone : zones) {
            // The process in the zone already, so that each step of the walk reads no zone file.
            setenv("TZ", zone, 1);
            tzset();
            for (const char* start : starts) {
                for (const int64_t span : spans) {
                    if (dense && span > 86400)
                        continue;
                    const int64_t after = utc(start);
                    const int64_t until = after + span;
                    int64_t walked = 0;
                    int64_t walked_latest = 0;
                    for (int64_t due = next_due(schedule, zone, after); due >= 0 && due <= until;
                         due = next_due(schedule, zone, due)) {
                        walked_latest = due;
                        ++walked;
                    }
                    int64_t count = -1;
                    const int64_t latest = latest_due(schedule, zone, after, until, &count);
                    EXPECT_EQ(utc_text(latest), utc_text(walked_latest))
                        << '"' << text << "\" in " << zone << " from " << start << " +" << span;
                    EXPECT_EQ(count, walked)
                        << '"' << text << "\" in " << zone << " from " << start << " +" << span;
                }
            }
        }
    }
    unsetenv("TZ");
    tzset();
}

// A year untouched, or a clock that jumped by centuries, is counted exactly.
TEST(Cron, LongGapsAreCountedExactly) {
    CronSchedule every_minute;
    CronSchedule hourly;
    std::string error;
    ASSERT_TRUE(parse_cron("* * * * *", &every_minute, &error));
    ASSERT_TRUE(parse_cron("@hourly", &hourly, &error));
    int64_t count = 0;
    EXPECT_EQ(
        latest_due(every_minute, "UTC0", utc("2026-01-01 00:00"), utc("2027-01-01 00:00"), &count),
        utc("2027-01-01 00:00"));
    EXPECT_EQ(count, 365 * 1440);
    // A zone the system does not know is read as UTC, at submit and at every tick alike.
    EXPECT_EQ(latest_due(every_minute, "Nowhere/Land", utc("2026-01-01 00:00"),
                         utc("2027-01-01 00:00"), &count),
              utc("2027-01-01 00:00"));
    EXPECT_EQ(count, 365 * 1440);
    // Hourly runs by the clock: each hour of the year shows minute 0 once, Berlin's repeated
    // 02:00 too, its skipped 02:00 never; one due time for each hour that passes.
    EXPECT_EQ(latest_due(hourly, "Europe/Berlin", utc("2025-12-31 23:00"), utc("2026-12-31 23:00"),
                         &count),
              utc("2026-12-31 23:00"));
    EXPECT_EQ(count, 365 * 24);
    // At a fixed time, the repeated 02:30 is due once and the skipped one at the change: one a
    // day.
    CronSchedule nightly;
    ASSERT_TRUE(parse_cron("30 2 * * *", &nightly, &error));
    EXPECT_EQ(latest_due(nightly, "Europe/Berlin", utc("2025-12-31 23:00"), utc("2026-12-31 23:00"),
                         &count),
              utc("2026-12-31 01:30"));
    EXPECT_EQ(count, 365);
    EXPECT_EQ(
        latest_due(every_minute, "UTC0", utc("2026-01-01 00:00"), utc("2226-01-01 00:00"), &count),
        utc("2226-01-01 00:00"));
    EXPECT_EQ(count, (200 * 365 + 48) * 1440); // 2100 and 2200 are no leap years
}

TEST(Cron, ZoneOfTheProcessIsLeftAsItWas) {
    setenv("TZ", "America/New_York", 1);
    tzset();
    CronSchedule schedule;
    std::string error;
    ASSERT_TRUE(parse_cron("0 3 * * *", &schedule, &error));
    EXPECT_EQ(utc_text(next_due(schedule, "Asia/Tokyo", utc("2026-01-01 00:00"))),
              "2026-01-01 18:00:00");
    EXPECT_STREQ(std::getenv("TZ"), "America/New_York");
    EXPECT_EQ(submitter_zone(), "America/New_York");
    setenv("TZ", "", 1);
    EXPECT_EQ(submitter_zone(), "UTC0");
    unsetenv("TZ");
    tzset();
}

// Each refusal names the field at fault (or says what a schedule is made of).
TEST(Cron, Refusals) {
    const struct {
        const char* schedule;
        const char* names;
    } cases[] = {
        {"", "five fields"},
        {"* * * *", "five fields"},
        {"* * * * * *", "five fields"},
        {"60 * * * *", "minute field \"60\""},
        {"-5 * * * *", "minute field"},
        {"99999 * * * *", "minute field"},
        {"a * * * *", "minute field"},
        {"1,,2 * * * *", "minute field"},
        {"1- * * * *", "minute field"},
        {"*/0 * * * *", "minute field"},
        {"*/ * * * *", "minute field"},
        {"5-1 * * * *", "minute field"},
        {"* 24 * * *", "hour field"},
        {"0 22-2 * * *", "hour field"}, // not read as wrapping midnight
        {"* * 0 * *", "day of month field"},
        {"* * 32 * *", "day of month field"},
        {"* * mon * *", "day of month field"},
        {"* * * 13 *", "month field"},
        {"* * * foo *", "month field"},
        {"* * * jan-feb/x *", "month field"},
        {"* * * * 8", "day of week field"},
        {"* * * * fri-mon", "day of week field"},
        {"* * * * funday", "day of week field"},
        {"0 0 30 2 *", "day of month field \"30\""},
        {"0 0 31 4,6,9,11 *", "can never fire"},
        {"0 0 30,31 feb *", "can never fire"},
        {"@reboot", "@reboot"},
        {"@daily 5", "five fields"},
    };
    for (const auto& c : cases) {
        CronSchedule schedule;
        std::string error;
        EXPECT_FALSE(parse_cron(c.schedule, &schedule, &error)) << '"' << c.schedule << '"';
        EXPECT_NE(error.find(c.names), std::string::npos)
            << '"' << c.schedule << "\" gave: " << error;
    }
    // Restricted weekdays make a 30 February schedule fire on its weekdays instead.
    CronSchedule schedule;
    std::string error;
    EXPECT_TRUE(parse_cron("0 0 30 2 1", &schedule, &error)) << error;
    EXPECT_TRUE(parse_cron("0 0 29 2 *", &schedule, &error)) << error;
    // An unknown word's refusal lists every word there is, each of them accepted.
    EXPECT_FALSE(parse_cron("@fortnightly", &schedule, &error));
    for (const char* word :
         {"@hourly", "@daily", "@midnight", "@weekly", "@monthly", "@yearly", "@annually"}) {
        const std::string listed = word;
        EXPECT_TRUE(error.find(listed + ",") != std::string::npos ||
                    error.find(listed + ")") != std::string::npos)
            << word << " missing from: " << error;
        std::string why;
        EXPECT_TRUE(parse_cron(word, &schedule, &why)) << word << ": " << why;
    }
}

// A TZ that the C library would take for UTC without a word is told from one it reads.
TEST(Cron, KnownZones) {
    for (const char* zone :
         {"", "UTC0", "Europe/Berlin", ":Europe/Berlin", "America/New_York",
          "/usr/share/zoneinfo/Asia/Tokyo", ":/usr/share/zoneinfo/UTC", "EST5EDT", "JST-9",
          "<+03>-3", "<-0330>3:30", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT4,J60/2,300/-1:30",
          "AAA+5:30:15BBB"}) {
        EXPECT_TRUE(zone_known(zone)) << zone;
    }
    for (const char* zone : {"Europe/Berln", ":Europe/Berln", ":XYZ5", "UT", "Europe",
                             "/etc/passwd", "/usr/share/zoneinfo", "XYZ", "XYZ5ABC,M3.2.0",
                             "CET-1CEST,M13.5.0,M10.5.0", "<AB>5", "UTC0x", "EST25"}) {
        EXPECT_FALSE(zone_known(zone)) << zone;
    }
}
