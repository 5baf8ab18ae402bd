// The Slurm backend (backend.h): each queued job becomes a batch job that runs the job's
// supervisor on a node, and Slurm is asked about the queued and running jobs once per settle.
#pragma once

#include "record.h"

#include <string>
#include <vector>

struct SlurmSettings {
    std::string partition;            // empty: the cluster's default partition
    std::vector<std::string> options; // more sbatch options, each one word
};

// The home's Slurm settings (backend.cpp reads them).
const SlurmSettings& slurm_settings();

// The runner program and the home by their absolute paths, which the nodes must share.
std::string runner_program();
std::string absolute_home();

// Hands every queued job that Slurm does not have yet, in queue order; one that Slurm does not
// take ends failed with sbatch's word in its log.
void slurm_hand_queued();

// Asks Slurm once about every queued and running job, and moves those it knows as ended, or no
// longer knows, to failed (killed, when a kill asked for it) with its word in their logs.
void slurm_check();

bool slurm_cancel_job(const Record& job, bool hard, std::string* why);
bool slurm_reorder(const Record& job, bool ahead, int64_t priority, std::string* why);
bool slurm_wait_gone(const Record& job);

// Submits the short job that `backend slurm` checks a node with.
std::string slurm_submit_check(const SlurmSettings& settings, const std::string& token,
                               std::string* why);
