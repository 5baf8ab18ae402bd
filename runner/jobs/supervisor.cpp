#include "jobs/supervisor.h"

#include "jobs/agent.h"
#include "jobs/backend_api.h"
#include "jobs/limits.h"
#include "os/os.h"
#include "store/lock_stats.h"
#include "store/store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
// The log's file work, until it goes through os/os.h as the store's does.

namespace {

// A status above this is 128 + the number of the signal that ended the process.
constexpr int kExitBySignal = 128;
// How long the supervisor goes on trying to record the job's end when the store cannot be used
// for the moment (no file handle left, say); then the next runner tool, finding the log's lock
// free, ends the job instead.
constexpr int kRecordEndAttempts = 600;
constexpr int kRecordEndRetryMilliseconds = 100;
constexpr int64_t kMillisecondsPerSecond = 1000;
// How long a supervisor whose jobs have ended waits for another (linger), unless
// VQ_RUNNER_LINGER_MS says otherwise: longer than a script that runs jobs one after another
// takes between them, short enough that none lingers for long. At most kMaxLingerMilliseconds.
constexpr const char* kLingerVariable = "VQ_RUNNER_LINGER_MS";
constexpr int kLingerMilliseconds = 250;
constexpr int kMaxLingerMilliseconds = 3600 * 1000;

// Whether the job's log is empty or ends with a line break: a line added to it stands alone.
bool log_ends_a_line(const std::string& id) {
    const os::File file = open_log("running", id, os::Open::kRead);
    if (file == os::kNone)
        return true;
    const int64_t size = os::file_size(file);
    char last = '\n';
    if (size > 0 && os::read_at(file, size - 1, &last, 1) != 1)
        last = '\n';
    os::close_file(file);
    return last == '\n';
}

// True when the last failure of the store may pass: it may be usable again in a moment.
bool passing() {
    const os::Failure failure = os::last_failure();
    return failure == os::Failure::kMoment || failure == os::Failure::kBusy;
}

// The job's record as it ends, at `finished`: an end asked from elsewhere ends it as a kill; a
// failed wait is a failure, never a success, its exit unknown (-1).
Record ended_record(Record job, const os::AgentEnd& agent, int64_t finished) {
    if (agent.killed && job.kill_requested == 0)
        job.kill_requested = finished;
    job.exit = agent.ended ? agent.code : -1;
    job.timed_out = agent.timed_out ? finished : 0;
    job.finished = finished;
    return job;
}

// How an attempt ended, for the line that starts the next: "ended with status 1".
std::string attempt_end(const Record& job, const os::AgentEnd& agent) {
    if (agent.timed_out)
        return "timed out after " + duration_text(job.timeout);
    if (agent.signal != 0)
        return "ended by signal " + std::to_string(agent.signal) +
               (agent.signal_name.empty() ? "" : " (" + agent.signal_name + ")");
    return "ended with status " + std::to_string(agent.code);
}

// Whether the attempt `attempt` of `job` is to be followed by another: it failed (its agent
// ended with a status other than 0, or its time limit came), retries are left, and nobody asked
// for the job's end (a kill, or Slurm ending it on a node). An agent that could not be followed
// to its end is not run again: whether it still runs cannot be told.
bool retry_wanted(const Record& job, int64_t attempt, bool started, const os::AgentEnd& agent) {
    return started && agent.ended && !agent.killed && (agent.code != 0 || agent.timed_out) &&
           attempt <= kept_retries(job.retries) && !os::end_asked_from_outside();
}

// Starts attempt `next` in the store: counted in the record, its start and how the last ended
// in the log. False when the job is not to go on: a kill was recorded meanwhile, a runner tool
// settled it, or the store cannot be used now (the job then ends with the last attempt's end).
bool begin_attempt(const std::string& id, int64_t next, const os::AgentEnd& last, Record* job) {
    StoreLock lock;
    Record now;
    if (!lock.held() || load_record("running", id, &now) != Load::kOk || now.pid != os::own_pid() ||
        now.kill_requested != 0 || now.finished != 0)
        return false;
    now.attempts = next;
    if (!write_record("running", now))
        return false;
    // Appended to, not "" + ...: GCC 12 warns of that wrongly at -O3.
    std::string line = log_ends_a_line(id) ? "" : "\n";
    line += "velquint-runner: attempt " + std::to_string(next) + " of " +
            std::to_string(kept_retries(now.retries) + 1) + " (the last " + attempt_end(now, last) +
            ")";
    append_log("running", id, line);
    *job = now;
    return true;
}

// The end of a job's first attempt, guessed while its agent runs (speculate_end): most jobs
// end with status 0 within the second they end, and then the end's record, written and synced
// meanwhile, is the one record_end needs, its sync off the path from the agent's end to the
// job's. A wrong guess costs nothing but the write: record_end writes the right record instead.
struct Speculation {
    Record end;
    PreparedRecord* prepared;
};

void prepare_speculated(void* speculation) {
    auto* const guess = static_cast<Speculation*>(speculation);
    prepare_record(guess->end, guess->prepared);
}

// Starts the guess beside the wait for the agent: a task to finish before the job's end is
// recorded; 0 when there is nothing to guess.
os::Task speculate_end(const Record& job, Speculation* speculation) {
    if (job.retries > 0 || on_node())
        return 0; // its count of attempts, or Slurm, decides its end
    os::AgentEnd success;
    success.ended = true;
    success.code = 0;
    speculation->end = ended_record(job, success, os::now_seconds());
    return os::start_task(prepare_speculated, speculation);
}

// The job's record as its supervisor (`pid`, started at `pid_start`) starts it.
Record started_record(Record job, int64_t started, int64_t pid, int64_t pid_start) {
    job.pid = pid;
    job.boot = os::boot_id();
    job.pid_start = pid_start;
    job.started = started;
    if (job.retries > 0)
        job.attempts = 1;
    return job;
}

// Moves the queued job to running as `job` says. Its record moves as it is, with who supervises
// it in the file beside it: nothing to write and sync on the way to the agent. A job that counts
// its attempts, or whose facts cannot be written, has its record rewritten instead.
bool start_job(const Record& job) {
    if (job.retries == 0 && write_supervisor_facts(job))
        return move_job_as_is("starting", "running", job.id);
    return move_job("starting", "running", job);
}

// A job that this process moved to running and supervises: its log, the log's lock (held), its
// record as the move left it, with that record's mark where one was taken, and whether its start
// is durable (else why not).
struct Supervised {
    std::string id; // empty: none
    os::File log = os::kNone;
    os::File lock = os::kNone;
    Record job;
    FileMark mark;
    bool marked = false;
    bool durable = false;
    std::string why;
};

// Moves the claimed job `next->id` from the queue to running, supervised by this process; the
// store lock is held. False when it is not to run: it ended or was killed while queued, or its
// record cannot be moved.
bool begin_job(int64_t pid, int64_t pid_start, Supervised* next) {
    Record job;
    if (!read_record("starting", next->id, &job) || job.finished != 0 || job.kill_requested != 0)
        return false;
    // Claimed, on this boot, in its record by the submit that launched us, the claim durable
    // already; else claimed in the lock file alone.
    next->durable = job.boot == os::boot_id();
    next->job = started_record(job, os::now_seconds(), pid, pid_start);
    if (!start_job(next->job))
        return false;
    next->marked = record_mark("running", next->id, &next->mark);
    std::vector<std::string> claims = claimed_jobs();
    claims.erase(std::remove(claims.begin(), claims.end(), next->id), claims.end());
    set_claimed_jobs(claims);
    return true;
}

// Makes the job's move to running durable, with everything else this process changed: else it
// is not started at all, and why is kept for its log.
void sync_start(Supervised* job) {
    job->durable = sync_changes();
    job->why = job->durable ? "" : os::last_error_text();
}

// What a launcher hands a supervisor that waits for a job (start_for): whether the job's start is
// durable already (1 or 0), the mark of its record as the move left it ("-" for none), a line
// break, and the record as started.
std::string handoff_text(const Supervised& job) {
    std::string text = job.durable ? "1 " : "0 ";
    if (job.marked)
        text += std::to_string(job.mark.number) + " " + std::to_string(job.mark.size) + " " +
                std::to_string(job.mark.modified) + " " + std::to_string(job.mark.changed);
    else
        text += "-";
    return text + "\n" + record_to_json(job.job);
}

bool from_handoff(const std::string& text, Supervised* job) {
    const std::size_t line_end = text.find('\n');
    if (line_end < 2 || line_end == std::string::npos ||
        !record_from_json(text.substr(line_end + 1), &job->job))
        return false;
    job->id = job->job.id;
    job->durable = text[0] == '1';
    const std::string mark = text.substr(2, line_end - 2);
    if (mark == "-")
        return true;
    unsigned long long number = 0;
    long long size = 0;
    long long modified = 0;
    long long changed = 0;
    if (std::sscanf(mark.c_str(), "%llu %lld %lld %lld", &number, &size, &modified, &changed) != 4)
        return false;
    job->mark.number = number;
    job->mark.size = size;
    job->mark.modified = modified;
    job->mark.changed = changed;
    job->marked = true;
    return true;
}

// How long this supervisor lingers: VQ_RUNNER_LINGER_MS, a whole number of milliseconds (0:
// not at all), else the default.
int linger_milliseconds() {
    const char* text = os::variable(kLingerVariable);
    if (!text || !*text)
        return kLingerMilliseconds;
    int64_t value = 0;
    for (const char* at = text; *at; ++at) {
        if (*at < '0' || *at > '9')
            return kLingerMilliseconds;
        value = std::min<int64_t>(value * 10 + (*at - '0'), kMaxLingerMilliseconds);
    }
    return static_cast<int>(value);
}

std::string idle_name(int64_t pid) {
    return ".idle-" + std::to_string(pid);
}

std::string idle_entry(int64_t pid_start) {
    return std::to_string(os::own_pid()) + " " + std::to_string(pid_start);
}

// The socket on which this supervisor waits for a job once its own have ended (linger), listed
// in the holding that ended the last of them; os::kNone when it is not.
os::File idle_listener = os::kNone;

// Lists this supervisor as idle, the store lock held by the end of its last job, so that a
// launcher may hand it the next job (linger). Every ask to end the job just ended has come (a
// kill asks under the lock): one that comes from here on is for the job it is handed next.
void list_as_idle(int64_t pid_start) {
    if (on_node() || linger_milliseconds() == 0)
        return; // on a node, Slurm runs a job's supervisor: nothing is launched there
    idle_listener = listen_in_home(idle_name(os::own_pid()));
    if (idle_listener == os::kNone)
        return;
    std::vector<std::string> waiting = idle_supervisors();
    waiting.push_back(idle_entry(pid_start));
    set_idle_supervisors(waiting);
    os::forget_end_asked();
}

// Takes the first job that the end's settling claimed, to supervise it here next: no process to
// launch for it, and its move to running made in the holding that ended the job before it. The
// store lock is held.
void take_next(const AfterEnd& after, int64_t pid_start, Supervised* next) {
    Supervised taken;
    if (!after.take_claim(&taken.id, &taken.log, &taken.lock))
        return;
    os::forget_end_asked(); // a kill of the job just ended, asked before this holding
    if (begin_job(os::own_pid(), pid_start, &taken)) {
        *next = taken;
        return;
    }
    // Left claimed in the lock file alone, its lock free once closed: settling queues it again.
    os::close_file(taken.log);
    os::close_file(taken.lock);
}

// Records the job's end, trying again for a while when the store cannot be used for the moment:
// every process of the job is gone, and the job keeps its slot until its end is written.
// `started`: an agent's process was started (else its end says nothing). `prepared`: the end's
// record as it was guessed while the agent ran (speculate_end), used where the guess was right.
// `next`: the job this supervisor took to supervise next (take_next), if any.
void record_end(const Record& job, const FileMark* mark, bool started, const os::AgentEnd& agent,
                const AfterEnd& after, PreparedRecord* prepared, int64_t pid_start,
                Supervised* next) {
    const std::string& id = job.id;
    // On a node, Slurm may end the job (scancel, its time limit, its node going down): it sends
    // SIGTERM to every process of the job, ours or the agent's first. Asked before the lock.
    std::string slurm_ended;
    if (on_node()) {
        const bool signalled = agent.killed || os::end_asked_from_outside();
        if (signalled || (agent.ended && agent.code > kExitBySignal))
            slurm_ended = backend().end_reason(signalled);
    }
    // The end's record is written and synced before the lock, so that under it only its name
    // is made; the lock's holder checks that nothing changed it meanwhile (a kill).
    // Where the guess made while the agent ran holds, the record is not read again here.
    const int64_t finished = os::now_seconds();
    Record before;
    if (slurm_ended.empty() && !prepared_holds(*prepared, ended_record(job, agent, finished)) &&
        load_record("running", id, &before) == Load::kOk && before.pid == os::own_pid())
        prepare_record(ended_record(before, agent, finished), prepared);
    for (int attempt = 0; attempt < kRecordEndAttempts; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(kRecordEndRetryMilliseconds));
        StoreLock lock;
        if (!lock.held()) {
            if (!passing())
                break; // the store is gone or unusable for good
            continue;
        }
        // A record whose file is the one the job started with is the job as it started: only
        // a change (a kill, a note from Slurm) makes a new file.
        Record now;
        FileMark current;
        const bool unchanged = mark && record_mark("running", id, &current) && current == *mark;
        const Load load = unchanged ? Load::kOk : load_record("running", id, &now);
        if (unchanged)
            now = job;
        if (load == Load::kError) {
            if (!passing())
                break;
            continue;
        }
        if (load != Load::kOk || now.pid != os::own_pid())
            break; // not ours any more: a runner tool has settled it
        if (!slurm_ended.empty() && now.kill_requested == 0) {
            // Slurm cancelled the job, its time ran out or its node went down: it failed,
            // whatever the agent's last status.
            append_log("running", id, slurm_ended);
            now.exit = agent.ended ? agent.code : -1;
            now.finished = finished;
            move_job("running", "failed", now);
            after.settle();
            break;
        }
        const Record end = ended_record(now, agent, finished);
        if (agent.killed && now.kill_requested == 0)
            append_log("running", id, "velquint-runner: killed"); // an end asked from elsewhere
        if (started && !agent.ended && end.kill_requested == 0)
            append_log("running", id, "velquint-runner: lost track of the agent");
        if (!started && end.kill_requested == 0)
            append_log("running", id, "velquint-runner: cannot start the agent");
        if (agent.ended && agent.code != 0 && end.kill_requested == 0)
            append_log("running", id, (log_ends_a_line(id) ? "" : "\n") + agent_end_line(agent));
        move_job("running", ended_state(end), end, prepared);
        after.settle(); // the slot is free: the next queued job is claimed for it
        take_next(after, pid_start, next);
        if (next->id.empty())
            list_as_idle(pid_start);
        // The other jobs' supervisors start first: a launch is quick, and the end (with the
        // next job's start) is made durable right after it.
        lock.release();
        after.launch(true);
        if (!next->id.empty() && !next->durable)
            sync_start(next);
        break;
    }
    discard_prepared(prepared);
}

