#include "backends/backend_slurm.h"
#include "jobs/backend_api.h"

#include "backends/slurm.h"
#include "json_text.h"
#include "store/store.h"

#include "jobs/jobs.h"
#include "jobs/limits.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// However many runner tools run, Slurm is asked about the store's jobs at most this often;
// each ask is one squeue call (and one sacct call when squeue has forgotten some).
constexpr int64_t kAskIntervalNanoseconds = 1000000000;
constexpr const char* kHandedFile = "slurm-handed";
constexpr const char* kJobNamePrefix = "velquint-";
// The Slurm backend's own folder in the home. Its files are taken with flock(2), never under the
// store lock, so that no store lock is ever held across a call to Slurm:
//   ask          held while Slurm is asked about the store's jobs, and the time of the last ask
//   ID.hand      held while job ID is handed to sbatch; left behind, it says that an sbatch
//                of the job may have reached Slurm without its answer reaching us ("tried")
//   ID.unsettled a job that Slurm ended with a SIGTERM, Slurm's final word not yet in its log
constexpr const char* kFolder = "slurm";
constexpr const char* kAskFile = "ask";
constexpr const char* kHandEnding = ".hand";
constexpr const char* kUnsettledEnding = ".unsettled";
constexpr const char* kTried = "tried\n";
// How long a kill waits for Slurm to report a killed job gone once its supervisor recorded it,
// by the wall clock, however slowly Slurm answers.
constexpr int kGoneSeconds = 30;
constexpr int kGonePollMilliseconds = 100;
// All of a kill's calls to Slurm together: its scancel, the grace its supervisor takes, the looks
// meanwhile and the wait for Slurm to report the job gone.
constexpr int kKillSlurmSeconds = kKillGraceSeconds + 5 + kGoneSeconds;
// A kill that a runner tool began and did not see through (it died, or Slurm could not be
// reached) is sent again by a later tool once it is this old.
constexpr int64_t kKillAgainSeconds = kKillGraceSeconds * 3;
// The nice values Slurm takes: a priority beyond them is given the nearest.
constexpr int64_t kSlurmNiceLimit = 2147483645;
constexpr int64_t kSecondsPerMinute = 60;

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

// Higher priority first, as Slurm's nice value sorts the other way; beyond Slurm's range, the
// nearest value it takes.
int64_t nice_of(int64_t priority) {
    const int64_t clamped = std::clamp(priority, -kSlurmNiceLimit, kSlurmNiceLimit);
    return -clamped;
}

std::string clamp_note(int64_t priority) {
    if (nice_of(priority) == -priority)
        return {};
    return "velquint-runner: priority " + std::to_string(priority) +
           " is beyond what Slurm takes; its Slurm job has nice " +
           std::to_string(nice_of(priority));
}

// The queued jobs that Slurm has, one id a line: what a hand-on need not read again. Written
// under the store lock.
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

// The backend's folder, opened once per process; -1 when it cannot be.
int folder() {
    static const int fd = [] {
        std::string why;
        return open_home_folder(kFolder, true, &why);
    }();
    return fd;
}

