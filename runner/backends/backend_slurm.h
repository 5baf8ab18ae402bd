// The Slurm backend (backend.h): each queued job becomes a batch job that runs the job's
// supervisor on a node, and Slurm is asked about the queued and running jobs once per settle.
#pragma once

#include "store/record.h"

#include <string>
#include <vector>

struct SlurmSettings {
    std::string partition;            // empty: the cluster's default partition
    std::vector<std::string> options; // more sbatch options, each one word
};

// Why the Slurm backend cannot be used on this system; empty where it can (Linux).
std::string slurm_refusal();

// The home's Slurm settings (backend.cpp reads them).
const SlurmSettings& slurm_settings();

// Why `option` is not taken for sbatch; empty when it is.
std::string sbatch_option_problem(const std::string& option);

// The sbatch options of one job, after the home's and the runner's own: its priority as a nice
// value, and its time limit as Slurm's --time. The supervisor on the node keeps each attempt's
// limit itself, as it does here; Slurm's, in whole minutes rounded up, covers every attempt
// (--retries) with the grace of each end, so that it never ends a job that keeps to its own.
std::vector<std::string> sbatch_job_options(const Record& job);

// The runner program and the home by their absolute paths, which the nodes must share.
std::string runner_program();
std::string absolute_home();

// Under the store lock: nothing, as Slurm is never asked while it is held.
void slurm_under_lock();

// Under the store lock, for a job this process has just queued: takes its hand-on, so that this
// process hands it itself and no other tool takes it meanwhile.
void slurm_reserve(const std::string& id);

// Once the store lock is let go: hands every queued job that Slurm does not have yet (a job
// that Slurm refuses ends failed with sbatch's word in its log; one that gets no answer stays
// queued for a later tool, which looks for it by name first), then, at most once a second for
// the whole home, asks Slurm about the queued and running jobs and moves those it knows as
// ended, or no longer knows, to failed (killed, when a kill asked for it) with its word in their
// logs. Only the taking in of the answers holds the store lock.
void slurm_outside_lock();

// The runner's job that this process supervises on a node.
void slurm_supervising(const std::string& id);
// Why Slurm ended the job that this supervisor runs in (Backend::end_reason).
std::string slurm_end_reason(bool signalled);

bool slurm_cancel_job(const Record& job, bool hard, std::string* why);
bool slurm_reorder(const Record& job, bool ahead, int64_t priority, std::string* why);
bool slurm_wait_gone(const Record& job);

// Submits the short job that `backend slurm` checks a node with.
std::string slurm_submit_check(const SlurmSettings& settings, const std::string& token,
                               std::string* why);
