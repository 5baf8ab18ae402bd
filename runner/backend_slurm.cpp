#include "backend_slurm.h"

#include "backend.h"
#include "slurm.h"
#include "store.h"
#include "text.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <unistd.h>
#include <utility>

namespace {

// However many runner tools run, Slurm is asked about the store's jobs at most this often;
// each ask is one squeue call (and one sacct call when squeue has forgotten some).
constexpr int64_t kAskIntervalNanoseconds = 1000000000;
constexpr const char* kAskedFile = "slurm-asked";
constexpr const char* kHandedFile = "slurm-handed";
constexpr const char* kJobNamePrefix = "velquint-";
// How long a kill waits for Slurm to report a killed job gone once its supervisor recorded it.
constexpr int kGoneSeconds = 30;
constexpr int kGonePollMilliseconds = 100;

// A word for sh between single quotes: each quote of its own closes, escapes and reopens.
std::string sh_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// The batch script: the runner by its absolute path, with the home, and nothing of the job.
std::string batch_script(const std::string& mode, const std::string& argument) {
    return "#!/bin/sh\n"
           "export VQ_RUNNER_HOME=" +
           sh_quoted(absolute_home()) +
           "\n"
           "exec " +
           sh_quoted(runner_program()) + " " + mode + " " + sh_quoted(argument) + "\n";
}

// sbatch's options for a job: the home's own first, then what the runner sets itself, which
// wins. The job's environment stays in the store: Slurm starts the batch script with none of
// the submitter's (--export=NONE), and the supervisor gives the agent the recorded one.
std::vector<std::string> sbatch_options(const SlurmSettings& settings, const std::string& name,
                                        const std::string& folder) {
    std::vector<std::string> options = settings.options;
    if (!settings.partition.empty())
        options.push_back("--partition=" + settings.partition);
    options.push_back("--job-name=" + name);
    options.push_back("--chdir=" + folder);
    // The job's output goes to its log in the store, through the supervisor.
    options.push_back("--output=/dev/null");
    options.push_back("--export=NONE");
    // A started job is never started again: a job its node lost ends failed, not requeued.
    options.push_back("--no-requeue");
    return options;
}

// The queued jobs that Slurm has, one id a line: what a hand-on need not read again.
std::set<std::string> handed_list() {
    std::set<std::string> ids;
    std::string text;
    if (read_home_file(kHandedFile, &text)) {
        for (std::string& id : split_text(text, '\n'))
            ids.insert(std::move(id));
    }
    return ids;
}

void write_handed_list(const std::set<std::string>& ids) {
    std::string text;
    for (const std::string& id : ids)
        text += id + "\n";
    write_home_file(kHandedFile, text);
}

struct Active {
    std::string state;
    Record job;
};

// The queued and running jobs that Slurm has.
std::vector<Active> handed_jobs() {
    std::vector<Active> jobs;
    for (const char* state : {"starting", "running"}) {
        for (const std::string& id : list_state(state)) {
            Record job;
            if (read_record(state, id, &job) && job.finished == 0 && !job.slurm_job.empty())
                jobs.push_back({state, job});
        }
    }
    return jobs;
}

// Whether Slurm may be asked now: at most once an interval, whoever asks.
bool ask_due() {
    std::string text;
    const int64_t now = now_nanoseconds();
    if (read_home_file(kAskedFile, &text)) {
        const int64_t last = std::atoll(text.c_str());
        if (last > 0 && now - last >= 0 && now - last < kAskIntervalNanoseconds)
            return false;
    }
    write_home_file(kAskedFile, std::to_string(now) + "\n");
    return true;
}

std::string ended_line(const std::string& slurm_id, const SlurmJob* seen) {
    if (!seen)
        return "velquint-runner: Slurm no longer knows job " + slurm_id;
    std::string line = "velquint-runner: Slurm job " + slurm_id + " ended " + seen->state;
    if (!seen->reason.empty() && seen->reason != "None")
        line += " (" + seen->reason + ")";
    if (seen->exit >= 0)
        line += ", its batch script exited " + std::to_string(seen->exit);
    return line;
}

// Hands a queued job to sbatch and keeps Slurm's job id in its record.
bool slurm_launch(Record& job, std::string* why) {
    std::vector<std::string> options =
        sbatch_options(slurm_settings(), kJobNamePrefix + job.id, job.repo);
    // Higher priority first, as Slurm's nice value sorts the other way.
    if (job.priority != 0 && job.priority > INT_MIN && job.priority < INT_MAX)
        options.push_back("--nice=" + std::to_string(-job.priority));
    const std::string slurm_id = slurm_submit(options, batch_script("--supervise", job.id), why);
    if (slurm_id.empty())
        return false;
    job.slurm_job = slurm_id;
    return write_record("starting", job);
}

} // namespace

std::string runner_program() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("velquint-runner");
}

std::string absolute_home() {
    char path[PATH_MAX];
    return realpath(runner_home().c_str(), path) ? std::string(path) : runner_home();
}

