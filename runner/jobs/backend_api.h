// Who runs the jobs, as the life of jobs sees it: the interface that the backends (backends/)
// implement, the local one and Slurm. The life of jobs calls them through it, and main says
// which one a home uses (use_backend), so that the backends are built on the life of jobs and
// never the other way round.
#pragma once

#include "store/record.h"

#include <string>

struct Backend {
    const char* name; // "local" or "slurm"
    // Whether the runner's own limit decides how many jobs run at once.
    bool limited;
    // Starts the queued jobs that are due, or hands them on. Called under the store lock.
    void (*start_queued)();
    // Looks at the queued and running jobs from outside the store, and ends those that their
    // runner lost. Called by settle, under the store lock.
    void (*check)();
    // Asks a running job to end, under the store lock (the local supervisor).
    bool (*cancel)(const Record& job, bool hard, std::string* why);
    // Moves a queued job ahead of the others (`ahead`) or to `priority`, where the jobs queue.
    // Called once the store lock is let go.
    bool (*reorder)(const Record& job, bool ahead, int64_t priority, std::string* why);
    // Waits until whatever ran a killed job reports it gone; false when it did not in time.
    bool (*wait_gone)(const Record& job);
    // Ends a killed job where the backend runs it (again with `hard` once the grace is over),
    // once the store lock is let go: a command that can hang is never run under it.
    bool (*cancel_outside)(const Record& job, bool hard, std::string* why);
    // Under the store lock: the job that this process has just queued is its own to hand on.
    void (*reserve)(const std::string& id);
    // Once the store lock is let go: whatever the backend asks or tells outside the store.
    void (*outside_lock)();
    // Why the backend ended the job that this supervisor runs, for its log; empty when it is not
    // ending it. `signalled`: the supervisor was asked to end by nobody's kill.
    std::string (*end_reason)(bool signalled);
};

// Says where the home's backend comes from: read once per process, when first asked.
void use_backend(const Backend& (*home_backend)());
// The home's backend.
const Backend& backend();

// Whether this process is a job's supervisor on a node of a cluster: it asks the cluster nothing
// and hands nothing on, and it fires no schedules.
bool on_node();
void set_on_node();
