// A job record: one flat JSON object on one line, written and read only by the runner tools
// (the client never looks inside). Strings, integers and one array of strings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Record {
    std::string id;
    std::string repo;
    std::string agent;
    std::string args;
    std::string args_split; // the rule args is split by (args.h); none in older records
    std::string sched;
    std::vector<std::string> env;      // NAME=VALUE pairs for the agent, from -e
    std::vector<std::string> base_env; // the submitter's environment, the agent's base
    int64_t umask = 022;               // the submitter's umask, the agent's
    int64_t priority = 0;
    int64_t submitted = 0; // nanoseconds since the epoch: the queue's age order
    int64_t pid = 0;       // the job's supervisor, which leads the job's process group
    std::string boot;      // the system's boot id when the supervisor started
    int64_t pid_start = 0; // the supervisor's start, in clock ticks since boot
    int64_t started = 0;   // seconds since the epoch, 0 until started
    int64_t finished = 0;
    int64_t exit = -1;          // the agent's status once finished; 128 + n for signal n
    int64_t kill_requested = 0; // seconds since the epoch when a kill began, 0 if none
    std::string slurm_job;      // the Slurm job that runs it, with the Slurm backend
    // A schedule is kept as a record of the job it makes, with these besides (schedules.h).
    std::string schedule; // a job that a schedule made: the schedule's id
    std::string cron;     // a schedule: its five fields or @ word
    std::string zone;     // a schedule: the time zone they are read in (a TZ value)
    int64_t due = 0;      // a schedule: the last due time it fired for; a job: the one it made
    int64_t missed = 0;   // a schedule: due times that fired together with a later one
    // What the submitter named the job, for people to tell jobs apart; empty for none.
    std::string label;
    // Dependencies, time limit and retries (--after, --timeout, --retries); none in older
    // records, and written only where set.
    std::vector<std::string> after; // the jobs that must all end done before this one starts
    int64_t timeout = 0;            // seconds an attempt may run, 0 for no limit
    int64_t retries = 0;            // attempts after a failed one, at most
    int64_t attempts = 0;           // attempts started so far
    int64_t timed_out = 0;          // seconds since the epoch when its last attempt timed out

    bool operator==(const Record&) const = default;
};

// A new job with the settings of `job`, as submit --again queues it: what it runs and how
// (repository, agent, arguments and their rule, priority, -e pairs, the submitter's environment
// and umask) and the label, without its id, times, state or schedule. Every field that a
// submit sets belongs here.
Record job_settings(const Record& job);

// The record as it is stored.
std::string record_to_json(const Record& record);

// The record as a listing shows it: its state first, the -e pairs by name only and no base
// environment, since their values may be secrets.
std::string record_listing_json(const Record& record, const std::string& state);

// False when `text` is not a record this program wrote.
bool record_from_json(const std::string& text, Record* record);
