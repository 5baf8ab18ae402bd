// The processes of a job, as /proc shows them. A job's processes are found two ways, neither of
// which an unrelated process can share: the descendants of its living supervisor, which is their
// subreaper so that orphans come back to it, and, once a supervisor is lost, the job's marker
// in the environment of the user's own processes. A process is signalled through a pidfd taken
// before it is checked, so that a number reused meanwhile is never signalled.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// The variable every process of a job inherits: VQ_RUNNER_JOB=<id>@<store>, where <store>
// names the runner home (its device and inode), since ids are unique within one store only.
constexpr const char* kJobMarker = "VQ_RUNNER_JOB";

// The system's boot id, and a process's start in clock ticks since boot (-1 when it is gone):
// together with the pid, who a process is.
std::string boot_id();
int64_t process_start(int64_t pid);

// The living processes below `root` (not `root` itself), leaving out other jobs' supervisors
// and everything below them. False when they cannot be looked at (no file handle left, say):
// a failure to look says nothing about what is left.
bool descendants(pid_t root, std::vector<pid_t>* found);

// Sends `signal` to each of `pids` that is still below `root`.
void signal_descendants(pid_t root, const std::vector<pid_t>& pids, int signal);

// The user's own living processes whose environment holds `marker` (a job's NAME=VALUE pair),
// supervisors left out. False when the process table cannot be read.
bool marked_processes(const std::string& marker, std::vector<pid_t>* found);

// True while the process `pid` that started at `start` lives: neither gone nor a zombie. One
// that has been sent SIGKILL lives on for a moment, its environment already unreadable.
bool process_living(pid_t pid, int64_t start);

// Sends `signal` to each of `pids` that still carries `marker`.
void signal_marked(const std::string& marker, const std::vector<pid_t>& pids, int signal);

// Sends `signal` to the process `pid` only while it is still the one that started at `start`
// in this boot; false when it is not (or is gone).
bool signal_process(pid_t pid, int64_t start, int signal);

// Marks this process as a supervisor, which other jobs' supervisors leave alone.
void mark_supervisor();
