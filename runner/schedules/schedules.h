// Schedules: recurring jobs. A submit with --sched makes a schedule instead of a job: a record
// of the job it makes (repository, agent, arguments, -e pairs, environment, umask, priority)
// with its cron expression, the submitter's time zone and the last due time it fired for, kept
// in <home>/schedules/<id>.json and written like job records (atomically, durably). One
// schedule per repository folder (absolute and normal), agent and schedule value: submitting
// the same again, from any folder and however the folder is spelt, replaces it.
//
// Due schedules fire whenever a runner tool settles the store, under the store lock: each
// makes one ordinary queued job, once per due time, decided from its recorded last due time,
// however many tools and ticks run at once. Due times missed while nothing ran fire once,
// together. `velquint-runner --tick`, which a registration runs every minute, settles the store
// and so fires what is due on time.
#pragma once

#include "store/record.h"

#include <cstdint>
#include <string>
#include <vector>

// Whether `id` names a schedule rather than a job.
bool is_schedule_id(const std::string& id);

// The submit of a schedule: `job` as a submit would queue it, `sched` holding the schedule
// text; `repo` and `agent` are the positional arguments as they were passed, which the text
// starts with. Answers and returns the tool's status.
int submit_schedule(Record job, const std::string& repo, const std::string& agent);

// Fires the schedules that are due: under the store lock, as part of settling the store.
void fire_due_schedules();

// The schedules as a JSON list for top (the -e pairs by name only, no environment), or as
// `register --dry-run` shows them (id, schedule and next due time) with `brief`.
std::string schedules_listing_json(bool brief);

// Every schedule of the home, and when one is due next after `now`: for top's table.
std::vector<Record> all_schedules();
int64_t next_due(const Record& schedule, int64_t now);

// kill and jump of a schedule id: removing the schedule (the jobs it made are left alone), and
// setting the priority of the jobs it will make (required: a schedule has no queue place).
int kill_schedule(const std::string& id);
int jump_schedule(const std::string& id, bool has_priority, int64_t priority);

// `velquint-runner --tick [--home HOME]` (`args` from --tick on): settles the store (of HOME,
// when given), which fires whatever is due. Quiet when all is well, since cron mails whatever a
// line prints; an error is one JSON line and status 1.
int tick(const std::vector<std::string>& args);