// Runs the job's agent, each attempt, ends whatever it left, and records its end; `next`: the job
// its end took to supervise next (take_next), if any.
void run_job(const Supervised& current, int64_t pid_start, const AfterEnd& after,
             Supervised* next) {
    const std::string& id = current.id;
    Record job = current.job;
    if (!current.durable) {
        // Not durably started, so not started at all: after a power loss the job would be found
        // queued and started again.
        append_log("running", id,
                   "velquint-runner: cannot make the job's start durable: " + current.why);
        os::close_file(current.log);
        PreparedRecord none;
        record_end(job, nullptr, false, os::AgentEnd(), after, &none, pid_start, next);
        return;
    }
    // Each attempt runs until its agent ends, a kill asks, or its time limit comes, which ends
    // the job's processes as a kill does; every process of an attempt is gone before the next
    // starts.
    os::AgentEnd agent;
    bool agent_started = false;
    PreparedRecord prepared;
    lock_stats_holder("supervisor-run");
    for (int64_t attempt = 1;; ++attempt) {
        os::AgentStart start;
        std::string why;
        agent = os::AgentEnd();
        agent_started = false;
        // The agent's marker comes last in its environment, so that nothing the job was given
        // can change it: how a lost supervisor's processes are found.
        if (agent_start(job, job_marker(job.id), &start, &why))
            agent_started = os::start_agent(start, current.log);
        else
            append_log("running", id,
                       "velquint-runner: cannot start agent " + job.agent + ": " + why);
        if (agent_started) {
            Speculation speculation{Record(), &prepared};
            const os::Task guess = attempt == 1 ? speculate_end(job, &speculation) : 0;
            os::wait_for_agent(&agent, kept_timeout(job.timeout) * kMillisecondsPerSecond);
            os::finish_task(guess);
        }
        if (agent.timed_out) {
            // Appended to, not "" + ...: GCC 12 warns of that wrongly at -O3.
            std::string line = log_ends_a_line(id) ? "" : "\n";
            line += "velquint-runner: timed out after " + duration_text(job.timeout);
            append_log("running", id, line);
        }
        os::end_job_processes(&agent, kKillGraceSeconds);
        if (!retry_wanted(job, attempt, agent_started, agent) ||
            !begin_attempt(id, attempt + 1, agent, &job))
            break;
    }
    os::close_file(current.log);
    lock_stats_holder("supervisor-end");
    record_end(job, current.marked ? &current.mark : nullptr, agent_started, agent, after,
               &prepared, pid_start, next);
}

