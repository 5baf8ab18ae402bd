#include "jobs/jobs.h"

#include "jobs/backend_api.h"
#include "jobs/supervisor.h"
#include "os/os.h"
#include "store/lock_stats.h"
#include "store/store.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>
// The logs' file work (open_log's flags, their locks), until it goes through os/os.h.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr int kDefaultMaxRunning = 4;
constexpr const char* kLimitVariable = "VQ_RUNNER_MAX_JOBS";
constexpr const char* kLimitFile = "limit";

// A queued job that this process claimed, whose supervisor it is to launch: the job's log for
// the supervisor to append to, and the log's lock, taken, for it to hold.
// What settling fires besides, given by the schedules above (fire_when_settling).
void (*g_fire_due_schedules)() = nullptr;

struct Claim {
    std::string id;
    os::File log_fd;
    os::File lock_fd;
};
std::vector<Claim> claims;

bool ends_with(const std::string& text, const char* ending) {
    const std::size_t size = std::strlen(ending);
    return text.size() > size && text.compare(text.size() - size, size, ending) == 0;
}

// What a try of the lock on a job's log found; the lock is let go at once.
enum class LogLock { kFree, kHeld, kNoLog, kUnknown };
LogLock try_log_lock(const std::string& state, const std::string& id) {
    const os::File file = open_log(state, id, os::Open::kRead);
    if (file == os::kNone)
        return os::last_failure() == os::Failure::kAbsent ? LogLock::kNoLog : LogLock::kUnknown;
    const bool taken = os::lock_file(file, false);
    const os::Failure failure = os::last_failure();
    os::close_file(file);
    if (taken)
        return LogLock::kFree;
    return failure == os::Failure::kBusy ? LogLock::kHeld : LogLock::kUnknown;
}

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
    const char* text = os::variable(kLimitVariable);
    return text ? parse_limit(text) : 0;
}

int kept_limit() {
    std::string text;
    return read_home_file(kLimitFile, &text) ? parse_limit(text) : 0;
}

// The kept limit, read once a holding of the lock: another process changes it only holding
// the lock, and this one only in keep_limit.
int cached_limit = 0;
int64_t cached_limit_at = -1;

int stored_limit() {
    if (cached_limit_at != lock_generation()) {
        cached_limit = kept_limit();
        cached_limit_at = lock_generation();
    }
    return cached_limit;
}

// A limit given to this tool is kept for every later one, until another is given.
void keep_limit() {
    const int given = given_limit();
    if (given > 0 && given != stored_limit() &&
        write_home_file(kLimitFile, std::to_string(given) + "\n"))
        cached_limit = given;
}

// The recorded supervisor process is provably not running: the system has restarted since, or
// no process of that number and start lives.
bool supervisor_process_gone(const Record& job) {
    if (job.pid <= 1)
        return false;
    if (!job.boot.empty() && job.boot != os::boot_id())
        return true;
    const int64_t start = os::process_start(job.pid);
    return start < 0 || (job.pid_start != 0 && start != job.pid_start);
}

// A running job whose supervisor was not seen alive: finishes a move that a crash interrupted,
// and ends a job whose supervisor is gone, with everything it had started. (A kill whose signal
// did not go is asked again by the kill tool itself, while it waits.)
void settle_running(Record job) {
    if (job.finished != 0) {
        move_job("running", ended_state(job), job); // the end was recorded, the rename was not
        return;
    }
    switch (supervisor_state("running", job)) {
    case Supervisor::kAlive:
    case Supervisor::kUnknown:
        return;
    case Supervisor::kGone:
        break;
    }
    // Every process of the user's that carries the job's marker: the slot stays taken until
    // none is left.
    if (!os::end_lost_processes(job_marker(job.id)))
        return;
    if (job.kill_requested == 0)
        append_log("running", job.id, "velquint-runner: the job's supervisor was lost");
    job.finished = os::now_seconds();
    move_job("running", ended_state(job), job);
}

// The names in "running" as they are now: read once for each change of the store, since one
// holding of the lock looks at them several times.
struct RunningListing {
    std::vector<std::string> ids;
    // Logs without their record, supervisors' facts without theirs, temp files of old.
    std::vector<std::string> leftovers;
};

