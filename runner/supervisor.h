// The supervisor of one job: a fork of the runner tool that dispatched it, in a session of its
// own, holding the job's log lock on descriptor 4 and its log for appending on descriptor 3. It
// moves the queued job to running, runs its agent and records its end; returns the status for
// its _exit.
#pragma once

#include <string>

int supervise(const std::string& id);
