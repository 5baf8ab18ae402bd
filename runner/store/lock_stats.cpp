#include "store/lock_stats.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

const char* holder = "runner";

const char* stats_file() {
    static const char* const file = std::getenv("VQ_RUNNER_LOCK_STATS");
    return file && *file ? file : nullptr;
}

int64_t microseconds(clockid_t clock = CLOCK_MONOTONIC) {
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The CPU time this process had used when the lock was taken: what the holding itself cost,
// apart from the time others took of the processor meanwhile.
int64_t cpu_at_taking = 0;

// Appends one line to the measurement file.
void note(const char* line, int n) {
    if (n <= 0 || n >= 128)
        return;
    // One write of a short line to a file opened for appending: lines of processes that hold
    // the lock one after another never mix.
    const int fd = open(stats_file(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (write(fd, line, static_cast<std::size_t>(n)) != n) {
        // A measurement lost: nothing depends on it.
    }
    close(fd);
}

} // namespace

void lock_stats_holder(const char* who) {
    holder = who;
}

int64_t lock_stats_clock() {
    if (!stats_file())
        return 0;
    cpu_at_taking = microseconds(CLOCK_PROCESS_CPUTIME_ID);
    return microseconds();
}

void lock_stats_note(int64_t asked, int64_t taken) {
    if (!stats_file() || taken == 0)
        return;
    const int64_t released = microseconds();
    const int64_t cpu = microseconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_at_taking;
    char line[128];
    const int n = std::snprintf(
        line, sizeof line, "%s %lld %lld %lld\n", holder, static_cast<long long>(taken - asked),
        static_cast<long long>(released - taken), static_cast<long long>(cpu));
    note(line, n);
}

void lock_stats_sync(const char* what, int64_t start) {
    if (!stats_file() || start == 0)
        return;
    char line[128];
    const int n = std::snprintf(line, sizeof line, "sync/%s/%s 0 %lld 0\n", holder, what,
                                static_cast<long long>(microseconds() - start));
    note(line, n);
}
