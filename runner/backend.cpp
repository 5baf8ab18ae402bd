#include "backend.h"

#include "backend_slurm.h"
#include "jobs.h"
#include "slurm.h"
#include "store.h"
#include "supervisor.h"
#include "text.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr const char* kBackendFile = "backend";
constexpr const char* kNodeCheckFile = "node-check";
// How long `backend slurm` waits for its check job to run on a node and answer.
constexpr int kNodeCheckSeconds = 120;
constexpr int kNodeCheckPollMilliseconds = 100;
constexpr int kNodeCheckAskEvery = 10; // polls between two looks at the check job in Slurm
constexpr int kTokenBytes = 16;

bool g_on_node = false;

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

bool local_reorder(const Record&, bool, int64_t, std::string*) {
    return true; // the record's priority is the queue's order
}

bool local_wait_gone(const Record&) {
    return true; // the supervisor records the kill once every process of the job is gone
}

const Backend kLocal = {"local",      true,          start_local_queue, local_check,
                        local_cancel, local_reorder, local_wait_gone};
const Backend kSlurm = {"slurm",          false,         slurm_hand_queued, slurm_check,
                        slurm_cancel_job, slurm_reorder, slurm_wait_gone};

void answer_error(const std::string& error) {
    print_error(error);
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    append_json_text(out, text);
    return out + "\"";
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

// Options that the runner sets itself for every job, or that would make sbatch do something
// else than submit one batch job from its standard input.
bool option_is_ours(const std::string& option) {
    static const char* const kLong[] = {
        "--wrap",     "--export",  "--chdir", "--output", "--error",     "--input", "--job-name",
        "--parsable", "--requeue", "--array", "--wait",   "--test-only", "--nice",  "--partition"};
    static const char kShort[] = "DoeiJaWp";
    for (const char* name : kLong) {
        const std::string n = name;
        if (option == n || option.rfind(n + "=", 0) == 0)
            return true;
    }
    return option.size() >= 2 && option[0] == '-' && option[1] != '-' &&
           std::string(kShort).find(option[1]) != std::string::npos;
}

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
    return token + std::to_string(getpid());
}

// Runs one short job with the backend's settings, which must find the home at the same path
// and the runner at the same path on its node. Empty when it did; else why not.
std::string check_a_node(const SlurmSettings& settings) {
    const std::string token = random_token();
    remove_home_file(kNodeCheckFile);
    std::string why;
    const std::string job = slurm_submit_check(settings, token, &why);
    if (job.empty())
        return "Slurm did not take the check job: " + why;
    const int polls = kNodeCheckSeconds * 1000 / kNodeCheckPollMilliseconds;
    for (int poll = 1; poll <= polls; ++poll) {
        usleep(kNodeCheckPollMilliseconds * 1000);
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
    std::string out = ",\"backend\":" + quoted(slurm ? "slurm" : "local");
    if (!slurm)
        return out;
    out += ",\"partition\":" +
           (settings.partition.empty() ? std::string("null") : quoted(settings.partition));
    out += ",\"sbatch_options\":[";
    for (std::size_t i = 0; i < settings.options.size(); ++i) {
        if (i > 0)
            out += ',';
        out += quoted(settings.options[i]);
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

bool on_node() {
    return g_on_node;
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
        print_line("{\"ok\":true" + backend_json() + "}");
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
        } else if (a.size() < 2 || a[0] != '-' || a.find('\n') != std::string::npos) {
            // sbatch would take a word of its own as the script to run.
            answer_error("an sbatch option is one word that starts with '-' (--time=10, not "
                         "--time 10): " +
                         a);
            return 2;
        } else if (option_is_ours(a)) {
            const bool partition = a.rfind("-p", 0) == 0;
            answer_error("the runner sets " + a + " itself" +
                         (partition ? " (--partition P picks the partition)" : ""));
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
    print_line("{\"ok\":true" + settings_json(slurm, settings) + "}");
    return 0;
}

int supervise_on_node(const std::string& id) {
    g_on_node = true;
    std::string why;
    if (open_store(false, &why) != StoreStatus::kReady) {
        std::fprintf(stderr, "velquint-runner: %s\n", why.c_str());
        return 1;
    }
    // Queued still, and nobody supervises it yet: else there is nothing to do here.
    const int log_fd = open_log("starting", id, O_WRONLY | O_APPEND);
    const int lock_fd = open_log("starting", id, O_RDONLY);
    if (log_fd < 0 || lock_fd < 0 || flock(lock_fd, LOCK_EX | LOCK_NB) != 0)
        return 0;
    return supervise(id, log_fd, lock_fd);
}

int check_node(const std::string& token) {
    std::string why;
    if (open_store(false, &why) != StoreStatus::kReady) {
        std::fprintf(stderr, "velquint-runner: %s\n", why.c_str());
        return 1;
    }
    return write_home_file(kNodeCheckFile, token + "\n") ? 0 : 1;
}
