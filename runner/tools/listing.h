// The top tool's listing of every job, streamed: the answer is one JSON line however many jobs
// the store holds, written in pieces, and made in memory that does not grow with the jobs.
#pragma once

#include <string>

// Writes the answer line of top: the home, the limit, the count of each state, then every job
// by state and id, then `more` (further members, each with its comma before it), as one JSON
// object. Runs under the store lock, so that the store does not change while it is walked.
// A `max_running` of 0 is shown as null: the runner's limit does not apply (a cluster decides).
// With `only_state`, the jobs listed are that state's alone; the counts stay those of all.
void print_listing(const std::string& home, int max_running, const std::string& more,
                   const std::string& only_state = {});
