#include "jobs/supervisor.h"

#include "jobs/agent.h"
#include "jobs/backend_api.h"
#include "jobs/processes.h"
#include "jobs/title.h"
#include "store/lock_stats.h"
#include "store/store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A status above this is 128 + the number of the signal that ended the process.
constexpr int kExitBySignal = 128;
constexpr int kHighestFd = 65535;
// How often the ending of a job's processes looks again whether any is left: soon at first,
// since most end at once on SIGTERM, then less often.
constexpr int kEndPollFirstMilliseconds = 5;
constexpr int kEndPollLastMilliseconds = 100;
// How long the supervisor goes on trying to record the job's end when the store cannot be used
// for the moment (no file handle left, say); then the next runner tool, finding the log's lock
// free, ends the job instead.
constexpr int kRecordEndAttempts = 600;
constexpr int kRecordEndRetryMicroseconds = 100000;

void close_range_of(int first, int last) {
    if (first > last)
        return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0U) ==
        0)
        return;
#endif
    for (int fd = first; fd <= last; ++fd)
        close(fd);
}

// Closes every descriptor from 3 on but `keep`: whatever the tool's caller left open must not
// be held for the life of the job.
void close_all_but(std::vector<int> keep) {
    std::sort(keep.begin(), keep.end());
    int next = 3;
    for (int fd : keep) {
        if (fd < next)
            continue;
        close_range_of(next, fd - 1);
        next = fd + 1;
    }
    close_range_of(next, kHighestFd);
}

// The signal that ended the agent, or 0: its exit code alone cannot tell 137 from SIGKILL.
int agent_signal = 0;

int exit_code(int status) {
    agent_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? kExitBySignal + WTERMSIG(status) : -1;
}

// Collects every ended child of ours (orphans of the job come to us too), noting the agent's
// status. False when there is no child left at all.
bool reap(pid_t agent, int* agent_code, bool* agent_ended) {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == agent) {
            *agent_code = exit_code(status);
            *agent_ended = true;
        }
    }
    return !(pid < 0 && errno == ECHILD);
}

// Waits for the agent to end, or for a kill (SIGTERM, blocked and taken here) to ask first.
void wait_for_agent(pid_t agent, const sigset_t& wake, int* code, bool* ended, bool* killed) {
    while (!*ended && !*killed) {
        if (!reap(agent, code, ended) && !*ended)
            return; // the agent is gone without a status: lost track of it
        if (*ended)
            return;
        siginfo_t info;
        if (sigwaitinfo(&wake, &info) == SIGTERM)
            *killed = true;
    }
}

// Ends every process below the supervisor: SIGTERM (and SIGCONT, so that a stopped one sees
// it), then SIGKILL once the grace is over, again and again until none is left.
void end_job_processes(pid_t agent, const sigset_t& wake, int* code, bool* ended, bool* killed) {
    // As their subreaper, the supervisor is the parent of every process left of the job, or an
    // ancestor of it through one that is: with no child at all, nothing is left, and /proc need
    // not be read.
    if (!reap(agent, code, ended))
        return;
    const pid_t self = getpid();
    std::vector<pid_t> left;
    bool asked = false; // SIGTERM sent
    auto deadline = std::chrono::steady_clock::time_point::max();
    int pause_ms = kEndPollFirstMilliseconds;
    for (;;) {
        reap(agent, code, ended);
        // A look that fails proves nothing gone: the next one decides.
        const bool looked = descendants(self, &left);
        if (looked && left.empty())
            break;
        if (looked && !asked) {
            signal_descendants(self, left, SIGTERM);
            signal_descendants(self, left, SIGCONT);
            asked = true;
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kKillGraceSeconds);
        } else if (looked && std::chrono::steady_clock::now() >= deadline) {
            signal_descendants(self, left, SIGKILL);
        }
        const timespec pause = {0, pause_ms * 1000000L};
        pause_ms = std::min(pause_ms * 2, kEndPollLastMilliseconds);
        siginfo_t info;
        if (sigtimedwait(&wake, &info, &pause) == SIGTERM)
            *killed = true;
    }
    reap(agent, code, ended);
}

