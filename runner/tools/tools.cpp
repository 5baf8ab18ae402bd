#include "tools/tools.h"

#include "backends/backend.h"
#include "jobs/agent.h"
#include "jobs/args.h"
#include "jobs/jobs.h"
#include "jobs/limits.h"
#include "json_text.h"
#include "os/os.h"
#include "schedules/schedules.h"
#include "store/store.h"
#include "tools/listing.h"
#include "tools/table.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// How long kill waits, beyond the grace, for the job's processes to be gone before it leaves
// the rest to the supervisor and the next runner tool.
constexpr int kKillEndMilliseconds = 10000;
constexpr int kKillPollMilliseconds = 10;
// Every this many looks, the kill settles the store, in case the supervisor was lost.
constexpr int kKillSettleEvery = 50;
// How long after the grace a kill ends what still runs itself, should the supervisor not have.
constexpr int kKillHardMarginMilliseconds = 2000;

int64_t submitter_umask = 022;

constexpr const char* kTopUsage =
    "usage: velquint-runner-top [--once] [--output-json] [--state STATE]\n"
    "Lists the jobs of the store and its schedules: for a person, a table of the queued jobs\n"
    "in the order they will start (highest priority first, then oldest), then the running\n"
    "and the ended ones; with --output-json, one JSON line for a program.\n"
    "--state lists only the jobs in STATE (starting or queued, running, done, failed,\n"
    "killed); the counts stay those of every job.\n"
    "See velquint-runner(1).\n";

void answer(const std::string& json) {
    os::print_line(json);
}

int fail(int status, const std::string& error) {
    os::print_error(error);
    return status;
}

// Adds one element to a comma-separated JSON list.
void add_item(std::string& list, const std::string& item) {
    if (!list.empty())
        list += ',';
    list += item;
}

bool parse_integer(const std::string& text, int64_t* value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    *value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// The store as a tool finds it. When refused, the answer has been given and `status` is the
// tool's; `absent` tells a store that does not exist yet.
struct StoreUse {
    bool refused;
    bool absent;
    int status;
};

// Opens and checks the store before a tool uses it, making it first with `create`.
StoreUse use_store(bool create) {
    std::string why;
    const StoreStatus store = open_store(create, &why);
    if (store == StoreStatus::kRefused)
        return {true, false, fail(1, why)};
    return {false, store == StoreStatus::kAbsent, 0};
}

int lock_failed() {
    return fail(1, std::string("cannot lock the job store: ") + os::last_error_text());
}

// Empty when the agent can be started as the job will start it; else why not.
std::string agent_problem(const Record& job) {
    os::AgentStart start;
    std::string why;
    if (!agent_start(job, {}, &start, &why))
        return why;
    return os::agent_problem(start);
}

// A new job's id: "j" and the microsecond it was submitted in, `later` on when that one is taken.
std::string submitted_id(int64_t submitted, int64_t later) {
    std::string id = std::to_string(submitted / 1000 + later);
    id.insert(id.begin(), 'j'); // not "j" + ...: GCC 12 warns of it wrongly at -O3
    return id;
}

// The job id stands first, whatever it looks like.
std::string job_id_argument(const ToolArgs& args) {
    return args.empty() ? std::string{} : args[0];
}

// Adds the ids of a comma-separated list to `ids`, each once; false for an empty one.
bool add_job_ids(const std::string& list, std::vector<std::string>* ids) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = list.find(',', from);
        const std::string id = list.substr(from, comma == std::string::npos ? comma : comma - from);
        if (id.empty())
            return false;
        if (std::find(ids->begin(), ids->end(), id) == ids->end())
            ids->push_back(id);
        if (comma == std::string::npos)
            return true;
        from = comma + 1;
    }
}

// The schedules as top shows them to a person, after the jobs: empty when there are none.
std::string schedules_table() {
    const std::vector<Record> schedules = all_schedules();
    if (schedules.empty())
        return {};
    const int64_t now = os::now_seconds();
    std::vector<std::vector<std::string>> rows = {
        {"SCHEDULE", "WHEN", "NEXT", "LAST", "MISSED", "REPOSITORY", "COMMAND"}};
    for (const Record& s : schedules) {
        rows.push_back({printable(s.id), printable(s.cron), local_time(next_due(s, now)),
                        local_time(s.due), std::to_string(s.missed), printable(s.repo),
                        printable(s.args.empty() ? s.agent : s.agent + " " + s.args)});
    }
    std::string table = "\n"; // appended to: GCC 12 warns wrongly of "\n" + columns(rows) at -O3
    table += columns(rows);
    return table;
}

