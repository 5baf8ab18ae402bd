#include "backends/backend.h"

#include "backends/backend_slurm.h"
#include "backends/slurm.h"
#include "jobs/jobs.h"
#include "json_text.h"
#include "os/os.h"
#include "store/store.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kBackendFile = "backend";
constexpr const char* kNodeCheckFile = "node-check";
// How long `backend slurm` waits for its check job to run on a node and answer.
constexpr int kNodeCheckSeconds = 120;
constexpr int kNodeCheckSlackSeconds = 30; // for its sbatch and its last looks
constexpr int kNodeCheckPollMilliseconds = 100;
constexpr int kNodeCheckAskEvery = 10; // polls between two looks at the check job in Slurm
constexpr int kTokenBytes = 16;

// The local backend: today's launch, a supervisor forked on this machine, under the limit.

void local_check() {
    // The supervisors' locks tell everything; settle looks at them itself.
}

bool local_cancel(const Record& job, bool hard, std::string*) {
    // The supervisor sends SIGKILL itself once the grace is over.
    if (!hard)
        ask_supervisor_to_kill(job);
    return true;
}

// The Slurm backend's supervisors are asked through scancel, once the lock is let go.
bool slurm_cancel_under_lock(const Record&, bool, std::string*) {
    return true;
}

bool local_reorder(const Record&, bool, int64_t, std::string*) {
    return true; // the record's priority is the queue's order
}

bool local_wait_gone(const Record&) {
    return true; // the supervisor records the kill once every process of the job is gone
}

bool local_cancel_outside(const Record&, bool, std::string*) {
    return true; // asked under the lock (local_cancel); SIGKILL is the supervisor's own
}

void local_reserve(const std::string&) {}

void local_outside_lock() {}

std::string local_end_reason(bool) {
    return {}; // nothing but a kill ends a local job from outside
}

const Backend kLocal = {"local",           true,
                        start_local_queue, local_check,
                        local_cancel,      local_reorder,
                        local_wait_gone,   local_cancel_outside,
                        local_reserve,     local_outside_lock,
                        local_end_reason};
const Backend kSlurm = {
    "slurm",         false,           slurm_under_lock, slurm_under_lock, slurm_cancel_under_lock,
    slurm_reorder,   slurm_wait_gone, slurm_cancel_job, slurm_reserve,    slurm_outside_lock,
    slurm_end_reason};

void answer_error(const std::string& error) {
    os::print_error(error);
}

// The settings file: the backend's name on the first line, then "partition P" and one
// "option O" line for each sbatch option, in order.
SlurmSettings read_settings(bool* slurm) {
    SlurmSettings settings;
    std::string text;
    *slurm = false;
    if (!read_home_file(kBackendFile, &text))
        return settings;
    const std::vector<std::string> lines = split_text(text, '\n');
    *slurm = !lines.empty() && lines[0] == "slurm";
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.rfind("partition ", 0) == 0)
            settings.partition = line.substr(10);
        else if (line.rfind("option ", 0) == 0)
            settings.options.push_back(line.substr(7));
    }
    return settings;
}

bool write_settings(bool slurm, const SlurmSettings& settings) {
    std::string text = slurm ? "slurm\n" : "local\n";
    if (slurm) {
        if (!settings.partition.empty())
            text += "partition " + settings.partition + "\n";
        for (const std::string& option : settings.options)
            text += "option " + option + "\n";
    }
    return write_home_file(kBackendFile, text);
}

struct Loaded {
    bool slurm = false;
    SlurmSettings settings;
};

const Loaded& loaded() {
    static const Loaded once = [] {
        Loaded l;
        l.settings = read_settings(&l.slurm);
        return l;
    }();
    return once;
}

// sbatch takes any unambiguous prefix of a long option, a long option's value as the next word,
// clustered short options and a bare "--" that ends its options: a filter on whole names alone
// can be walked around. So an option is taken only in the one form that sbatch cannot read two
// ways: "--NAME=VALUE" or, for a flag, "--NAME", with NAME whole and on these lists.
constexpr const char* kValueOptions[] = {"account",
                                         "begin",
                                         "comment",
                                         "constraint",
                                         "cores-per-socket",
                                         "cpus-per-gpu",
                                         "cpus-per-task",
                                         "deadline",
                                         "distribution",
                                         "exclude",
                                         "exclusive",
                                         "gpus",
                                         "gpus-per-node",
                                         "gpus-per-socket",
                                         "gpus-per-task",
                                         "gres",
                                         "gres-flags",
                                         "hint",
                                         "licenses",
                                         "mail-type",
                                         "mail-user",
                                         "mem",
                                         "mem-bind",
                                         "mem-per-cpu",
                                         "mem-per-gpu",
                                         "mincpus",
                                         "nodelist",
                                         "nodes",
                                         "ntasks",
                                         "ntasks-per-core",
                                         "ntasks-per-node",
                                         "ntasks-per-socket",
                                         "prefer",
                                         "qos",
                                         "reservation",
                                         "sockets-per-node",
                                         "threads-per-core",
                                         "time",
                                         "time-min",
                                         "tmp",
                                         "wckey"};
