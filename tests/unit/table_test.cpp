#include "tools/table.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>

// A job's duration in the table, whatever times its record holds: a clock stepped back, or a
// damaged record's times at the ends of the range, show as no time at all, never a wrapped one.
TEST(Table, DurationOfAnyTimes) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const struct {
        int64_t started;
        int64_t finished;
        const char* shown;
    } cases[] = {
        {100, 145, "45s"},
        {100, 50, "0s"},
        {kMax - 807, -kMax + 807, "0s"},
        {kMax, std::numeric_limits<int64_t>::min(), "0s"},
        // Never started: no duration, however far apart the times.
        {-kMax + 807, kMax - 807, "-"},
    };
    for (const auto& c : cases) {
        ListedJob job{"done", {}, false};
        job.record.started = c.started;
        job.record.finished = c.finished;
        job.record.exit = 0;
        const std::string table = job_table({job}, 4, "/h", 0);
        EXPECT_NE(table.find(std::string("  ") + c.shown + "  "), std::string::npos)
            << c.started << " to " << c.finished << ":\n"
            << table;
    }
}