bool is_state(const std::string& name) {
    for (const char* const* state = kStates; *state; ++state) {
        if (name == *state)
            return true;
    }
    return false;
}

// Queues a job whose settings are checked: what a submit does once its arguments are read.
int queue_submitted(Record job);

// submit --again ID: a new job with the settings of job ID (job_settings), in whatever state
// that job is. Its -e values are read back from the record, and never shown.
int submit_again(const ToolArgs& args) {
    if (args.size() < 2 || args[1].empty())
        return fail(2, "usage: velquint-runner-submit --again ID [--output-json]");
    const std::string& id = args[1];
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] != "--output-json")
            return fail(2, "unexpected argument " + args[i] +
                               " (--again takes the settings of job " + id + " as they were)");
    }
    if (is_schedule_id(id))
        return fail(1, id + " is a schedule, not a job");
    const StoreUse store = use_store(false);
    if (store.refused)
        return store.status;
    if (store.absent)
        return fail(1, "no job " + id);
    Record old;
    {
        // Under the lock, so that a job that moves meanwhile is read in one state or the next.
        StoreLock lock;
        if (!lock.held())
            return lock_failed();
        settle();
        const std::string state = find_state(id);
        if (state.empty())
            return fail(1, "no job " + id);
        if (!read_record(state, id, &old))
            return fail(1, "cannot read job " + id);
    }
    launch_claimed(false); // what the settling claimed starts now, not after this submit
    Record job = job_settings(old);
    if (os::absolute_folder(job.repo).empty())
        return fail(1, "job " + id + "'s repository folder " + job.repo + " is gone");
    const std::string problem = agent_problem(job);
    if (!problem.empty())
        return fail(1, problem);
    return queue_submitted(job);
}

} // namespace

void set_submitter_umask(int64_t mask) {
    submitter_umask = mask;
}

int submit(const ToolArgs& args) {
    if (!args.empty() && args[0] == "--again")
        return submit_again(args);
    // REPO and AGENT come first, whatever they look like: a repository may start with a dash.
    if (args.size() < 2 || args[0].empty() || args[1].empty())
        return fail(2, "usage: velquint-runner-submit REPO AGENT [--args TEXT] [--priority P] "
                       "[--sched SCHEDULE] [-e NAME=VALUE]... [--after ID[,ID...]] "
                       "[--timeout DURATION] [--retries N] [--label TEXT] --output-json, "
                       "or velquint-runner-submit --again ID");
    Record job;
    job.repo = os::absolute_folder(args[0]);
    if (job.repo.empty())
        return fail(2, "no repository folder " + args[0]);
    job.agent = args[1];
    bool scheduled = false; // an empty --sched is a schedule that does not parse, not a job now
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--output-json") {
            continue;
        } else if (a == "--args" && has_value) {
            job.args = args[++i];
        } else if (a == "--priority" && has_value) {
            if (!parse_integer(args[++i], &job.priority))
                return fail(2, "priority must be an integer");
        } else if (a == "--sched" && has_value) {
            job.sched = args[++i];
            scheduled = true;
        } else if (a == "-e" && has_value) {
            const std::string& pair = args[++i];
            if (pair.find('=') == std::string::npos || pair[0] == '=')
                return fail(2, "-e takes NAME=VALUE");
            job.env.push_back(pair);
        } else if (a == "--label" && has_value) {
            job.label = args[++i];
        } else if (a == "--after" && has_value) {
            if (!add_job_ids(args[++i], &job.after))
                return fail(2, "--after takes job ids separated by commas");
        } else if (a == "--timeout" && has_value) {
            if (!parse_duration(args[++i], &job.timeout) || job.timeout == 0 ||
                job.timeout > kMaxTimeoutSeconds)
                return fail(2, "--timeout takes a whole number of seconds (90 or 90s), minutes "
                               "(15m), hours (2h) or days (1d), more than 0 and at most " +
                                   duration_text(kMaxTimeoutSeconds));
        } else if (a == "--retries" && has_value) {
            if (!parse_integer(args[++i], &job.retries) || job.retries < 0 ||
                job.retries > kMaxRetries)
                return fail(2, "--retries takes a number from 0 to " + std::to_string(kMaxRetries));
        } else {
            return fail(2, "unexpected argument " + a);
        }
    }
    // A schedule's jobs start when they are due, not after jobs that ended long before.
    if (scheduled && !job.after.empty())
        return fail(2, "--after cannot be given with --sched");
    // Refused now, not when the job starts: a text that does not split runs nothing.
    job.args_split = kNativeArgsRule;
    std::vector<std::string> words;
    std::string why;
    if (!split_args(job.args, job.args_split, &words, &why))
        return fail(2, why);
    // The job runs in the submitter's environment and with its umask, whoever starts it later.
    job.base_env = os::environment();
    job.umask = submitter_umask;
    const std::string problem = agent_problem(job);
    if (!problem.empty())
        return fail(2, problem);
    if (scheduled)
        return submit_schedule(job, args[0], args[1]);
    return queue_submitted(job);
}

