// The proleptic Gregorian calendar in plain arithmetic, with no time zone: what cron's walk and
// the Windows clock both count days with.
#pragma once

#include <cstdint>

// a / b rounded towards minus infinity.
int64_t floor_div(int64_t a, int64_t b);

// Days since 1970-01-01 of year `y`, month `m` (1..12), day `d`.
int64_t days_from_civil(int64_t y, int m, int d);

struct CivilDate {
    int year;
    int month; // 1..12
    int day;
};
// The date `days` after 1970-01-01: the inverse of days_from_civil.
CivilDate civil_from_days(int64_t days);
