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

#include <string>

int supervise(const std::string& id, int log_fd, int lock_fd);