namespace {

int queue_submitted(Record job) {
    const StoreUse store = use_store(true);
    if (store.refused)
        return store.status;
    // Slurm starts a job when the cluster does, where the runner's queue cannot hold it back.
    if (!job.after.empty() && std::string(home_backend().name) != "local")
        return fail(2, "--after is not available with the Slurm backend: submit the job once "
                       "the jobs it waits for have ended, or use the local backend");
    look_at_running(); // outside the lock, which many submitters want at once
    // The record is written and synced before the lock, claimed or not as it will most likely
    // be, so that under the lock only its name is made.
    job.submitted = os::now_nanoseconds();
    job.id = submitted_id(job.submitted, 0);
    PreparedRecord prepared;
    const bool claimed = job.after.empty() && may_start_at_once();
    {
        Record guess = job;
        if (claimed)
            guess.boot = os::boot_id();
        prepare_record(guess, &prepared);
    }
    {
        StoreLock lock;
        if (!lock.held())
            return lock_failed();
        settle();
        // Every job waited for is in the store now. As a new job can only name jobs older than
        // itself, and its list never changes, no cycle of jobs waiting for each other can form.
        for (const std::string& id : job.after) {
            if (find_state(id).empty()) {
                discard_prepared(&prepared);
                return fail(2, "--after: no job " + id);
            }
        }
        // Unique under the lock: no other submit can pick the same id meanwhile.
        for (int64_t n = 1; !find_state(job.id).empty(); ++n)
            job.id = submitted_id(job.submitted, n);
        const bool queued = queue_job(job, &prepared, claimed);
        discard_prepared(&prepared);
        if (!queued)
            return fail(1, "cannot write the job record");
        home_backend().reserve(job.id);
        lock.release();
        // An answer promises that the job outlives a power loss.
        if (!sync_changes())
            return fail(1, "job " + job.id +
                               " is queued, but its record may not outlive a power loss: " +
                               os::last_error_text());
    }
    // Handed to Slurm, with the lock let go: a submit that waits on Slurm holds up no other.
    home_backend().outside_lock();
    // The record is durable now: the answer may be given. The supervisor is launched after it
    // (launch_claimed), so that the answer waits for nothing but the record.
    answer("{\"ok\":true,\"id\":" + json_string(job.id) + "}");
    return 0;
}

} // namespace