constexpr const char* kFlagOptions[] = {"contiguous",    "exclusive",  "overcommit",
                                        "oversubscribe", "spread-job", "use-min-nodes"};
// What the runner gives every job itself, or what would make sbatch do something else than
// submit one batch job from its standard input: named as such when refused.
constexpr const char* kOwnOptions[] = {
    "array",     "chdir",       "error",        "export",     "input",    "job-name", "nice",
    "output",    "parsable",    "requeue",      "no-requeue", "wait",     "wrap",     "test-only",
    "partition", "export-file", "get-user-env", "open-mode",  "clusters", "signal"};

bool listed(const char* const* names, std::size_t count, const std::string& name) {
    for (std::size_t i = 0; i < count; ++i) {
        if (name == names[i])
            return true;
    }
    return false;
}

template <std::size_t N> bool listed(const char* const (&names)[N], const std::string& name) {
    return listed(names, N, name);
}

} // namespace

std::string sbatch_option_problem(const std::string& option) {
    const std::string head = "sbatch option " + option + ": ";
    if (option.find('\n') != std::string::npos)
        return "an sbatch option is one line";
    if (option == "--")
        return head + "sbatch would take what follows for its script and its arguments";
    if (option.rfind("--", 0) != 0)
        return head + "give options as --NAME=VALUE, with the whole name (no short options, "
                      "no words of their own)";
    const std::size_t equals = option.find('=');
    const std::string name = option.substr(2, equals == std::string::npos ? equals : equals - 2);
    if (listed(kOwnOptions, name))
        return "the runner sets --" + name + " itself" +
               (name == "partition" ? " (--partition P picks the partition)" : "");
    const bool takes_value = listed(kValueOptions, name);
    const bool flag = listed(kFlagOptions, name);
    if (!takes_value && !flag)
        return head + "--" + name +
               " is not an option the runner passes on (a whole name is needed, and only "
               "options of where and with what a job runs are taken)";
    if (equals == std::string::npos && !flag)
        return head + "--" + name + " takes its value in the same word: --" + name + "=VALUE";
    if (equals != std::string::npos && !takes_value)
        return head + "--" + name + " takes no value";
    if (equals != std::string::npos && equals + 1 == option.size())
        return head + "--" + name + "= needs a value";
    return {};
}

namespace {

// The queued and running jobs; a backend changes only while there are none.
int active_jobs() {
    return static_cast<int>(list_state("starting").size() + list_state("running").size());
}

std::string active_refusal(int active) {
    return "cannot change the backend while " + std::to_string(active) +
           (active == 1 ? " job is" : " jobs are") + " queued or running";
}

std::string random_token() {
    unsigned char bytes[kTokenBytes] = {};
    if (FILE* f = std::fopen("/dev/urandom", "rb")) {
        if (std::fread(bytes, 1, sizeof bytes, f) != sizeof bytes) {
        }
        std::fclose(f);
    }
    std::string token;
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        token += hex;
    }
    return token + std::to_string(os::own_pid());
}

// Runs one short job with the backend's settings, which must find the home at the same path
// and the runner at the same path on its node. Empty when it did; else why not.
std::string check_a_node(const SlurmSettings& settings) {
    if (const std::string refusal = slurm_refusal(); !refusal.empty())
        return refusal;
    const std::string token = random_token();
    remove_home_file(kNodeCheckFile);
    std::string why;
    const std::string job = slurm_submit_check(settings, token, &why);
    if (job.empty())
        return "Slurm did not take the check job: " + why;
    const int polls = kNodeCheckSeconds * 1000 / kNodeCheckPollMilliseconds;
    for (int poll = 1; poll <= polls; ++poll) {
        os::sleep_milliseconds(kNodeCheckPollMilliseconds);
        std::string seen;
        if (read_home_file(kNodeCheckFile, &seen) && seen == token + "\n") {
            remove_home_file(kNodeCheckFile);
            return {};
        }
        if (poll % kNodeCheckAskEvery != 0)
            continue;
        std::map<std::string, SlurmJob> known;
        if (!slurm_ask({job}, &known, &why))
            continue;
        const auto it = known.find(job);
        if (it != known.end() && !slurm_final(it->second.state))
            continue;
        // Ended without an answer: one last look, since the answer may have come just now.
        if (read_home_file(kNodeCheckFile, &seen) && seen == token + "\n") {
            remove_home_file(kNodeCheckFile);
            return {};
        }
        std::string what = it == known.end() ? "vanished from Slurm" : "ended " + it->second.state;
        if (it != known.end() && it->second.exit == 127)
            what += " (exit 127: no " + runner_program() + " on the node)";
        else if (it != known.end() && it->second.exit >= 0)
            what += " (exit " + std::to_string(it->second.exit) + ")";
        return "the check job " + job + " " + what + " without finding the home " +
               absolute_home() + " on its node: the home and " + runner_program() +
               " must be at the same paths on the nodes, on storage they share";
    }
    slurm_cancel(job, "", &why);
    return "the check job " + job + " did not run within " + std::to_string(kNodeCheckSeconds) +
           " s; try again when the cluster has room";
}

