// The life of jobs in the store: starting queued jobs under supervisors, telling whether a
// supervisor still lives, ending what a lost supervisor left, and bringing the store back to a
// consistent state whatever instant a runner process died at. Each runs under the store lock.
#pragma once

#include "jobs/supervisor.h"
#include "store/record.h"
#include "store/store.h"

#include <string>
#include <vector>

// The most jobs that run at once. A limit given in VQ_RUNNER_MAX_JOBS is kept in the home and
// holds until another is given; 4 until one is.
int max_running();

// Whether this tool was given a limit, which its settling keeps in the home.
bool limit_given();

// Looks, before taking the store lock, at which running jobs' supervisors are not alive, so
// that the next settle looks under the lock at those alone: a supervisor that dies meanwhile is
// found by the next holder. For the holdings that matter most to many submitters at once.
void look_at_running();

// Repairs what an interrupted runner process left, then starts queued jobs while fewer than the
// limit run. Every runner tool calls it, so that any of them brings the store back. The queued
// records are looked at only when the last holding of the lock did not end cleanly (store.h),
// or with `whole`: for the tools that read every record anyway.
void settle(bool whole = false);

// What settling fires besides: the due schedules, given once by main, since schedules are built
// on the life of jobs and not the other way round.
void fire_when_settling(void (*fire_due_schedules)());

// Starts queued jobs while fewer than the limit run: what a change of the store calls once it
// is made.
void start_queued();

// Whether a new job would start at once, as far as can be told without the store lock: what a
// submit writes its record as before it takes the lock (claimed, or queued), to be named under
// it (queue_job).
bool may_start_at_once();

// Queues a new job, its log beside it, and starts queued jobs; `prepared` is the record as the
// submit wrote it before the lock (store.h), claimed in it as `claimed` says. A job that starts
// at once is claimed in its record only where it was prepared so; else the queue claims it in
// the lock file, which costs its supervisor a sync of its move to running but writes nothing
// again under the lock. False when its record could not be written.
bool queue_job(Record job, PreparedRecord* prepared = nullptr, bool claimed = true);

// The local backend's part of it: supervisors launched here while fewer than the limit run.
// A queued job that waits for others (--after) holds no slot: it is passed over until they have
// all ended done, and ended failed, its log saying which, once one of them ended otherwise or is
// no longer in the store. The queue is read only while a slot is free.
void start_local_queue();

// Ends the queued jobs that wait for a job that will never end done, also while every slot is
// taken: for a change that may decide them without freeing a slot (a kill of a queued job).
void end_waiting_that_never_start();

// Asks the supervisor of a running job to end it (os::ask_supervisor_to_end), if that supervisor
// still lives.
void ask_supervisor_to_kill(const Record& job);

// Whether a job's supervisor lives. Only a lock actually taken, or a supervisor process that is
// provably gone, says kGone; a failure to look (no file handle left, say) says kUnknown, which
// decides nothing.
enum class Supervisor { kAlive, kGone, kUnknown };
Supervisor supervisor_state(const std::string& state, const Record& job);

// Claims a queued job for a supervisor and moves it to running (supervisor.cpp does the rest);
// the one place that decides how a job is launched. False when it cannot be claimed. The
// supervisor itself is started by launch_claimed, outside the store lock.
bool launch_job(const Record& job);

// Starts the supervisors of the jobs this process claimed, once the store lock is let go (and,
// in a tool, once it has answered). `last`: this process ends right after.
void launch_claimed(bool last);

// Supervises job `id` in this process (supervisor.h), its end setting the next jobs going.
int supervise_job(const std::string& id, os::File log, os::File lock);

// What "velquint-runner --supervise-local ID ..." runs: the supervisor of a job as a process of
// its own, as os::launch_supervisor starts one on Windows (the words after the option).
int supervise_local(const std::vector<std::string>& arguments);