const RunningListing& running_listing() {
    static int64_t listed_at = -1;
    static RunningListing listing;
    if (listed_at == folder_generation("running"))
        return listing;
    const std::vector<std::string> names = state_names("running");
    const std::set<std::string> present(names.begin(), names.end());
    listing = {};
    for (const std::string& name : names) {
        if (name[0] == '.') {
            // A supervisor's facts outlive their record only where a crash came between them.
            const bool lone_facts = ends_with(name, ".run") &&
                                    !present.count(name.substr(1, name.size() - 5) + ".json");
            if (ends_with(name, ".tmp") || lone_facts)
                listing.leftovers.push_back(name);
        } else if (ends_with(name, ".json")) {
            listing.ids.push_back(name.substr(0, name.size() - 5));
        } else if (ends_with(name, ".log") &&
                   !present.count(name.substr(0, name.size() - 4) + ".json")) {
            listing.leftovers.push_back(name);
        }
    }
    listed_at = folder_generation("running");
    return listing;
}

// True when the lock on the job's log is held, or cannot be tried: its supervisor (or the tool
// that claimed it) lives, or nothing can be told now. Whatever a crash leaves in running was
// left by a runner process that is gone, so only a job whose lock is free, or that has no log,
// needs its record read.
bool log_lock_held(const std::string& state, const std::string& id) {
    const LogLock lock = try_log_lock(state, id);
    return lock == LogLock::kHeld || lock == LogLock::kUnknown;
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

// Removes logs in running that no finished move took along (linked beside their record first,
// if it has none there).
void remove_running_leftovers() {
    const std::vector<std::string> leftovers = running_listing().leftovers;
    for (const std::string& name : leftovers)
        remove_leftover("running", name);
    if (!leftovers.empty())
        sync_state("running");
}

// Brings one queued or running job to a state that goes on; true when `job` is left queued
// or running, as read. A record that cannot be read (emptied by a power loss, say) is moved to
// failed with the reason in its log, where every tool can see and clear it; one that cannot be
// read at the moment (no file handle left) is left for the next look. Records of ended jobs need
// no look: a move writes the content first, so a record reaches its last folder with its last
// content.
bool repair_record(const std::string& state, const std::string& id, Record* job) {
    if (later_state(state, id)) {
        remove_record(state, id); // a move whose old half survived a crash
        return false;
    }
    const Load load = load_record(state, id, job);
    if (load == Load::kAbsent || load == Load::kError)
        return false;
    if (load == Load::kDamaged || job->id != id) {
        Record bare;
        bare.id = id;
        bare.finished = os::now_seconds();
        append_log(state, id, "velquint-runner: the job's record could not be read");
        move_job(state, "failed", bare);
        return false;
    }
    if (state == "running") {
        settle_running(*job);
        return false;
    }
    if (job->finished != 0) {
        move_job(state, ended_state(*job), *job); // a kill of a queued job, interrupted
        return false;
    }
    return true;
}

// The running jobs whose supervisor a look taken before this holding did not see alive
// (look_at_running); `taken` only while that look is this holding's to use.
struct RunningLook {
    bool taken = false;
    std::vector<std::string> suspects;
    int running = 0; // records seen in running
};
RunningLook before_lock;

void repair_running() {
    // Repairs change the listing: a copy.
    std::vector<std::string> ids = before_lock.taken ? before_lock.suspects : running_listing().ids;
    before_lock = {};
    for (const std::string& id : ids) {
        Record job;
        if (has_record("running", id) && !log_lock_held("running", id))
            repair_record("running", id, &job);
    }
}

// A queued job, with what orders it and the mark its record had when it was read.
struct Queued {
    std::string id;
    int64_t priority;
    int64_t submitted;
    FileMark mark;
    bool claimed;                   // for a supervisor, on the boot its record names
    std::vector<std::string> after; // the jobs it waits for (--after)
};

// The queue as the last settling found it, kept in the home between runner processes, so that
// settling reads only the records that changed since: a cache, never synced, written in place,
// whose header holds a checksum of the rest, so that a cache torn by a crash is no cache. Each
// entry counts only while its record's mark is the same; and where the store says the cache is
// exact (queue_cache_exact), without even a look at the mark. An entry's line holds its mark,
// its order and its claim, the number of jobs it waits for, and its id; a line for each of those
// follows it.
constexpr const char* kQueueFile = "queue";
constexpr const char* kQueueHeader = "velquint-runner queue 4 ";

uint64_t checksum(const char* text, std::size_t size) {
    uint64_t sum = 14695981039346656037ULL; // FNV-1a
    for (std::size_t i = 0; i < size; ++i)
        sum = (sum ^ static_cast<unsigned char>(text[i])) * 1099511628211ULL;
    return sum;
}

// Reads the number at `at` and the blank after it.
template <typename Number> bool read_number(const char*& at, const char* end, Number* value) {
    const auto [next, error] = std::from_chars(at, end, *value);
    if (error != std::errc() || next == end || *next != ' ')
        return false;
    at = next + 1;
    return true;
}

std::unordered_map<std::string, Queued> read_queue_cache() {
    std::unordered_map<std::string, Queued> cache;
    std::string text;
    const std::size_t header = std::strlen(kQueueHeader);
    if (!read_home_file(kQueueFile, &text) || text.compare(0, header, kQueueHeader) != 0)
        return cache;
    const std::size_t body = text.find('\n');
    uint64_t sum = 0;
    if (body == std::string::npos ||
        std::from_chars(text.data() + header, text.data() + body, sum, 16).ptr !=
            text.data() + body ||
        sum != checksum(text.data() + body + 1, text.size() - body - 1))
        return cache;
    const char* const end = text.data() + text.size();
    for (const char* at = text.data() + body + 1; at < end;) {
        const char* line_end = static_cast<const char*>(std::memchr(at, '\n', end - at));
        if (!line_end)
            break;
        Queued entry;
        int claimed = 0;
        std::size_t waits = 0;
        if (!(read_number(at, line_end, &entry.mark.number) &&
              read_number(at, line_end, &entry.mark.size) &&
              read_number(at, line_end, &entry.mark.modified) &&
              read_number(at, line_end, &entry.mark.changed) &&
              read_number(at, line_end, &entry.priority) &&
              read_number(at, line_end, &entry.submitted) && read_number(at, line_end, &claimed) &&
              read_number(at, line_end, &waits) && at < line_end))
            return {}; // the checksum held, so this is no cache this runner wrote
        entry.id.assign(at, line_end);
        entry.claimed = claimed != 0;
        at = line_end + 1;
        for (std::size_t i = 0; i < waits; ++i) {
            line_end = static_cast<const char*>(std::memchr(at, '\n', end - at));
            if (!line_end)
                return {};
            entry.after.emplace_back(at, line_end);
            at = line_end + 1;
        }
        cache.emplace(entry.id, entry);
    }
    return cache;
}

void write_queue_cache(const std::vector<Queued>& queue) {
    std::string text;
    char numbers[160];
    for (const Queued& entry : queue) {
        const auto has_newline = [](const std::string& id) {
            return id.find('\n') != std::string::npos;
        };
        if (has_newline(entry.id) ||
            std::any_of(entry.after.begin(), entry.after.end(), has_newline))
            continue; // read afresh each time instead
        std::snprintf(
            numbers, sizeof numbers, "%llu %lld %lld %lld %lld %lld %d %zu ",
            static_cast<unsigned long long>(entry.mark.number),
            static_cast<long long>(entry.mark.size), static_cast<long long>(entry.mark.modified),
            static_cast<long long>(entry.mark.changed), static_cast<long long>(entry.priority),
            static_cast<long long>(entry.submitted), entry.claimed ? 1 : 0, entry.after.size());
        text += numbers + entry.id + "\n";
        for (const std::string& id : entry.after)
            text += id + "\n";
    }
    char header[64];
    std::snprintf(header, sizeof header, "%s%016llx\n", kQueueHeader,
                  static_cast<unsigned long long>(checksum(text.data(), text.size())));
    if (write_home_scratch(kQueueFile, header + text))
        set_queue_cache_exact(true);
}

// Settles the queue and returns it: removes what an interrupted runner process left in
// "starting" (temp files of an older runner, logs whose record is elsewhere or gone), and
// repairs each queued record as repair_record does, reading only those whose mark changed since
// the last settling. One walk of the folder and at most one look at each record's mark, whatever
// the length of the queue; none where the cache is exact, and then leftovers are not looked for
// either: only a crash leaves them, and a crash leaves the store not clean.
std::vector<Queued> settle_queue() {
    // Settled already in this holding of the lock, and nothing changed since: the same queue.
    static int64_t settled_at = -1;
    static std::vector<Queued> settled;
    if (settled_at == folder_generation("starting"))
        return settled;
    const bool exact = queue_cache_exact();
    const std::unordered_map<std::string, Queued> cache = read_queue_cache();
    const std::vector<std::string> names = state_names("starting");
    std::unordered_set<std::string> present;
    if (!exact)
        present.insert(names.begin(), names.end());
    std::vector<Queued> queue;
    bool changed = false;
    bool removed = false;
    for (const std::string& name : names) {
        const bool temp = name[0] == '.' && ends_with(name, ".tmp");
        const bool lone_log = !exact && ends_with(name, ".log") &&
                              !present.count(name.substr(0, name.size() - 4) + ".json");
        if (temp || lone_log) {
            remove_leftover("starting", name);
            removed = true;
            continue;
        }
        if (name[0] == '.' || !ends_with(name, ".json"))
            continue;
        const std::string id = name.substr(0, name.size() - 5);
        const auto known = cache.find(id);
        if (exact && known != cache.end()) {
            queue.push_back(known->second);
            continue;
        }
        FileMark mark;
        if (!record_mark("starting", id, &mark)) {
            changed = true;
            continue;
        }
        if (known != cache.end() && known->second.mark == mark) {
            queue.push_back(known->second);
            continue;
        }
        changed = true;
        Record job;
        if (repair_record("starting", id, &job))
            queue.push_back({id, job.priority, job.submitted, mark, !job.boot.empty(), job.after});
    }
    if (removed)
        sync_state("starting");
    if (changed || queue.size() != cache.size() || !exact)
        write_queue_cache(queue);
    settled_at = folder_generation("starting");
    settled = queue;
    return queue;
}

// A claimed job counts as started while its claim holds: its supervisor (or the tool that
// claimed it) holds its log's lock, and moves it to running before its agent starts. A claim
// whose holder is gone while the job is still queued started nothing on this boot: the job is
// queued again. One written into the record (a submit's, of a job that starts at once) on a boot
// before this one may have run: it ends failed, never run twice.
enum class ClaimState { kHeld, kQueued, kEnded };
ClaimState check_claim(const std::string& id) {
    Record job;
    job.id = id;
    if (supervisor_state("starting", job) != Supervisor::kGone)
        return ClaimState::kHeld;
    if (!read_record("starting", id, &job))
        return ClaimState::kEnded; // a failure of the moment: the next settling looks again
    if (job.boot.empty())
        return ClaimState::kQueued; // claimed in the lock file alone
    if (job.boot != os::boot_id()) {
        append_log("starting", id, "velquint-runner: the job's supervisor was lost");
        job.finished = os::now_seconds();
        move_job("starting", "failed", job);
        return ClaimState::kEnded;
    }
    job.boot.clear();
    write_record("starting", job);
    return ClaimState::kQueued;
}

// The claims that still hold, each looked at (claims are few: at most the limit): one whose
// job left the queue is dropped, one whose holder is gone is repaired (check_claim). Returns
// how many hold.
int held_claims() {
    // Looked at once a holding: the claims this holding adds hold.
    static int64_t looked_at = -1;
    if (looked_at == lock_generation())
        return static_cast<int>(claimed_jobs().size());
    looked_at = lock_generation();
    std::vector<std::string> held;
    for (const std::string& id : claimed_jobs()) {
        if (check_claim(id) == ClaimState::kHeld)
            held.push_back(id);
    }
    set_claimed_jobs(held);
    return static_cast<int>(held.size());
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Where the jobs that a queued job waits for stand: all ended done, some not ended yet, or one
// that never will end done (failed, killed, or not in the store: pruned), which `why` names.
// Looked at by each id's state alone, never by reading a record.
enum class Waits { kReady, kWaiting, kNever };
Waits waits_of(const Queued& entry, std::string* why) {
    Waits waits = Waits::kReady;
    for (const std::string& id : entry.after) {
        const std::string state = find_state(id);
        if (state == "starting" || state == "running") {
            waits = Waits::kWaiting;
        } else if (state != "done") {
            *why = "velquint-runner: not started: job " + id +
                   (state.empty() ? " is not in the store (pruned)" : " ended " + state) +
                   ", and this job was to start after it ended done";
            return Waits::kNever;
        }
    }
    return waits;
}

// Ends a queued job that can never start, as failed, its log saying why.
bool end_never_startable(const std::string& id, const std::string& why) {
    Record job;
    if (!read_record("starting", id, &job) || job.finished != 0)
        return false;
    append_log("starting", id, why);
    job.finished = os::now_seconds();
    return move_job("starting", "failed", job);
}

// The waiting jobs that may start now: those that wait for nothing, or whose jobs all ended
// done. One whose jobs will never all end done is ended failed; as that may decide a job that
// waits for it in turn, the look is made again until nothing more ends. Holds no slot: a job
// left waiting is simply not started.
std::vector<const Queued*> startable(std::vector<const Queued*> waiting) {
    for (bool ended = true; ended;) {
        ended = false;
        std::vector<const Queued*> left;
        for (const Queued* entry : waiting) {
            std::string why;
            if (!entry->after.empty() && waits_of(*entry, &why) == Waits::kNever &&
                end_never_startable(entry->id, why)) {
                ended = true;
                continue;
            }
            left.push_back(entry);
        }
        waiting.swap(left);
    }
    std::vector<const Queued*> ready;
    for (const Queued* entry : waiting) {
        std::string why;
        if (entry->after.empty() || waits_of(*entry, &why) == Waits::kReady)
            ready.push_back(entry);
    }
    return ready;
}

// Starts queued jobs from `queue` while fewer than the limit are started: `started` counts the
// running jobs and the claims that hold. A claimed job that the claims do not list yet (after a
// repair, which starts them afresh) is looked at and counted here.
void start_from(std::vector<Queued> queue, int started) {
    const int limit = max_running();
    std::sort(queue.begin(), queue.end(), [](const Queued& a, const Queued& b) {
        if (a.priority != b.priority)
            return a.priority > b.priority;
        if (a.submitted != b.submitted)
            return a.submitted < b.submitted;
        return a.id < b.id;
    });
    std::vector<std::string> claims = claimed_jobs();
    std::vector<const Queued*> waiting;
    for (const Queued& entry : queue) {
        if (contains(claims, entry.id))
            continue;
        const ClaimState claim = entry.claimed ? check_claim(entry.id) : ClaimState::kQueued;
        if (claim == ClaimState::kHeld) {
            ++started;
            claims.push_back(entry.id);
        } else if (claim == ClaimState::kQueued) {
            waiting.push_back(&entry);
        }
    }
    for (const Queued* entry : startable(waiting)) {
        Record job;
        if (started >= limit)
            break;
        if (!read_record("starting", entry->id, &job))
            continue;
        if (launch_job(job)) {
            ++started;
            claims.push_back(job.id);
        } else if (!job.boot.empty() || supervisor_state("starting", job) != Supervisor::kGone) {
            ++started; // taken meanwhile by a supervisor of its own (an older runner's)
        }
    }
    set_claimed_jobs(claims);
}

// How many jobs run: the records in "running".
int running_count() {
    return static_cast<int>(running_listing().ids.size());
}

// The supervisor of a claimed job, in the process os::launch_supervisor made for it.
int supervise_launched(const std::string& id, os::File log, os::File lock) {
    // The launcher's changes are the launcher's to sync.
    forget_changes();
    lock_stats_holder("supervisor-start");
    return supervise_job(id, log, lock);
}

// Closes what a claim holds; its lock is let go with the last copy.
void close_claim(const Claim& claim) {
    os::close_file(claim.log_fd);
    os::close_file(claim.lock_fd);
}

// Hands the first claim this process made to its caller, a supervisor that supervises the job
// itself: no process is launched for it.
bool take_claim(std::string* id, os::File* log, os::File* lock) {
    if (claims.empty())
        return false;
    *id = claims.front().id;
    *log = claims.front().log_fd;
    *lock = claims.front().lock_fd;
    claims.erase(claims.begin());
    return true;
}

// Hands claimed jobs to supervisors that wait for one (supervisor.h), as many as wait, in one
// holding of the lock: such a job starts with no process started for it. The rest are left in
// `launching`, to launch.
void hand_to_waiting(std::vector<Claim>* launching) {
    if (!idle_seen())
        return; // no holding for nothing
    struct Handed {
        Claim claim;
        Waiting supervisor;
        std::string text;
    };
    std::vector<Handed> handed;
    std::vector<Claim> rest;
    // What this process changed before (the end of a supervisor's job) is made durable first:
    // the moves made here for the supervisors are left to them.
    sync_changes();
    {
        lock_stats_holder("launch");
        StoreLock lock;
        for (const Claim& claim : *launching) {
            Waiting supervisor;
            std::string text;
            if (!lock.held() || !take_waiting(&supervisor)) {
                rest.push_back(claim);
            } else if (start_for(claim.id, supervisor, &text)) {
                handed.push_back({claim, supervisor, text});
            } else {
                // Not to run, or not movable: left claimed in the lock file alone, its lock free
                // once closed, for settling to queue again. The supervisor, handed nothing, ends.
                os::close_file(supervisor.call);
                close_claim(claim);
            }
        }
        lock.release();
        forget_changes(); // a start that must be durable is made so by its supervisor
    }
    for (const Handed& job : handed) {
        // One gone meanwhile leaves the job's lock free once closed here: found lost.
        os::hand_off(job.supervisor.call, job.text, job.claim.log_fd, job.claim.lock_fd);
        os::close_file(job.supervisor.call);
        close_claim(job.claim);
    }
    launching->swap(rest);
}

} // namespace

Supervisor supervisor_state(const std::string& state, const Record& job) {
    // A supervisor holds an exclusive lock on its job's log for as long as it lives. A lock
    // cannot outlive its holder, and a reused pid cannot take it, so only a lock taken here
    // proves the supervisor gone.
    switch (try_log_lock(state, job.id)) {
    case LogLock::kFree:
        return Supervisor::kGone;
    case LogLock::kHeld:
        return Supervisor::kAlive;
    case LogLock::kUnknown:
        return Supervisor::kUnknown;
    case LogLock::kNoLog:
        break;
    }
    // No log to lock: a queued job's supervisor would have made it; a running job's supervisor
    // is judged by its process.
    if (state == "starting")
        return Supervisor::kGone;
    return supervisor_process_gone(job) ? Supervisor::kGone : Supervisor::kUnknown;
}

void ask_supervisor_to_kill(const Record& job) {
    if (job.boot == os::boot_id() && supervisor_state("running", job) == Supervisor::kAlive)
        os::ask_supervisor_to_end(job.pid, job.pid_start, job_marker(job.id));
}

bool launch_job(const Record& queued) {
    // The log's lock is taken here and held by the supervisor from its launch on, so that the
    // job is never seen started without it, and no second supervisor is started for it
    // meanwhile. The claim is kept in the lock file alone (claimed_jobs), never written into
    // the record: it starts nothing that a power loss could start again, since a supervisor
    // whose record holds no claim makes its move to running durable before its agent starts.
    // The fork waits for launch_claimed, once the store lock is let go.
    Claim claim = {queued.id, open_log("starting", queued.id, os::Open::kAppend),
                   open_log("starting", queued.id, os::Open::kRead)};
    if (claim.log_fd != os::kNone && claim.lock_fd != os::kNone &&
        os::lock_file(claim.lock_fd, false)) {
        claims.push_back(claim);
        return true;
    }
    close_claim(claim);
    return false;
}

void launch_claimed(bool last) {
    if (claims.empty())
        return;
    std::fflush(nullptr);
    // The claims are this launch's alone: a supervisor launched here never launches the others.
    std::vector<Claim> launching;
    launching.swap(claims);
    // A launcher that ends right after lets its caller's pipes go first, so that a caller
    // reading to their end has the answer without waiting for the supervisors.
    if (last)
        os::let_caller_go();
    hand_to_waiting(&launching);
    for (const Claim& claim : launching) {
        // A launch that failed leaves the job claimed, its lock free once closed here: the next
        // runner tool queues it again and launches it.
        os::launch_supervisor(claim.id, claim.log_fd, claim.lock_fd, supervise_launched);
        close_claim(claim);
    }
}

int supervise_job(const std::string& id, os::File log, os::File lock) {
    static const AfterEnd after = {[] { settle(); }, take_claim, launch_claimed};
    return supervise(id, log, lock, after);
}

int supervise_local(const std::vector<std::string>& arguments) {
    std::string why;
    if (open_store(false, &why) != StoreStatus::kReady) {
        std::fprintf(stderr, "velquint-runner: %s\n", why.c_str());
        return 1;
    }
    return os::supervise_local_main(arguments, supervise_launched);
}

void start_queued() {
    backend().start_queued();
}

void look_at_running() {
    before_lock = {};
    const std::vector<std::string> ids = list_state("running");
    for (const std::string& id : ids) {
        if (!log_lock_held("running", id))
            before_lock.suspects.push_back(id);
    }
    before_lock.running = static_cast<int>(ids.size());
    before_lock.taken = true;
}

// True when the local backend would start `job` next: a slot is free, and no queued job comes
// before it (claimed ones hold their slot and do not).
bool first_to_start(const Record& job) {
    if (backend().start_queued != start_local_queue ||
        running_count() + held_claims() >= max_running())
        return false;
    // A job that waits for others is not ahead of it: the settling just done started every one
    // whose wait was over while a slot was free.
    for (const Queued& entry : settle_queue()) {
        if (!contains(claimed_jobs(), entry.id) && entry.after.empty() &&
            (entry.claimed || entry.priority >= job.priority))
            return false;
    }
    return true;
}

bool may_start_at_once() {
    // The look just taken before the lock (look_at_running) has counted them already.
    const int running =
        before_lock.taken ? before_lock.running : static_cast<int>(list_state("running").size());
    // A slot that a claim holds is not free either, and a queued job that is not claimed comes
    // first: guessed wrong, the record would be written again and synced under the lock, which
    // every other submit and end waits for. (The queue is looked at only while a slot is free.)
    if (backend().start_queued != start_local_queue)
        return false;
    const int claims = claims_seen();
    return running + claims < max_running() &&
           static_cast<int>(list_state("starting").size()) <= claims;
}

bool queue_job(Record job, PreparedRecord* prepared, bool claimed) {
    // A job that starts at once is written claimed, so that its supervisor may start the agent
    // before its move to running is durable: after a power loss the claim tells that the job
    // may have run.
    // A job that waits for others is started by the queue alone, which looks at them. Asked
    // before the log is made, so that the queue read for it is read once in this holding.
    const bool first = claimed && job.after.empty() && first_to_start(job);
    Claim claim = {job.id, open_log("starting", job.id, os::Open::kAppendFresh), os::kNone};
    if (claim.log_fd != os::kNone && first) {
        claim.lock_fd = open_log("starting", job.id, os::Open::kRead);
        if (claim.lock_fd != os::kNone && os::lock_file(claim.lock_fd, false))
            job.boot = os::boot_id();
    }
    if (!create_record("starting", job, prepared)) {
        close_claim(claim);
        return false;
    }
    if (job.boot.empty()) {
        close_claim(claim);
        start_queued();
        return true;
    }
    // Claimed: the settling of this holding started every job it could, and none of them
    // comes after this one, so nothing else can start now.
    claims.push_back(claim);
    std::vector<std::string> ids = claimed_jobs();
    ids.push_back(job.id);
    set_claimed_jobs(ids);
    return true;
}

void end_waiting_that_never_start() {
    if (backend().start_queued != start_local_queue)
        return;
    const std::vector<Queued> queue = settle_queue();
    std::vector<const Queued*> waiting;
    for (const Queued& entry : queue) {
        if (!entry.after.empty() && !entry.claimed && !contains(claimed_jobs(), entry.id))
            waiting.push_back(&entry);
    }
    if (!waiting.empty())
        startable(waiting);
}

void start_local_queue() {
    const int started = running_count() + held_claims();
    if (started >= max_running())
        return; // every slot taken: the queue need not be read
    start_from(settle_queue(), started);
}

bool limit_given() {
    return given_limit() > 0;
}

int max_running() {
    const int given = given_limit();
    if (given > 0)
        return given;
    const int kept = stored_limit();
    return kept > 0 ? kept : kDefaultMaxRunning;
}

void fire_when_settling(void (*fire_due_schedules)()) {
    g_fire_due_schedules = fire_due_schedules;
}

void settle(bool whole) {
    keep_limit();
    // Only a runner process that died holding the lock, or a restart of the system, leaves
    // half-made changes: temp files, logs a move left behind, records in two folders, claims
    // nobody lists. Then the store is brought back whole, once.
    if (whole || !store_left_clean()) {
        set_queue_cache_exact(false); // every queued record's mark is looked at
        clear_temp();
        remove_running_leftovers();
        settle_queue();
        store_repaired();
    }
    // A supervisor can die at any moment, not only holding the lock: the running jobs are
    // looked at by every holder.
    repair_running();
    backend().check();
    // Schedules fire on the submitting host, never on a node that runs a supervisor.
    if (!on_node() && g_fire_due_schedules)
        g_fire_due_schedules();
    start_queued(); // which reads the queue only when a slot is free
}
