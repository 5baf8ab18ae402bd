// The job table as a person reads it: what velquint-runner-top prints without --output-json.
#pragma once

#include "store/record.h"

#include <cstdint>
#include <string>
#include <vector>

struct ListedJob {
    std::string state;
    Record record;
    bool unreadable = false; // its record cannot be read: only its id is known
};

// A head line with the limit and the count of each state, then one line a job: id, label (where
// any job shown has one, cut short when long), state, priority, exit, start, duration,
// repository, agent and arguments, in columns; the jobs as given, each state together, the
// queued ones in the order they will start. `now` is the time in seconds since the epoch that
// running jobs' durations count to. With `only_state`, the lines are that state's jobs alone;
// the head still counts them all.
std::string job_table(const std::vector<ListedJob>& jobs, int limit, const std::string& home,
                      int64_t now, const std::string& only_state = {});

// The pieces of a table: a text with its control characters shown as '?', a time in the local
// zone ("-" for none), and rows laid out in columns as wide as their widest entry.
std::string printable(const std::string& text);
std::size_t screen_width(const std::string& text); // columns on a terminal, of a printable text
std::string local_time(int64_t seconds);
std::string columns(const std::vector<std::vector<std::string>>& rows);
