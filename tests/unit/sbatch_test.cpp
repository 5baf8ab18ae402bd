#include "backends/backend_slurm.h"
#include "jobs/supervisor.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

// A job's own sbatch options: its priority as a nice value, and its time limit as Slurm's
// --time in whole minutes, rounded up, covering every attempt with the grace of each end.
TEST(SbatchJobOptions, TimeLimitCoversEveryAttemptInWholeMinutes) {
    static_assert(kKillGraceSeconds == 5, "the figures below count a grace of 5 seconds");
    struct Case {
        int64_t timeout;
        int64_t retries;
        int64_t priority;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {0, 0, 0, {}},
        {0, 3, 0, {}},                             // retries alone ask Slurm for nothing
        {55, 0, 0, {"--time=1"}},                  // 60 seconds: one minute exactly
        {90, 0, 0, {"--time=2"}},                  // 95 seconds
        {900, 0, 0, {"--time=16"}},                // 15m and its grace
        {900, 2, 0, {"--time=46"}},                // three attempts of 15m
        {7200, 0, 7, {"--nice=-7", "--time=121"}}, // 2h, and a priority
    };
    for (const Case& c : cases) {
        Record job;
        job.timeout = c.timeout;
        job.retries = c.retries;
        job.priority = c.priority;
        EXPECT_EQ(sbatch_job_options(job), c.options) << c.timeout << " " << c.retries;
    }
}