int jump(const ToolArgs& args) {
    const std::string id = job_id_argument(args);
    bool has_priority = false;
    int64_t priority = 0;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--priority") {
            if (!parse_integer(args[i + 1], &priority))
                return fail(2, "priority must be an integer");
            has_priority = true;
            break;
        }
    }
    if (is_schedule_id(id))
        return jump_schedule(id, has_priority, priority);
    const StoreUse store = use_store(false);
    if (store.refused)
        return store.status;
    if (store.absent)
        return fail(1, "no job " + id);
    Record job;
    int64_t previous = 0;
    {
        StoreLock lock;
        if (!lock.held())
            return lock_failed();
        settle();
        const std::string state = find_state(id);
        if (state.empty())
            return fail(1, "no job " + id);
        if (state != "starting")
            return fail(1, "job " + id + " is " + state + ", not queued");
        if (!read_record("starting", id, &job))
            return fail(1, "cannot read job " + id);
        if (!has_priority) {
            // Ahead of every other queued job: one above the highest of theirs.
            priority = job.priority;
            for (const std::string& other : list_state("starting")) {
                Record queued;
                if (other == id || !read_record("starting", other, &queued) ||
                    queued.priority < priority)
                    continue;
                if (queued.priority == INT64_MAX)
                    return fail(1, "cannot move job " + id + " ahead: job " + other +
                                       " has the highest priority there is");
                priority = queued.priority + 1;
            }
        }
        previous = job.priority;
        job.priority = priority;
        if (!write_record("starting", job))
            return fail(1, "cannot write job " + id);
        start_queued();
    }
    // Where the jobs queue outside the store, once the lock is let go; what it refuses leaves
    // the job where it was.
    std::string why;
    if (!home_backend().reorder(job, !has_priority, priority, &why)) {
        StoreLock lock;
        Record now;
        if (lock.held() && read_record("starting", id, &now) && now.priority == priority) {
            now.priority = previous;
            write_record("starting", now);
        }
        return fail(1, "cannot move job " + id + ": " + why);
    }
    answer("{\"ok\":true,\"id\":" + json_string(id) + ",\"priority\":" + std::to_string(priority) +
           "}");
    return 0;
}

// A queued job is killed at once. A running one is marked first, so that a kill interrupted at
// any point is finished by the next runner tool; then its supervisor is asked to end it, which
// gives every process of the job SIGTERM, SIGKILL after the grace, and records the job as
// killed once none is left, so that its slot is never given away while it still runs. A lost
// supervisor's job is ended by settling instead.
int kill_job(const ToolArgs& args) {
    const std::string id = job_id_argument(args);
    if (is_schedule_id(id))
        return kill_schedule(id);
    const StoreUse store = use_store(false);
    if (store.refused)
        return store.status;
    if (store.absent)
        return fail(1, "no job " + id);
    bool queued = false;
    Record job;
    std::string why;
    {
        StoreLock lock;
        if (!lock.held())
            return lock_failed();
        settle();
        const std::string state = find_state(id);
        if (state.empty())
            return fail(1, "no job " + id);
        if (state != "starting" && state != "running")
            return fail(1, "job " + id + " already ended as " + state);
        if (!read_record(state, id, &job))
            return fail(1, "cannot read job " + id);
        if (job.kill_requested == 0) {
            job.kill_requested = os::now_seconds();
            append_log(state, id, "velquint-runner: killed");
        }
        if (state == "starting") {
            // A supervisor forked for it meanwhile finds it gone and starts nothing.
            job.finished = os::now_seconds();
            move_job("starting", "killed", job);
            end_waiting_that_never_start(); // those that waited for it, slot or no slot
            start_queued();
            queued = true;
        } else {
            // The supervisor is asked first: one that is asked ends the job as killed whether
            // or not the record says so yet, so that a tool that dies in between loses no kill.
            // One that has not yet written its pid into the record finds the kill there.
            home_backend().cancel(job, false, &why);
            if (!write_record("running", job))
                return fail(1, "cannot write job " + id);
        }
    }
    // Out of the cluster's queue too, or a running job's processes asked to end there, with the
    // lock let go. A queued job's batch job that cannot be cancelled now runs nothing: its
    // supervisor finds the job ended.
    const bool told = home_backend().cancel_outside(job, false, &why);
    if (queued) {
        answer("{\"ok\":true,\"id\":" + json_string(id) + ",\"state\":\"killed\"}");
        return 0;
    }
    if (!told)
        return fail(1, "job " + id + " is marked killed, but Slurm cannot be asked to cancel job " +
                           job.slurm_job + " now (" + why +
                           "); a later runner tool cancels it once Slurm answers");
    // A rename is atomic, so the state is read without the lock; the lock is taken now and then
    // to settle, which ends the job itself if its supervisor is lost meanwhile.
    const int polls = (kKillGraceSeconds * 1000 + kKillEndMilliseconds) / kKillPollMilliseconds;
    std::string state = find_state(id);
    for (int poll = 1; state == "running" && poll <= polls; ++poll) {
        os::sleep_milliseconds(kKillPollMilliseconds);
        if (poll ==
            (kKillGraceSeconds * 1000 + kKillHardMarginMilliseconds) / kKillPollMilliseconds)
            home_backend().cancel_outside(job, true, &why);
        if (poll % kKillSettleEvery == 0) {
            {
                StoreLock lock;
                if (lock.held()) {
                    settle();
                    // Settling leaves a living supervisor alone: it is asked again, in case a
                    // look that failed kept the first signal from going.
                    ask_supervisor_to_kill(job);
                }
            }
            launch_claimed(false);
            home_backend().outside_lock(); // Slurm's word on a job whose node lost it
        }
        state = find_state(id);
    }
    if (state == "running")
        return fail(1, "job " + id + " is still ending; kill it again to finish");
    if (state != "killed")
        return fail(1, "job " + id + " ended as " + state + " before the kill");
    if (!home_backend().wait_gone(job))
        return fail(1, "job " + id + " is recorded killed, but Slurm still holds job " +
                           job.slurm_job);
    answer("{\"ok\":true,\"id\":" + json_string(id) + ",\"state\":\"killed\"}");
    return 0;
}