void slurm_hand_queued() {
    if (on_node())
        return; // a supervisor hands nothing on: the submitting host does
    // Only the queued jobs that are not in the handed list are read: a submit costs the same
    // however many jobs wait in Slurm's queue. The list is a hint; a job missing from it is read.
    const std::vector<std::string> queued = list_state("starting");
    const std::set<std::string> listed = handed_list();
    std::set<std::string> handed;
    std::vector<Record> queue;
    for (const std::string& id : queued) {
        Record job;
        if (listed.count(id))
            handed.insert(id);
        else if (!read_record("starting", id, &job) || job.finished != 0)
            continue;
        else if (!job.slurm_job.empty())
            handed.insert(id);
        else if (job.kill_requested == 0)
            queue.push_back(job);
    }
    std::sort(queue.begin(), queue.end(), [](const Record& a, const Record& b) {
        if (a.priority != b.priority)
            return a.priority > b.priority;
        return a.submitted < b.submitted;
    });
    for (Record& job : queue) {
        std::string why;
        if (slurm_launch(job, &why)) {
            handed.insert(job.id);
            continue;
        }
        if (!job.slurm_job.empty())
            continue; // Slurm has it, its record does not say so: the next look hands it again
        append_log("starting", job.id, "velquint-runner: Slurm did not take the job: " + why);
        job.finished = now_seconds();
        move_job("starting", "failed", job);
    }
    if (handed != listed)
        write_handed_list(handed);
}

void slurm_check() {
    if (on_node())
        return;
    // The records are read only when Slurm is to be asked, and there are jobs to ask about.
    if ((list_state("starting").empty() && list_state("running").empty()) || !ask_due())
        return;
    const std::vector<Active> jobs = handed_jobs();
    if (jobs.empty())
        return;
    std::vector<std::string> ids;
    for (const Active& a : jobs)
        ids.push_back(a.job.slurm_job);
    std::map<std::string, SlurmJob> known;
    std::string why;
    if (!slurm_ask(ids, &known, &why))
        return; // Slurm cannot be asked now: nothing is decided
    for (const Active& a : jobs) {
        const auto it = known.find(a.job.slurm_job);
        if (it != known.end() && !slurm_final(it->second.state))
            continue;
        // Slurm is done with the job, so its supervisor is gone too; what it did not record
        // (we hold the store lock, so it cannot be recording it now) is lost.
        Record job;
        if (!read_record(a.state, a.job.id, &job) || job.finished != 0)
            continue;
        append_log(a.state, job.id,
                   ended_line(job.slurm_job, it == known.end() ? nullptr : &it->second));
        job.finished = now_seconds();
        move_job(a.state, job.kill_requested != 0 ? "killed" : "failed", job);
    }
}

bool slurm_cancel_job(const Record& job, bool hard, std::string* why) {
    if (job.slurm_job.empty())
        return true;
    return slurm_cancel(job.slurm_job, hard ? "KILL" : "", why);
}

bool slurm_reorder(const Record& job, bool ahead, int64_t priority, std::string* why) {
    if (job.slurm_job.empty())
        return true;
    if (ahead)
        return slurm_top(job.slurm_job, why);
    return slurm_nice(job.slurm_job, -priority, why);
}

bool slurm_wait_gone(const Record& job) {
    if (job.slurm_job.empty())
        return true;
    for (int poll = 0; poll < kGoneSeconds * 1000 / kGonePollMilliseconds; ++poll) {
        std::map<std::string, SlurmJob> known;
        std::string why;
        if (slurm_ask({job.slurm_job}, &known, &why)) {
            const auto it = known.find(job.slurm_job);
            if (it == known.end() || slurm_final(it->second.state))
                return true;
        }
        usleep(kGonePollMilliseconds * 1000);
    }
    return false;
}

std::string slurm_submit_check(const SlurmSettings& settings, const std::string& token,
                               std::string* why) {
    return slurm_submit(sbatch_options(settings, "velquint-check-node", "/"),
                        batch_script("--check-node", token), why);
}

std::string slurm_end_reason(bool signalled) {
    const char* slurm_id = std::getenv("SLURM_JOB_ID");
    const std::string id = slurm_id ? slurm_id : "";
    std::map<std::string, SlurmJob> known;
    std::string why;
    const std::string head = "velquint-runner: Slurm ended job " + id;
    if (!id.empty() && slurm_ask({id}, &known, &why)) {
        const auto it = known.find(id);
        if (it != known.end() && slurm_final(it->second.state))
            return head + ": " + it->second.state +
                   (it->second.reason.empty() || it->second.reason == "None"
                        ? std::string{}
                        : " (" + it->second.reason + ")");
        if (it != known.end() && it->second.state == "RUNNING" && !signalled)
            return {}; // the agent's own end: Slurm goes on running the job
    } else if (!signalled) {
        return {};
    }
    // While its batch script lives, Slurm shows a cancelled job as COMPLETING, nothing more.
    return head + " (SIGTERM from Slurm: scancel, its time limit, preemption or its node "
                  "going down)";
}
