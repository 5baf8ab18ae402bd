// The supervisor of a job: a process launched by the runner tool that claimed the job
// (os::launch_supervisor), detached from it, holding the job's log lock on `lock` for the job's
// life and its log for appending on `log`. It moves the queued job to running, runs its agent,
// ends whatever the agent left behind, and records the job's end; then it supervises, the same
// way, the job that its end claimed first, if any; returns the status for its exit.
//
// Every process the job starts is the supervisor's to end (os::become_supervisor), so that none
// can outlive the job: when the agent ends, or a kill asks, every one left is ended, with a grace
// where the system gives one, and the job is recorded as ended only once none is left.
#pragma once

#include "os/os.h"
#include "store/record.h"

#include <string>

// How long a job's processes get between being asked to end (SIGTERM) and being ended by force
// (SIGKILL), when it is killed and when its agent has ended and left some behind.
constexpr int kKillGraceSeconds = 5;

// The state a finished job ends in.
const char* ended_state(const Record& job);

// The variable every process of a job inherits: VQ_RUNNER_JOB=<id>@<store>, where <store>
// names the runner home (its device and inode), since ids are unique within one store only.
constexpr const char* kJobMarker = "VQ_RUNNER_JOB";

// The marker every process of job `id` carries in its environment: NAME=<id>@<store>.
std::string job_marker(const std::string& id);

// What a job's end sets going in the life of jobs above the supervisor, which gives it: the
// settling under the store lock that claims the freed slot for the next job, the job claimed
// that the supervisor takes to supervise next itself (its id, log and the log's lock, taken;
// false when none was claimed), and the launch of the rest once the lock is let go.
struct AfterEnd {
    void (*settle)();
    bool (*take_claim)(std::string* id, os::File* log, os::File* lock);
    void (*launch)(bool last);
};

int supervise(const std::string& id, os::File log, os::File lock, const AfterEnd& after);

// A supervisor whose jobs have ended waits a moment for another before it ends (idle, listed
// in the lock file): a launcher under the store lock takes one (take_waiting: false when none
// waits; it is called, and taken off the list), moves its claimed job `id` from the queue to
// running for it (start_for; false when the job is not to run: it ended or was killed while
// queued, or its record cannot be moved), and hands it `handoff` on the call once the lock is
// let go (os::hand_off), with the job's log and lock.
struct Waiting {
    int64_t pid = 0;
    int64_t start = -1;
    os::File call = os::kNone;
};
bool take_waiting(Waiting* supervisor);
bool start_for(const std::string& id, const Waiting& supervisor, std::string* handoff);
