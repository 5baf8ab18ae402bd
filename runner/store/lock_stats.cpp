#include "store/lock_stats.h"

#include "os/os.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace {

const char* holder = "runner";

const char* stats_file() {
    static const char* const file = os::variable("VQ_RUNNER_LOCK_STATS");
    return file && *file ? file : nullptr;
}

// The monotonic clock, in microseconds.
int64_t microseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The processor time this process has used, in microseconds.
int64_t cpu_microseconds() {
    return static_cast<int64_t>(std::clock()) * 1000000 / CLOCKS_PER_SEC;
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
    if (!os::append_to_path(stats_file(), std::string_view(line, static_cast<std::size_t>(n)))) {
        // A measurement lost: nothing depends on it.
    }
}

} // namespace

void lock_stats_holder(const char* who) {
    holder = who;
}

int64_t lock_stats_clock() {
    if (!stats_file())
        return 0;
    cpu_at_taking = cpu_microseconds();
    return microseconds();
}

void lock_stats_note(int64_t asked, int64_t taken) {
    if (!stats_file() || taken == 0)
        return;
    const int64_t released = microseconds();
    const int64_t cpu = cpu_microseconds() - cpu_at_taking;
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
