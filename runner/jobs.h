// The life of jobs in the store: starting queued jobs under supervisors, telling whether a
// supervisor still lives, ending a job's processes, and bringing the store back to a consistent
// state whatever instant a runner process died at. Each runs under the store lock.
#pragma once

#include "record.h"

#include <string>

// How long a killed job's processes get between SIGTERM and SIGKILL.
constexpr int kKillGraceSeconds = 5;

// The most jobs that run at once: VQ_RUNNER_MAX_JOBS, or 4.
int max_running();

// Repairs what an interrupted runner process left, then starts queued jobs while fewer than the
// limit run. Every runner tool calls it, so that any of them brings the store back.
void settle();

// Starts queued jobs while fewer than the limit run: what a change of the store calls once it
// is made.
void start_queued();

// The state a finished job ends in.
const char* ended_state(const Record& job);

// True when no process of the job's process group is left. Reaps children of our own first, so
// that a supervisor this process started is not kept as a zombie.
bool group_gone(const Record& job);

// Waits up to `milliseconds` for group_gone; false when the time ran out first.
bool wait_group_gone(const Record& job, int milliseconds);

// Sends `signal` to the job's process group, unless the group of that number is no longer the
// job's (its supervisor's pid reused, or the system restarted since).
void signal_group(const Record& job, int signal);

// Who this process is, for a record: the boot id and its start in ticks since boot.
std::string boot_id();
int64_t process_start(int64_t pid);