// Supervises `current`, then each job that an end here claims first, while there is one: a
// queue that keeps the slot busy is run by one process, and a job waits for no process to be
// started for it.
void supervise_each(Supervised current, int64_t pid_start, const AfterEnd& after) {
    while (!current.id.empty()) {
        Supervised next;
        run_job(current, pid_start, after, &next);
        os::close_file(current.lock);
        current = next;
        if (!current.id.empty())
            os::set_title("velquint-runner --supervise " + current.id);
    }
}

// Takes the job a launcher hands on `call` (take_waiting, start_for), to supervise it next.
bool receive_job(os::File call, Supervised* job) {
    std::string text;
    const bool handed = os::take_handoff(call, &text, &job->log, &job->lock);
    os::close_file(call);
    if (!handed)
        return false; // the launcher is gone: its job, if any, is found lost
    if (!from_handoff(text, job)) {
        // Never made by a launcher: the job's lock, let go here, leaves it to be repaired.
        os::close_file(job->log);
        os::close_file(job->lock);
        return false;
    }
    os::set_title("velquint-runner --supervise " + job->id);
    // A start that is not durable yet (the job was claimed in the lock file alone) is made
    // durable here, as any supervisor makes its own, before the agent starts.
    if (!job->durable) {
        lock_stats_holder("supervisor-start");
        sync_state("starting");
        sync_state("running");
        sync_start(job);
    }
    return true;
}

