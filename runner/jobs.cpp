#include "jobs.h"

#include "lock_stats.h"
#include "processes.h"
#include "schedules.h"
#include "store.h"
#include "supervisor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kDefaultMaxRunning = 4;
constexpr const char* kLimitVariable = "VQ_RUNNER_MAX_JOBS";
constexpr const char* kLimitFile = "limit";
// How long a repair waits for SIGKILLed processes to be gone before leaving the job for the
// next runner tool.
constexpr int kReapWaitMilliseconds = 2000;
constexpr int kPollMilliseconds = 10;

// A queued job whose supervisor this process is to launch: the job's log for the supervisor to
// append to, and the log's lock, taken, for it to hold.
struct Claim {
    std::string id;
    int log_fd;
    int lock_fd;
};
std::vector<Claim> claims;

// A positive limit, or 0 when `text` is none.
int parse_limit(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    const bool whole = !text.empty() && text[0] >= '0' && text[0] <= '9' &&
                       (*end == '\0' || (*end == '\n' && end[1] == '\0'));
    return whole && errno == 0 && value > 0 && value <= INT_MAX ? static_cast<int>(value) : 0;
}

int given_limit() {
    const char* text = std::getenv(kLimitVariable);
    return text ? parse_limit(text) : 0;
}

int kept_limit() {
    std::string text;
    return read_home_file(kLimitFile, &text) ? parse_limit(text) : 0;
}

// A limit given to this tool is kept for every later one, until another is given.
void keep_limit() {
    const int given = given_limit();
    if (given > 0 && given != kept_limit())
        write_home_file(kLimitFile, std::to_string(given) + "\n");
}

// The recorded supervisor process is provably not running: the system has restarted since, or
// no process of that number and start lives.
bool supervisor_process_gone(const Record& job) {
    if (job.pid <= 1)
        return false;
    if (!job.boot.empty() && job.boot != boot_id())
        return true;
    const int64_t start = process_start(job.pid);
    return start < 0 || (job.pid_start != 0 && start != job.pid_start);
}

// Ends what a lost supervisor's job left: every process of the user's that carries the job's
// marker. True once none is left.
bool end_lost_processes(const Record& job) {
    std::vector<pid_t> left = marked_processes(job.id);
    for (int waited = 0; !left.empty(); waited += kPollMilliseconds) {
        if (waited >= kReapWaitMilliseconds)
            return false; // its slot stays taken until its processes are gone
        signal_marked(job.id, left, SIGKILL);
        usleep(kPollMilliseconds * 1000);
        left = marked_processes(job.id);
    }
    return true;
}

// A running job: finishes a move that a crash interrupted, passes on a kill whose signal may
// have been lost, and ends a job whose supervisor is gone, with everything it had started.
void settle_running(Record job) {
    if (job.finished != 0) {
        move_job("running", ended_state(job), job); // the end was recorded, the rename was not
        return;
    }
    switch (supervisor_state("running", job)) {
    case Supervisor::kAlive:
        if (job.kill_requested != 0)
            ask_supervisor_to_kill(job);
        return;
    case Supervisor::kUnknown:
        return;
    case Supervisor::kGone:
        break;
    }
    if (!end_lost_processes(job))
        return;
    if (job.kill_requested == 0)
        append_log("running", job.id, "velquint-runner: the job's supervisor was lost");
    job.finished = now_seconds();
    move_job("running", ended_state(job), job);
}

// True when the job's record also lies in a state after `state`.
bool later_state(const std::string& state, const std::string& id) {
    bool after = false;
    for (const char* const* other = kStates; *other; ++other) {
        if (after && has_record(*other, id))
            return true;
        after = after || state == *other;
    }
    return false;
}

// Removes logs that no finished move took along (linked beside their record first, if it has
// none there).
void remove_leftovers(const std::string& state) {
    const std::vector<std::string> leftovers = list_leftovers(state);
    for (const std::string& name : leftovers)
        remove_leftover(state, name);
    if (!leftovers.empty())
        sync_state(state);
}

// Brings every queued or running job to a state that goes on. A record that cannot be read
// (emptied by a power loss, say) is moved to failed with the reason in its log, where every tool
// can see and clear it; one that cannot be read at the moment (no file handle left) is left for
// the next look. Records of ended jobs need no look: a move writes the content first, so a
// record reaches its last folder with its last content.
void repair_records(const std::string& state) {
    for (const std::string& id : list_state(state)) {
        if (later_state(state, id)) {
            remove_record(state, id); // a move whose old half survived a crash
            continue;
        }
        Record job;
        const Load load = load_record(state, id, &job);
        if (load == Load::kAbsent || load == Load::kError)
            continue;
        if (load == Load::kDamaged || job.id != id) {
            Record bare;
            bare.id = id;
            bare.finished = now_seconds();
            append_log(state, id, "velquint-runner: the job's record could not be read");
            move_job(state, "failed", bare);
        } else if (state == "running") {
            settle_running(job);
        } else if (job.finished != 0) {
            move_job(state, ended_state(job), job); // a kill of a queued job, interrupted
        }
    }
}

} // namespace

