// Who runs a home's jobs. The local backend (the default) starts each job's supervisor on this
// machine, at most the limit at once. The Slurm backend hands each job to sbatch as a batch job
// that runs the same supervisor on a node of the cluster, and the cluster decides when and where
// it starts. Either way the store, the records, the supervisor and every answer stay the same.
// The home keeps which backend it uses (the file "backend"); it changes only while no job is
// queued or running.
#pragma once

#include "store/record.h"

#include <string>
#include <vector>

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
};
// The home's backend, read once per process; the local one when the home keeps none.
const Backend& home_backend();

// The backend's settings as a top answer shows them: ,"backend":"local" and so on.
std::string backend_json();

// velquint-runner backend [local | slurm [--partition P] [SBATCH-OPTION]...]
int backend_tool(const std::vector<std::string>& args);

// velquint-runner --supervise ID, as a Slurm batch job runs it on a node.
int supervise_on_node(const std::string& id);

// velquint-runner --check-node TOKEN: the short job that shows a node reaches the home.
int check_node(const std::string& token);

// Whether this process is a job's supervisor on a node: it asks Slurm nothing and hands
// nothing on, and a SIGTERM it did not get from a kill is Slurm ending the job.
bool on_node();

// Why Slurm ended the job that this supervisor runs in, for its log; empty when Slurm is not
// ending it. `signalled`: the supervisor got a SIGTERM that no kill asked for.
std::string slurm_end_reason(bool signalled);