// After its jobs, a supervisor waits a moment for another, so that a job launched meanwhile
// (launch_claimed) needs no process started for it, nor a holding of the lock of its own: it is
// listed as idle in the lock file by the end of its last job (list_as_idle) and listens on a
// socket in the home. One that no launcher takes by then ends. Under the lock, being listed
// tells whether a launcher took it: a launcher calls it before it takes it off the list, in one
// holding.
void linger(int64_t pid_start, const AfterEnd& after) {
    const std::string entry = idle_entry(pid_start);
    while (idle_listener != os::kNone) {
        os::set_title("velquint-runner --supervise");
        os::File call = os::kNone;
        bool called = os::wait_for_caller(idle_listener, linger_milliseconds(), &call);
        if (!called) {
            lock_stats_holder("supervisor-idle");
            StoreLock lock;
            std::vector<std::string> waiting = idle_supervisors();
            const auto listed = std::find(waiting.begin(), waiting.end(), entry);
            const bool taken = !lock.held() || listed == waiting.end();
            if (!taken) {
                waiting.erase(listed);
                set_idle_supervisors(waiting);
            }
            lock.release();
            // Taken off the list by a launcher, which called first.
            called = taken && os::wait_for_caller(idle_listener, 0, &call);
        }
        os::close_file(idle_listener);
        idle_listener = os::kNone;
        remove_from_home(idle_name(os::own_pid()));
        Supervised current;
        if (!called || !receive_job(call, &current))
            return;
        supervise_each(current, pid_start, after);
    }
}

} // namespace

