// Slurm's ordinary commands, as the Slurm backend uses them. Each call starts one command
// directly (never through a shell), with an environment the runner chooses (the path, the home,
// the user and SLURM_CONF), and reads its answer; none of them is given anything of a job's
// environment, nor any other SLURM_* or SBATCH_* variable of the caller's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What Slurm says of one of its jobs.
struct SlurmJob {
    std::string state;  // PENDING, RUNNING, COMPLETING, COMPLETED, CANCELLED, NODE_FAIL, ...
    std::string reason; // squeue's reason, when it gives one
    int64_t exit = -1;  // the batch script's exit code, once sacct tells it
};

// Bounds the time this process spends on Slurm's commands from now on, all calls together;
// a call once it is spent fails at once. Without it, a process has a short budget of its own.
void slurm_set_budget(int seconds);
bool slurm_budget_spent();

// What became of a submit: Slurm took the job, refused it, or gave no answer that says (it
// could not be reached, or answered too late), when it may have taken it all the same.
enum class SlurmAnswer { kTaken, kRefused, kNoAnswer };

// Submits a batch job of `script` (given on sbatch's standard input) with `options`: Slurm's
// job id in `id`, or what sbatch said in `why`.
SlurmAnswer slurm_submit(const std::vector<std::string>& options, const std::string& script,
                         std::string* id, std::string* why);

// The ids of this user's Slurm jobs named `name` that squeue still shows, those that have not
// ended first. False when Slurm could not be asked.
bool slurm_find_by_name(const std::string& name, std::vector<std::string>* ids, std::string* why);

// What Slurm knows of the jobs `ids`: one squeue call for all of them, then one sacct -c call
// for those that squeue has forgotten. A job that neither knows is left out of `known`. False
// when Slurm could not be asked, and then nothing may be concluded from `known`.
bool slurm_ask(const std::vector<std::string>& ids, std::map<std::string, SlurmJob>* known,
               std::string* why);

// True when the state is one Slurm never leaves: the job and its processes are gone.
bool slurm_final(const std::string& state);

// scancel of one job: with `signal` empty Slurm cancels it (SIGTERM to its processes, SIGKILL
// after its KillWait); with a signal name it only sends that signal to them all.
bool slurm_cancel(const std::string& id, const std::string& signal, std::string* why);

// Moves a pending job ahead of the user's other pending jobs (scontrol top).
bool slurm_top(const std::string& id, std::string* why);

// Sets a job's nice value (scontrol update jobid=N nice=V).
bool slurm_nice(const std::string& id, int64_t nice, std::string* why);