// Whether the job's log is empty or ends with a line break: a line added to it stands alone.
bool log_ends_a_line(const std::string& id) {
    const int fd = open_log("running", id, O_RDONLY);
    if (fd < 0)
        return true;
    struct stat st {};
    char last = '\n';
    if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) != 1)
        last = '\n';
    close(fd);
    return last == '\n';
}

// True for a failure that may pass: the store may be usable again in a moment.
bool passing(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOLCK ||
           error == EINTR || error == EAGAIN || error == ENOSPC || error == EDQUOT;
}

// The job's record as it ends, at `finished`: a SIGTERM from elsewhere ends it as a kill; a
// failed wait is a failure, never a success, its exit unknown (-1).
Record ended_record(Record job, int code, bool ended, bool killed, int64_t finished) {
    if (killed && job.kill_requested == 0)
        job.kill_requested = finished;
    job.exit = ended ? code : -1;
    job.finished = finished;
    return job;
}

// Records the job's end, trying again for a while when the store cannot be used for the moment:
// every process of the job is gone, and the job keeps its slot until its end is written.
void record_end(const std::string& id, pid_t agent, int code, bool ended, bool killed,
                const AfterEnd& after) {
    // On a node, Slurm may end the job (scancel, its time limit, its node going down): it sends
    // SIGTERM to every process of the job, ours or the agent's first. Asked before the lock.
    std::string slurm_ended;
    if (on_node()) {
        sigset_t pending;
        sigpending(&pending);
        const bool signalled = killed || sigismember(&pending, SIGTERM) == 1;
        if (signalled || (ended && code > kExitBySignal))
            slurm_ended = backend().end_reason(signalled);
    }
    // The end's record is written and synced before the lock, so that under it only its name
    // is made; the lock's holder checks that nothing changed it meanwhile (a kill).
    const int64_t finished = now_seconds();
    PreparedRecord prepared;
    Record before;
    if (slurm_ended.empty() && load_record("running", id, &before) == Load::kOk &&
        before.pid == getpid())
        prepare_record(ended_record(before, code, ended, killed, finished), &prepared);
    for (int attempt = 0; attempt < kRecordEndAttempts; ++attempt) {
        if (attempt > 0)
            usleep(kRecordEndRetryMicroseconds);
        after.look(); // outside the lock, which every end and submit wants
        StoreLock lock;
        if (!lock.held()) {
            if (!passing(errno))
                break; // the store is gone or unusable for good
            continue;
        }
        Record now;
        const Load load = load_record("running", id, &now);
        if (load == Load::kError) {
            if (!passing(errno))
                break;
            continue;
        }
        if (load != Load::kOk || now.pid != getpid())
            break; // not ours any more: a runner tool has settled it
        if (!slurm_ended.empty() && now.kill_requested == 0) {
            // Slurm cancelled the job, its time ran out or its node went down: it failed,
            // whatever the agent's last status.
            append_log("running", id, slurm_ended);
            now.exit = ended ? code : -1;
            now.finished = finished;
            move_job("running", "failed", now);
            after.settle();
            break;
        }
        const Record end = ended_record(now, code, ended, killed, finished);
        if (killed && now.kill_requested == 0)
            append_log("running", id, "velquint-runner: killed"); // a SIGTERM from elsewhere
        if (agent > 0 && !ended && end.kill_requested == 0)
            append_log("running", id, "velquint-runner: lost track of the agent");
        if (agent < 0 && end.kill_requested == 0)
            append_log("running", id, "velquint-runner: cannot start the agent");
        if (ended && code != 0 && end.kill_requested == 0)
            append_log("running", id,
                       (log_ends_a_line(id) ? "" : "\n") + agent_end_line(code, agent_signal));
        move_job("running", ended_state(end), end, &prepared);
        after.settle(); // the slot is free: the next queued job is claimed for it
        // The next job's supervisor starts first: a fork is quick, and the end is made durable
        // (the lock's end) right after it.
        lock.release();
        after.launch(true);
        break;
    }
    discard_prepared(&prepared);
}