// Opens and takes one of the folder's files without waiting: -1 when another process holds it
// (or it cannot be made). A file removed while we waited for it is not the one we asked for.
int take_file(const std::string& name) {
    if (folder() < 0)
        return -1;
    const int fd = openat(folder(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat held {};
    struct stat named {};
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &held) != 0 ||
        fstatat(folder(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.st_ino != named.st_ino) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string file_text(int fd) {
    char buffer[64];
    const ssize_t n = pread(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

void set_file_text(int fd, const std::string& text) {
    if (pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
        // A marker that is not written only costs a look by name that finds nothing.
    }
}

// The hand locks this process took for the jobs it queued, under the store lock, so that no
// other tool takes their hand-on from it.
std::map<std::string, int>& reserved() {
    static std::map<std::string, int> held;
    return held;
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

// One queued job's hand-on, from its hand lock taken to what came of it.
struct Hand {
    enum Outcome { kLeave, kTaken, kRefused, kDone } outcome = kLeave;
    Record job;
    int fd = -1;
    std::string slurm_id; // kTaken
    std::string why;      // kRefused
};

// Hands one job to sbatch, outside the store lock. One whose earlier sbatch gave no answer is
// looked for by its name first, so that Slurm never gets it twice.
void hand_one(Hand& hand, bool* no_answer) {
    const Record& job = hand.job;
    const std::string name = kJobNamePrefix + job.id;
    std::string why;
    if (file_text(hand.fd) == kTried) {
        std::vector<std::string> found;
        if (!slurm_find_by_name(name, &found, &why)) {
            *no_answer = true;
            return;
        }
        if (!found.empty()) {
            hand.outcome = Hand::kTaken;
            hand.slurm_id = found[0];
            return;
        }
    }
    for (const std::string& option : slurm_settings().options) {
        const std::string problem = sbatch_option_problem(option);
        if (!problem.empty()) {
            hand.outcome = Hand::kRefused;
            hand.why = "the home's " + problem + "; set the backend again";
            return;
        }
    }
    std::vector<std::string> options = sbatch_options(slurm_settings(), name, job.repo);
    for (const std::string& option : sbatch_job_options(job))
        options.push_back(option);
    if (slurm_budget_spent()) {
        *no_answer = true; // not tried: the next tool hands it without a look by name
        return;
    }
    set_file_text(hand.fd, kTried);
    switch (slurm_submit(options, batch_script("--supervise", job.id), &hand.slurm_id, &why)) {
    case SlurmAnswer::kTaken:
        hand.outcome = Hand::kTaken;
        break;
    case SlurmAnswer::kRefused:
        hand.outcome = Hand::kRefused;
        hand.why = why;
        break;
    case SlurmAnswer::kNoAnswer:
        *no_answer = true; // the job stays queued, its marker says to look for it first
        break;
    }
}

// Takes what the hand-ons came to into the store, under its lock. Returns the Slurm jobs that
// were made for jobs that ended meanwhile (killed while sbatch ran), to be cancelled.
std::vector<std::string> record_hand_ons(std::vector<Hand>& hands,
                                         const std::set<std::string>& listed) {
    std::vector<std::string> unwanted;
    StoreLock lock;
    if (!lock.held())
        return unwanted;
    for (Hand& hand : hands) {
        if (hand.outcome == Hand::kLeave)
            continue;
        const std::string& id = hand.job.id;
        const std::string state = find_state(id);
        Record job;
        const bool active = (state == "starting" || state == "running") &&
                            read_record(state, id, &job) && job.finished == 0;
        if (hand.outcome == Hand::kTaken) {
            if (!active) {
                unwanted.push_back(hand.slurm_id);
            } else if (job.slurm_job.empty()) {
                // A quick node may have started it already: its running record takes the id.
                job.slurm_job = hand.slurm_id;
                write_record(state, job);
                const std::string note = clamp_note(job.priority);
                if (!note.empty())
                    append_log(state, id, note);
            }
        } else if (hand.outcome == Hand::kRefused && state == "starting" && active &&
                   job.slurm_job.empty()) {
            append_log(state, id, "velquint-runner: Slurm did not take the job: " + hand.why);
            job.finished = os::now_seconds();
            move_job(state, "failed", job);
        }
        // Concluded: its marker goes while its lock is held.
        unlinkat(folder(), (id + kHandEnding).c_str(), 0);
    }
    // The list keeps what is still queued and handed.
    std::set<std::string> handed;
    const std::vector<std::string> queued = list_state("starting");
    const std::set<std::string> now_queued(queued.begin(), queued.end());
    for (const std::string& id : listed) {
        if (now_queued.count(id))
            handed.insert(id);
    }
    for (const Hand& hand : hands) {
        if ((hand.outcome == Hand::kTaken || hand.outcome == Hand::kDone) &&
            now_queued.count(hand.job.id))
            handed.insert(hand.job.id);
    }
    if (handed != listed)
        write_handed_list(handed);
    return unwanted;
}

// Hands every queued job that Slurm does not have yet, in queue order, outside the store lock:
// this process's own first, and none that another process is handing. Stops at the first
// sbatch that gets no answer: Slurm is not answering, and the rest wait for a later tool.
void hand_queued() {
    const std::vector<std::string> queued = list_state("starting");
    const std::set<std::string> listed = handed_list();
    std::vector<Hand> hands;
    std::vector<Hand*> queue;
    hands.reserve(queued.size());
    const std::string own_id = reserved().empty() ? std::string() : reserved().begin()->first;
    for (const std::string& id : queued) {
        if (listed.count(id))
            continue;
        Hand hand;
        const auto own = reserved().find(id);
        if (own != reserved().end()) {
            hand.fd = own->second;
            reserved().erase(own);
        } else {
            hand.fd = take_file(id + kHandEnding);
        }
        if (hand.fd < 0)
            continue;
        hand.job.id = id;
        // Read once its lock is ours: whoever held it may have handed it meanwhile.
        if (!read_record("starting", id, &hand.job) || hand.job.finished != 0 ||
            hand.job.kill_requested != 0 || !hand.job.slurm_job.empty())
            hand.outcome = Hand::kDone;
        hands.push_back(std::move(hand));
    }
    for (Hand& hand : hands) {
        if (hand.outcome == Hand::kLeave)
            queue.push_back(&hand);
    }
    std::sort(queue.begin(), queue.end(), [&own_id](const Hand* a, const Hand* b) {
        if ((a->job.id == own_id) != (b->job.id == own_id))
            return a->job.id == own_id; // the submit waits for its own answer
        if (a->job.priority != b->job.priority)
            return a->job.priority > b->job.priority;
        return a->job.submitted < b->job.submitted;
    });
    bool no_answer = false;
    for (Hand* hand : queue) {
        if (!no_answer)
            hand_one(*hand, &no_answer);
    }
    std::vector<std::string> unwanted;
    const bool any = std::any_of(hands.begin(), hands.end(),
                                 [](const Hand& h) { return h.outcome != Hand::kLeave; });
    if (any)
        unwanted = record_hand_ons(hands, listed);
    for (Hand& hand : hands)
        close(hand.fd);
    std::string why;
    for (const std::string& slurm_id : unwanted)
        slurm_cancel(slurm_id, "", &why);
}

struct Asked {
    std::string state; // where the record was when read; "" for an unsettled ended job
    Record job;
};

// The jobs to ask Slurm about: the queued and running ones that it has, and the ended ones
// whose final word it has not given yet.
std::vector<Asked> jobs_to_ask() {
    std::vector<Asked> jobs;
    for (const char* state : {"starting", "running"}) {
        for (const std::string& id : list_state(state)) {
            Record job;
            if (read_record(state, id, &job) && job.finished == 0 && !job.slurm_job.empty())
                jobs.push_back({state, job});
        }
    }
    for (const std::string& name : folder_files(folder(), kUnsettledEnding)) {
        Asked ended;
        ended.job.id = name.substr(0, name.size() - std::strlen(kUnsettledEnding));
        std::string text;
        if (read_folder_file(folder(), name, &text))
            ended.job.slurm_job = text.substr(0, text.find('\n'));
        if (!ended.job.slurm_job.empty())
            jobs.push_back(ended);
    }
    return jobs;
}

// Takes what Slurm said into the store, under its lock; returns the Slurm jobs whose kill is
// to be sent again.
std::vector<std::string> apply_answer(const std::vector<Asked>& jobs,
                                      const std::map<std::string, SlurmJob>& known) {
    std::vector<std::string> kill_again;
    StoreLock lock;
    if (!lock.held())
        return kill_again;
    for (const Asked& a : jobs) {
        const auto it = known.find(a.job.slurm_job);
        const SlurmJob* seen = it == known.end() ? nullptr : &it->second;
        const bool over = !seen || slurm_final(seen->state);
        const std::string state = find_state(a.job.id);
        Record job;
        if (state.empty() || !read_record(state, a.job.id, &job) ||
            job.slurm_job != a.job.slurm_job) {
            if (a.state.empty())
                unlinkat(folder(), (a.job.id + kUnsettledEnding).c_str(), 0);
            continue;
        }
        if (a.state.empty()) {
            // An ended job whose supervisor knew only of a SIGTERM: Slurm's final word, once
            // it has one.
            if (job.finished == 0 || !over)
                continue;
            if (seen)
                append_log(state, job.id, ended_line(job.slurm_job, seen));
            unlinkat(folder(), (a.job.id + kUnsettledEnding).c_str(), 0);
            continue;
        }
        if (job.finished != 0)
            continue;
        if (!over) {
            if (job.kill_requested != 0 &&
                os::now_seconds() - job.kill_requested >= kKillAgainSeconds)
                kill_again.push_back(job.slurm_job);
            continue;
        }
        // Slurm is done with the job, so its supervisor is gone too; what it did not record
        // (we hold the store lock, so it cannot be recording it now) is lost.
        append_log(state, job.id, ended_line(job.slurm_job, seen));
        job.finished = os::now_seconds();
        move_job(state, job.kill_requested != 0 ? "killed" : "failed", job);
    }
    return kill_again;
}

// Asks Slurm about the store's jobs, outside the store lock, when no other process is asking
// and the last ask is older than the interval; then takes the answer in under the lock.
void ask_and_apply() {
    const int fd = take_file(kAskFile);
    if (fd < 0)
        return; // another process is asking now
    const int64_t now = os::now_nanoseconds();
    const int64_t last = std::atoll(file_text(fd).c_str());
    if (last > 0 && now - last >= 0 && now - last < kAskIntervalNanoseconds) {
        close(fd);
        return;
    }
    const std::vector<Asked> jobs = jobs_to_ask();
    if (jobs.empty()) {
        close(fd);
        return;
    }
    std::vector<std::string> ids;
    for (const Asked& a : jobs)
        ids.push_back(a.job.slurm_job);
    std::map<std::string, SlurmJob> known;
    std::string why;
    const bool asked = slurm_ask(ids, &known, &why);
    // Stamped after the answer, or after Slurm could not be reached: either way the next ask
    // waits its interval.
    set_file_text(fd, std::to_string(os::now_nanoseconds()) + "\n");
    std::vector<std::string> kill_again;
    if (asked)
        kill_again = apply_answer(jobs, known);
    close(fd);
    for (const std::string& slurm_id : kill_again)
        slurm_cancel(slurm_id, "", &why);
}

std::string g_node_job; // the runner's job that this process supervises on a node

} // namespace

std::vector<std::string> sbatch_job_options(const Record& job) {
    std::vector<std::string> options;
    if (job.priority != 0)
        options.push_back("--nice=" + std::to_string(nice_of(job.priority)));
    if (job.timeout > 0) {
        // Every attempt, each with the grace its end may take; whole minutes, rounded up.
        const int64_t seconds =
            (kept_retries(job.retries) + 1) * (kept_timeout(job.timeout) + kKillGraceSeconds);
        options.push_back("--time=" +
                          std::to_string((seconds + kSecondsPerMinute - 1) / kSecondsPerMinute));
    }
    return options;
}

std::string runner_program() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("velquint-runner");
}

std::string absolute_home() {
    char path[PATH_MAX];
    return realpath(runner_home().c_str(), path) ? std::string(path) : runner_home();
}

void slurm_under_lock() {
    // Nothing: Slurm is asked only once the store lock is let go (slurm_outside_lock).
}

void slurm_reserve(const std::string& id) {
    const int fd = take_file(id + kHandEnding);
    if (fd >= 0)
        reserved()[id] = fd;
}

void slurm_outside_lock() {
    if (on_node())
        return; // a supervisor hands nothing on and asks about nothing: the submitting host does
    // Nothing to do, and nothing read, while no job is queued or running and no ended one waits
    // for Slurm's word.
    const bool active = !list_state("starting").empty() || !list_state("running").empty();
    if (!active && (folder() < 0 || folder_files(folder(), kUnsettledEnding).empty()))
        return;
    if (active)
        hand_queued();
    ask_and_apply();
}

bool slurm_cancel_job(const Record& job, bool hard, std::string* why) {
    // The first of a kill's calls: the whole kill, its waits and looks at Slurm included, ends
    // within this by the wall clock, however slowly Slurm answers.
    if (!hard)
        slurm_set_budget(kKillSlurmSeconds);
    if (job.slurm_job.empty())
        return true; // not handed yet: whoever hands it finds it killed and cancels what it made
    return slurm_cancel(job.slurm_job, hard ? "KILL" : "", why);
}

bool slurm_reorder(const Record& job, bool ahead, int64_t priority, std::string* why) {
    if (job.slurm_job.empty())
        return true;
    if (ahead)
        return slurm_top(job.slurm_job, why);
    return slurm_nice(job.slurm_job, nice_of(priority), why);
}

bool slurm_wait_gone(const Record& job) {
    if (job.slurm_job.empty())
        return true;
    // By the wall clock: a look that Slurm is slow to answer counts against the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kGoneSeconds);
    while (std::chrono::steady_clock::now() < deadline && !slurm_budget_spent()) {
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
    std::string id;
    const SlurmAnswer answer = slurm_submit(sbatch_options(settings, "velquint-check-node", "/"),
                                            batch_script("--check-node", token), &id, why);
    return answer == SlurmAnswer::kTaken ? id : std::string();
}

void slurm_supervising(const std::string& id) {
    g_node_job = id;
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
    // While its batch script lives, Slurm shows a cancelled job as COMPLETING, nothing more:
    // the submitting host adds its final word (TIMEOUT, NODE_FAIL, ...) once Slurm has it.
    if (!id.empty() && !g_node_job.empty() && folder() >= 0) {
        const int fd = openat(folder(), (g_node_job + kUnsettledEnding).c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            set_file_text(fd, id + "\n");
            close(fd);
        }
    }
    return head + " (SIGTERM from Slurm: scancel, its time limit, preemption or its node "
                  "going down)";
}

std::string slurm_refusal() {
    return {};
}
