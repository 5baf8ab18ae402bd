// The six runner tools. Each answers with one JSON line and returns its exit status: 0, 1 for
// an unknown or finished job or a store that cannot be used, 2 for bad arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using ToolArgs = std::vector<std::string>;

int submit(const ToolArgs& args);
int jump(const ToolArgs& args);
int kill_job(const ToolArgs& args);
int top(const ToolArgs& args);
int prune(const ToolArgs& args);

// velquint-runner wait [ID]... [--all] [--timeout DURATION] (wait.cpp): one line for each job
// as it ends; 0 when all ended done, 1 when any did not or is unknown, 2 for bad arguments, 3
// when the timeout ran out first.
int wait_jobs(const ToolArgs& args);

// The umask the runner was started with: a submitted job runs with it.
void set_submitter_umask(int64_t mask);