std::string settings_json(bool slurm, const SlurmSettings& settings) {
    std::string out = ",\"backend\":" + json_string(slurm ? "slurm" : "local");
    if (!slurm)
        return out;
    out += ",\"partition\":" +
           (settings.partition.empty() ? std::string("null") : json_string(settings.partition));
    out += ",\"sbatch_options\":[";
    for (std::size_t i = 0; i < settings.options.size(); ++i) {
        if (i > 0)
            out += ',';
        out += json_string(settings.options[i]);
    }
    return out + "]";
}

} // namespace

const Backend& home_backend() {
    return loaded().slurm ? kSlurm : kLocal;
}

const SlurmSettings& slurm_settings() {
    return loaded().settings;
}

std::string backend_json() {
    return settings_json(loaded().slurm, loaded().settings);
}

int backend_tool(const std::vector<std::string>& args) {
    const std::string usage =
        "usage: velquint-runner backend [local | slurm [--partition P] [SBATCH-OPTION]...]";
    std::string why;
    const StoreStatus store = open_store(!args.empty(), &why);
    if (store == StoreStatus::kRefused) {
        answer_error(why);
        return 1;
    }
    if (args.empty()) {
        os::print_line("{\"ok\":true" + backend_json() + "}");
        return 0;
    }
    const bool slurm = args[0] == "slurm";
    if (!slurm && !(args[0] == "local" && args.size() == 1)) {
        answer_error(usage);
        return 2;
    }
    SlurmSettings settings;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--partition" && i + 1 < args.size()) {
            settings.partition = args[++i];
        } else if (a.rfind("--partition=", 0) == 0) {
            settings.partition = a.substr(12);
        } else if (const std::string problem = sbatch_option_problem(a); !problem.empty()) {
            answer_error(problem);
            return 2;
        } else {
            settings.options.push_back(a);
        }
    }
    if (settings.partition.find('\n') != std::string::npos ||
        (slurm && args.size() > 1 && args.back() == "--partition")) {
        answer_error(usage);
        return 2;
    }
    {
        StoreLock lock;
        if (!lock.held()) {
            answer_error("cannot lock the job store");
            return 1;
        }
        settle();
        if (const int active = active_jobs(); active > 0) {
            answer_error(active_refusal(active));
            return 1;
        }
    }
    if (slurm) {
        slurm_set_budget(kNodeCheckSeconds + kNodeCheckSlackSeconds);
        const std::string problem = check_a_node(settings);
        if (!problem.empty()) {
            answer_error("refusing the Slurm backend: " + problem);
            return 1;
        }
    }
    StoreLock lock;
    if (!lock.held()) {
        answer_error("cannot lock the job store");
        return 1;
    }
    // A job may have come meanwhile, under the old backend.
    if (const int active = active_jobs(); active > 0) {
        answer_error(active_refusal(active));
        return 1;
    }
    if (!write_settings(slurm, settings)) {
        answer_error("cannot write " + home_file_path(kBackendFile));
        return 1;
    }
    os::print_line("{\"ok\":true" + settings_json(slurm, settings) + "}");
    return 0;
}

int supervise_on_node(const std::string& id) {
    set_on_node();
    slurm_supervising(id);
    std::string why;
    if (open_store(false, &why) != StoreStatus::kReady) {
        std::fprintf(stderr, "velquint-runner: %s\n", why.c_str());
        return 1;
    }
    // Queued still, and nobody supervises it yet: else there is nothing to do here.
    const os::File log_fd = open_log("starting", id, os::Open::kAppendOld);
    const os::File lock_fd = open_log("starting", id, os::Open::kRead);
    if (log_fd == os::kNone || lock_fd == os::kNone || !os::lock_file(lock_fd, false))
        return 0;
    // A submitter that never had sbatch's answer left the record without its Slurm job: it is
    // written now, so that the job can be cancelled and asked about like any other.
    const char* slurm_id = os::variable("SLURM_JOB_ID");
    Record job;
    if (slurm_id && read_record("starting", id, &job) && job.slurm_job.empty()) {
        StoreLock lock;
        if (lock.held() && read_record("starting", id, &job) && job.slurm_job.empty() &&
            job.finished == 0) {
            job.slurm_job = slurm_id;
            write_record("starting", job);
        }
    }
    return supervise_job(id, log_fd, lock_fd);
}

int check_node(const std::string& token) {
    std::string why;
    if (open_store(false, &why) != StoreStatus::kReady) {
        std::fprintf(stderr, "velquint-runner: %s\n", why.c_str());
        return 1;
    }
    return write_home_file(kNodeCheckFile, token + "\n") ? 0 : 1;
}
