// Starting a job's agent. Everything its process needs (the environment, the argument vector,
// the files to try along the job's PATH, its folder and umask) is made in the supervisor first;
// the agent's process is started by vfork and makes only system calls until its exec, so that
// the start copies nothing and allocates nothing.
#pragma once

#include "store/record.h"

#include <string>
#include <sys/types.h>
#include <vector>

// Starts the agent of `job` with standard output and error on `log_fd`, in the job's folder,
// with its environment and umask, every signal at its default and none blocked, and no other
// descriptor open; `marker` (NAME=VALUE) is added to its environment last. When the folder or
// the program cannot be used, the process ends with 127 and the log says why. Returns the
// agent's pid, or -1 when no process could be started.
pid_t start_agent(const Record& job, int log_fd, const std::string& marker);

// The environment the agent gets, in order: the submitter's, the -e pairs over it, then
// `marker`, each name once, where it first appeared, with the value given last.
std::vector<std::string> agent_environment(const Record& job, const std::string& marker);

// The last line of a failed job's log, saying how its agent ended: "velquint-runner: exited with
// status 3", or "velquint-runner: ended by signal 9 (SIGKILL)" when `signal` is not 0.
std::string agent_end_line(int code, int signal);
