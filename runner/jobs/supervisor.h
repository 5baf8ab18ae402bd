// The supervisor of one job: a fork of the runner tool that launched it, in a session of its
// own, holding the job's log lock on `lock_fd` for its life and its log for appending on
// `log_fd`. It moves the queued job to running, runs its agent, ends whatever the agent left
// behind, and records the job's end; returns the status for its _exit.
//
// It is the subreaper of everything the job starts, so that no process of the job can leave its
// tree: when the agent ends, or a kill asks (SIGTERM to the supervisor), every process below it
// gets SIGTERM and, after the grace, SIGKILL, and the job is recorded as ended only once none is
// left.
#pragma once

#include "store/record.h"

#include <string>

// How long a job's processes get between SIGTERM and SIGKILL, when it is killed and when its
// agent has ended and left some behind.
constexpr int kKillGraceSeconds = 5;

// The state a finished job ends in.
const char* ended_state(const Record& job);

// The marker every process of job `id` carries in its environment: NAME=<id>@<store>.
std::string job_marker(const std::string& id);

// What a job's end sets going in the life of jobs above the supervisor, which gives it: a look
// at the running jobs before the store lock, the settling under it that claims the freed slot
// for the next job, and the launch of what was claimed once the lock is let go.
struct AfterEnd {
    void (*look)();
    void (*settle)();
    void (*launch)(bool last);
};

int supervise(const std::string& id, int log_fd, int lock_fd, const AfterEnd& after);