int top(const ToolArgs& args) {
    if (std::find(args.begin(), args.end(), "--help") != args.end() ||
        std::find(args.begin(), args.end(), "-h") != args.end()) {
        std::fputs(kTopUsage, stdout);
        return 0;
    }
    // One state's jobs alone; "queued" is what the table's head calls those starting.
    std::string only_state;
    const auto state_option = std::find(args.begin(), args.end(), "--state");
    if (state_option != args.end()) {
        only_state = state_option + 1 == args.end() ? "" : *(state_option + 1);
        if (only_state == "queued")
            only_state = "starting";
        if (!is_state(only_state))
            return fail(2, "--state takes starting (or queued), running, done, failed or killed");
    }
    const bool json = std::find(args.begin(), args.end(), "--output-json") != args.end();
    // A limit given is kept, also on a home that does not exist yet: the answer shows it, and
    // the jobs submitted next must keep to it.
    const StoreUse store = use_store(limit_given());
    if (store.refused)
        return store.status;
    if (!store.absent)
        home_backend().outside_lock(); // what Slurm says, before the snapshot
    // One snapshot under the lock, so that a job that moves is listed once.
    StoreLock lock;
    if (!store.absent) {
        if (!lock.held())
            return lock_failed();
        settle(true);
    }
    const int limit = home_backend().limited ? max_running() : 0;
    if (json) {
        print_listing(runner_home(), limit,
                      backend_json() + ",\"schedules\":" + schedules_listing_json(false),
                      only_state);
        return 0;
    }
    // For a person: the whole table at once, since its columns fit the widest entry.
    std::vector<ListedJob> listed;
    for (const char* const* state = kStates; !store.absent && *state; ++state) {
        std::vector<std::string> ids = list_state(*state);
        std::sort(ids.begin(), ids.end());
        for (const std::string& id : ids) {
            Record job;
            const Load load = load_record(*state, id, &job);
            if (load == Load::kAbsent)
                continue;
            if (load != Load::kOk) {
                job = Record();
                job.id = id;
            }
            listed.push_back({*state, job, load != Load::kOk});
        }
    }
    std::fputs(job_table(listed, limit, runner_home(), os::now_seconds(), only_state).c_str(),
               stdout);
    std::fputs(schedules_table().c_str(), stdout);
    return 0;
}

int prune(const ToolArgs&) {
    const StoreUse store = use_store(false);
    if (store.refused)
        return store.status;
    std::string removed;
    int count = 0;
    if (!store.absent) {
        StoreLock lock;
        if (!lock.held())
            return lock_failed();
        settle(true);
        for (const char* state : {"done", "failed", "killed"}) {
            for (const std::string& id : list_state_by_inode(state)) {
                if (!remove_job(state, id))
                    continue;
                add_item(removed, json_string(id));
                ++count;
            }
            sync_state(state);
        }
    }
    answer("{\"ok\":true,\"removed\":" + std::to_string(count) + ",\"ids\":[" + removed + "]}");
    return 0;
}