Supervisor supervisor_state(const std::string& state, const Record& job) {
    // A supervisor holds an exclusive lock on its job's log for as long as it lives. A lock
    // cannot outlive its holder, and a reused pid cannot take it, so only a lock taken here
    // proves the supervisor gone.
    const int fd = open_log(state, job.id, O_RDONLY);
    if (fd < 0) {
        if (errno != ENOENT)
            return Supervisor::kUnknown;
        // No log to lock: a queued job's supervisor would have made it; a running job's
        // supervisor is judged by its process.
        if (state == "starting")
            return Supervisor::kGone;
        return supervisor_process_gone(job) ? Supervisor::kGone : Supervisor::kUnknown;
    }
    const int taken = flock(fd, LOCK_EX | LOCK_NB);
    const int error = errno;
    close(fd);
    if (taken == 0)
        return Supervisor::kGone;
    return error == EWOULDBLOCK ? Supervisor::kAlive : Supervisor::kUnknown;
}

void ask_supervisor_to_kill(const Record& job) {
    if (job.boot == boot_id() && supervisor_state("running", job) == Supervisor::kAlive)
        signal_process(static_cast<pid_t>(job.pid), job.pid_start, SIGTERM);
}

bool launch_job(const Record& job) {
    // The log's lock is taken here and held by the supervisor from its fork on, so that the
    // job is never seen started without it, and no second supervisor is started for it
    // meanwhile. The fork waits for launch_claimed, once the store lock is let go.
    Claim claim = {job.id, open_log("starting", job.id, O_WRONLY | O_APPEND | O_CREAT),
                   open_log("starting", job.id, O_RDONLY)};
    if (claim.log_fd >= 0 && claim.lock_fd >= 0 && flock(claim.lock_fd, LOCK_EX | LOCK_NB) == 0) {
        claims.push_back(claim);
        return true;
    }
    if (claim.log_fd >= 0)
        close(claim.log_fd);
    if (claim.lock_fd >= 0)
        close(claim.lock_fd);
    return false;
}

void launch_claimed(bool last) {
    if (claims.empty())
        return;
    std::fflush(nullptr);
    // A supervisor carries its name from its fork on, so that the supervisor of a job whose
    // agent launched this one never takes it for a process of that job, not even before it has
    // run a line: a launcher that ends right after the forks takes the name first.
    if (last)
        mark_supervisor();
    for (const Claim& claim : claims) {
        if (fork() == 0) {
            const Claim mine = claim;
            claims.clear();   // the others are not this supervisor's to launch
            forget_changes(); // nor the syncs of this process's last holding
            mark_supervisor();
            lock_stats_holder("supervisor-start");
            _exit(supervise(mine.id, mine.log_fd, mine.lock_fd));
        }
        // A fork that failed leaves the job queued, its lock free once closed here: the next
        // runner tool launches it.
        close(claim.log_fd);
        close(claim.lock_fd); // the supervisor's copy keeps the lock
    }
    claims.clear();
}

void start_queued() {
    // Every started job holds a slot, whatever its folder says: the running ones, and the
    // queued ones whose supervisor is on its way to moving them (or that cannot be told apart
    // from such at the moment).
    const int limit = max_running();
    int running = static_cast<int>(list_state("running").size());
    if (running >= limit)
        return; // every slot taken: the queue need not be read
    std::vector<Record> queue;
    for (const std::string& id : list_state("starting")) {
        Record job;
        job.id = id;
        if (supervisor_state("starting", job) != Supervisor::kGone) {
            ++running;
            continue;
        }
        if (read_record("starting", id, &job) && job.finished == 0)
            queue.push_back(job);
    }
    std::sort(queue.begin(), queue.end(), [](const Record& a, const Record& b) {
        if (a.priority != b.priority)
            return a.priority > b.priority;
        if (a.submitted != b.submitted)
            return a.submitted < b.submitted;
        return a.id < b.id;
    });
    for (const Record& job : queue) {
        if (running >= limit || !launch_job(job))
            break;
        ++running;
    }
}

int max_running() {
    const int given = given_limit();
    if (given > 0)
        return given;
    const int kept = kept_limit();
    return kept > 0 ? kept : kDefaultMaxRunning;
}

const char* ended_state(const Record& job) {
    if (job.kill_requested != 0)
        return "killed";
    return job.exit == 0 ? "done" : "failed";
}

void settle() {
    clear_temp();
    remove_leftovers("starting");
    remove_leftovers("running");
    keep_limit();
    repair_records("starting");
    repair_records("running");
    fire_due_schedules();
    start_queued();
}