int supervise(const std::string& id, os::File log, os::File log_lock, const AfterEnd& after) {
    std::vector<os::File> keep;
    for (const auto handle : store_handles())
        keep.push_back(handle);
    keep.push_back(log);
    keep.push_back(log_lock);
    // Shows only the job's id: the tool's arguments may hold the job's -e values.
    os::become_supervisor("velquint-runner --supervise " + id, keep);
    const int64_t pid_start = os::process_start(os::own_pid());
    Supervised current;
    current.id = id;
    current.log = log;
    current.lock = log_lock;
    {
        StoreLock lock;
        // Still queued, unless it was killed meanwhile: the job becomes ours and runs.
        if (!lock.held() || !begin_job(os::own_pid(), pid_start, &current))
            return 0;
        lock.release();
        // After a power loss a started job is found started and ends failed, never started
        // again: one claimed in its record by that durable claim, in whichever folder the move
        // left it, so that its move need not wait for a sync; any other by its move to running,
        // made durable here before the agent starts. (The record's content is durable before
        // either name points at it.) A kill meanwhile waits, blocked, for wait_for_agent.
        if (current.durable)
            forget_changes();
        else
            sync_start(&current);
    }
    supervise_each(current, pid_start, after);
    linger(pid_start, after);
    return 0;
}

