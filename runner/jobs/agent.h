// What a job's agent is started with, made from its record: everything the start needs (the
// environment, the arguments, the job's PATH, its folder and umask) is made in the supervisor
// first, and the system's part (os::start_agent) only uses it.
#pragma once

#include "os/os.h"
#include "store/record.h"

#include <string>
#include <vector>

// The start of `job`'s agent: in the job's folder, with its environment and umask, its --args
// split by the rule the record was made by (and, for Windows, as the tail of its command line,
// as submitted); `marker` (NAME=VALUE) is added to its environment last. False, with `why`
// saying so, when the arguments do not split.
bool agent_start(const Record& job, const std::string& marker, os::AgentStart* start,
                 std::string* why);

// The environment the agent gets, in order: the submitter's, the -e pairs over it, then
// `marker`, each name once, where it first appeared, with the value given last.
std::vector<std::string> agent_environment(const Record& job, const std::string& marker);

// The last line of a failed job's log, saying how its agent ended: "velquint-runner: exited with
// status 3", or "velquint-runner: ended by signal 9 (SIGKILL)" when a signal ended it.
std::string agent_end_line(const os::AgentEnd& end);
