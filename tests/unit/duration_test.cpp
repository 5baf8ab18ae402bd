/*
 * Checks parse_duration. It reads a plain count of seconds, or a count followed by s, m, h or d,
 * up to kMaxDurationSeconds. Any other text is refused, including values past that limit, and a
 * refusal leaves the output value as it was.
 */
#include "jobs/limits.h"

#include <gtest/gtest.h>
#include <initializer_list>
#include <string>

TEST(Duration, ReadsSecondsMinutesHoursAndDays) {
    const struct {
        const char* text;
        int64_t seconds;
    } cases[] = {
        {"0", 0},
        {"90", 90},
        {"90s", 90},
        {"15m", 900},
        {"2h", 7200},
        {"1d", 86400},
        {"007", 7},
        {"0h", 0},
        {"52704000m", kMaxDurationSeconds},
        {"3162240000", kMaxDurationSeconds}, // a hundred years of 366 days, the most taken
    };
    for (const auto& c : cases) {
        int64_t seconds = -1;
        EXPECT_TRUE(parse_duration(c.text, &seconds)) << c.text;
        EXPECT_EQ(seconds, c.seconds) << c.text;
    }
}

TEST(Duration, RefusesAnythingElseAndLeavesTheValue) {
    for (const std::string& text : std::initializer_list<std::string>{
             "", "s", "m", "-1", "+1", " 1", "1 ", "1.5h", "1x", "1sec", "1hm", "1H", "1S", "0x10",
             "3162240001", "52705000m", "99999999999999999999", "9223372036854775807",
             std::string("1\0", 2)}) {
        // Seeded with 42 so that a refusal which still wrote to the value is caught.
        int64_t seconds = 42;
        EXPECT_FALSE(parse_duration(text, &seconds)) << text;
        EXPECT_EQ(seconds, 42) << text;
    }
}