bool start_for(const std::string& id, const Waiting& supervisor, std::string* handoff) {
    Supervised job;
    job.id = id;
    if (!begin_job(supervisor.pid, supervisor.start, &job))
        return false;
    *handoff = handoff_text(job);
    return true;
}

bool take_waiting(Waiting* supervisor) {
    std::vector<std::string> waiting = idle_supervisors();
    for (std::size_t i = 0; i < waiting.size();) {
        long long pid = 0;
        long long start = 0;
        const bool read = std::sscanf(waiting[i].c_str(), "%lld %lld", &pid, &start) == 2;
        if (read && pid == os::own_pid()) {
            ++i; // a supervisor launching the claims of its own end cannot hand itself one
            continue;
        }
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
        set_idle_supervisors(waiting);
        if (!read)
            continue;
        // The socket's pid is the system's word, and its start tells a reused pid: only the
        // supervisor listed is handed a job.
        int64_t peer = 0;
        const os::File call = call_in_home(idle_name(pid), &peer);
        if (call != os::kNone && peer == pid && os::process_start(pid) == start) {
            *supervisor = {pid, start, call};
            return true;
        }
        os::close_file(call);
        remove_from_home(idle_name(pid)); // gone, its socket left behind
    }
    return false;
}

const char* ended_state(const Record& job) {
    if (job.kill_requested != 0)
        return "killed";
    if (job.timed_out != 0)
        return "failed"; // whatever its agent said as its processes were ended
    return job.exit == 0 ? "done" : "failed";
}

std::string job_marker(const std::string& id) {
    return std::string(kJobMarker) + "=" + id + "@" + store_identity();
}