// The job's record as its supervisor starts it.
Record started_record(Record job, int64_t started, int64_t pid_start) {
    job.pid = getpid();
    job.boot = boot_id();
    job.pid_start = pid_start;
    job.started = started;
    return job;
}

} // namespace

int supervise(const std::string& id, int log_fd, int lock_fd, const AfterEnd& after) {
    setsid();
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    std::vector<int> keep = store_handles();
    keep.push_back(log_fd);
    keep.push_back(lock_fd);
    close_all_but(keep);
    // Shows only the job's id: the tool's arguments may hold the job's -e values.
    set_command_line("velquint-runner --supervise " + id);
    mark_supervisor();
    // The limit is what the store keeps, not what the tool that forked it was given.
    unsetenv("VQ_RUNNER_MAX_JOBS");
    // Orphans of the job come back to us, so that they end with it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // A kill is SIGTERM to us; children ending wake us. Both are taken, never delivered.
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGTERM);
    sigaddset(&wake, SIGCHLD);
    sigprocmask(SIG_BLOCK, &wake, nullptr);
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    if (chdir("/") != 0) {
        // Nothing depends on the folder; leaving it only keeps no mount busy.
    }
    // The running record is written and synced before the lock, so that under it only its name
    // is made; the lock's holder checks that nothing changed the queued record meanwhile.
    const int64_t started = now_seconds();
    const int64_t pid_start = process_start(getpid());
    PreparedRecord prepared;
    Record job;
    if (read_record("starting", id, &job))
        prepare_record(started_record(job, started, pid_start), &prepared);
    {
        StoreLock lock;
        // Still queued, unless it was killed meanwhile: the job becomes ours and runs.
        if (!lock.held() || !read_record("starting", id, &job) || job.finished != 0 ||
            job.kill_requested != 0)
            return 0;
        // Claimed, on this boot, in its record by the submit that launched us, the claim durable
        // already; else claimed in the lock file alone.
        const bool claimed = job.boot == boot_id();
        job = started_record(job, started, pid_start);
        const bool moved = move_job("starting", "running", job, &prepared);
        discard_prepared(&prepared);
        if (!moved)
            return 0;
        std::vector<std::string> claims = claimed_jobs();
        claims.erase(std::remove(claims.begin(), claims.end(), id), claims.end());
        set_claimed_jobs(claims);
        lock.release();
        // After a power loss a started job is found started and ends failed, never started
        // again: one claimed in its record by that durable claim, in whichever folder the move
        // left it, so that its move need not wait for a sync; any other by its move to running,
        // made durable here before the agent starts. (The record's content is durable before
        // either name points at it.) A kill meanwhile is a SIGTERM that waits, blocked, for
        // wait_for_agent.
        if (claimed) {
            forget_changes();
        } else if (!sync_changes()) {
            // Not durably started, so not started at all: after a power loss the job would be
            // found queued and started again.
            append_log("running", id,
                       std::string("velquint-runner: cannot make the job's start durable: ") +
                           std::strerror(errno));
            record_end(id, -1, -1, false, false, after);
            return 0;
        }
    }
    // The agent's marker comes last in its environment, so that nothing the job was given can
    // change it: how a lost supervisor's processes are found.
    const pid_t agent = start_agent(job, log_fd, job_marker(job.id));
    close(log_fd);
    int code = -1;
    bool ended = false;
    bool killed = false;
    if (agent > 0)
        wait_for_agent(agent, wake, &code, &ended, &killed);
    end_job_processes(agent, wake, &code, &ended, &killed);
    lock_stats_holder("supervisor-end");
    record_end(id, agent, code, ended, killed, after);
    return 0;
}

const char* ended_state(const Record& job) {
    if (job.kill_requested != 0)
        return "killed";
    return job.exit == 0 ? "done" : "failed";
}

std::string job_marker(const std::string& id) {
    return std::string(kJobMarker) + "=" + id + "@" + store_identity();
}
