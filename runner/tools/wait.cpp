// velquint-runner wait: waits for several jobs at once, answering one line for each as it ends.
// It looks at the state folders (a few file lookups a job) between short sleeps, holding the
// store lock only for a moment now and then to settle, so that a job whose supervisor was lost
// still ends and queued jobs still start while nothing else runs a runner tool.
#include "tools/tools.h"

#include "backends/backend.h"
#include "jobs/jobs.h"
#include "jobs/limits.h"
#include "json_text.h"
#include "os/os.h"
#include "store/store.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Between looks at the store; longer by a millisecond for each kJobsPerMillisecond jobs still
// waited for, up to kMostPollMilliseconds, so that a wait on thousands of jobs stays cheap.
constexpr int64_t kPollMilliseconds = 100;
constexpr int64_t kJobsPerMillisecond = 10;
constexpr int64_t kMostPollMilliseconds = 1000;
// Between settlings of the store, each a short holding of its lock.
constexpr int64_t kSettleMilliseconds = 2000;

constexpr const char* kUsage =
    "usage: velquint-runner wait [ID]... [--all] [--timeout DURATION]\n"
    "Waits for the jobs named, and with --all for every job queued or running when it starts,\n"
    "printing one JSON line for each as it ends. DURATION: 90, 90s, 15m, 2h or 1d; none waits\n"
    "as long as it takes. Exit status 0 when every job ended done, 1 when any did not or is\n"
    "unknown, 3 when the timeout ran out first (a line for each job still waited for).\n"
    "See velquint-runner(1).\n";

struct Waited {
    std::string id;
    bool pending = true;
    std::string state; // where the last look found it; empty before it was found
};

int fail(int status, const std::string& error) {
    os::print_error(error);
    return status;
}

bool ended(const std::string& state) {
    return state == "done" || state == "failed" || state == "killed";
}

// The line of a job that ended: its state, and its agent's exit status where it has one.
void print_ended(const std::string& id, const std::string& state) {
    Record job;
    const bool read = read_record(state, id, &job);
    os::print_line("{\"ok\":true,\"id\":" + json_string(id) + ",\"status\":" + json_string(state) +
                   ",\"finished\":true,\"exit\":" +
                   (read && job.exit >= 0 ? std::to_string(job.exit) : "null") + "}");
}

// The state of a job now. A job moves forward through the folders in the order they are
// looked at, so one look finds it wherever it is; a job found nowhere is looked for once more,
// in case the look fell between a prune's removal of its record and of its log.
std::string state_now(const std::string& id) {
    const std::string state = find_state(id);
    return state.empty() ? find_state(id) : state;
}

// Settles the store for a moment, so that what a lost supervisor left ends and queued jobs
// start; the supervisors it claims start at once, not when the wait ends.
void settle_now() {
    {
        StoreLock lock;
        if (lock.held())
            settle();
    }
    launch_claimed(false);
    home_backend().outside_lock(); // Slurm's word on the jobs it holds
}

} // namespace

int wait_jobs(const ToolArgs& args) {
    std::vector<Waited> jobs;
    bool all = false;
    bool limited = false;
    int64_t timeout_seconds = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--all") {
            all = true;
        } else if (a == "--output-json") {
            continue; // the only output there is
        } else if (a == "--timeout") {
            if (i + 1 == args.size() || !parse_duration(args[++i], &timeout_seconds))
                return fail(2, "--timeout takes a duration: 90, 90s, 15m, 2h or 1d");
            limited = true;
        } else if (a.empty() || a[0] == '-') {
            return fail(2, "unexpected argument " + a +
                               " (usage: velquint-runner wait [ID]... [--all] "
                               "[--timeout DURATION])");
        } else if (std::none_of(jobs.begin(), jobs.end(),
                                [&](const Waited& job) { return job.id == a; })) {
            jobs.push_back({a, true, {}});
        }
    }
    if (jobs.empty() && !all)
        return fail(2, "wait takes job ids, or --all (velquint-runner wait --help)");
    const int64_t deadline = os::monotonic_milliseconds() + timeout_seconds * 1000;

    std::string why;
    const StoreStatus store = open_store(false, &why);
    if (store == StoreStatus::kRefused)
        return fail(1, why);
    if (store == StoreStatus::kReady) {
        home_backend().outside_lock();
        // The jobs of --all as one snapshot, the store settled first.
        {
            StoreLock lock;
            if (!lock.held())
                return fail(1, std::string("cannot lock the job store: ") + os::last_error_text());
            settle();
            for (const char* state : {"starting", "running"}) {
                std::vector<std::string> ids = all ? list_state(state) : std::vector<std::string>{};
                std::sort(ids.begin(), ids.end());
                for (const std::string& id : ids) {
                    if (std::none_of(jobs.begin(), jobs.end(),
                                     [&](const Waited& job) { return job.id == id; }))
                        jobs.push_back({id, true, {}});
                }
            }
        }
        launch_claimed(false);
    }

    bool all_done = true;
    std::size_t pending = jobs.size();
    // Each job's line as it ends; an unknown one at once.
    auto look = [&](Waited& job) {
        const std::string state = store == StoreStatus::kReady ? state_now(job.id) : "";
        if (state.empty()) {
            // Unknown from the start, or removed (pruned) before this wait saw how it ended.
            os::print_line(
                "{\"ok\":false,\"id\":" + json_string(job.id) + ",\"error\":" +
                json_string(job.state.empty() ? "unknown job" : "removed before its end was seen") +
                "}");
        } else if (!ended(state)) {
            job.state = state;
            return;
        } else {
            print_ended(job.id, state);
        }
        all_done = all_done && state == "done";
        job.pending = false;
        --pending;
    };
    for (Waited& job : jobs)
        look(job);
    int64_t settled = os::monotonic_milliseconds();
    while (pending > 0) {
        const int64_t now = os::monotonic_milliseconds();
        if (limited && now >= deadline)
            break;
        int64_t pause =
            std::min(kMostPollMilliseconds,
                     kPollMilliseconds + static_cast<int64_t>(pending) / kJobsPerMillisecond);
        if (limited)
            pause = std::min(pause, deadline - now);
        os::sleep_milliseconds(pause);
        if (os::monotonic_milliseconds() - settled >= kSettleMilliseconds) {
            settle_now();
            settled = os::monotonic_milliseconds();
        }
        for (Waited& job : jobs) {
            if (job.pending)
                look(job);
        }
    }
    if (pending == 0)
        return all_done ? 0 : 1;
    // The timeout ran out: a line for each job still queued or running, as the client's wait
    // answers one.
    for (const Waited& job : jobs) {
        if (!job.pending)
            continue;
        os::print_line("{\"ok\":true,\"id\":" + json_string(job.id) + ",\"status\":" +
                       json_string(job.state) + ",\"finished\":false,\"timeout\":true}");
    }
    return 3;
}
