#include "backends/slurm.h"

#include "json_text.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// However slow the controller, one call never waits longer than this; Slurm's own commands give
// up sooner (MessageTimeout, 10 s by default). A process spends at most its budget on all of
// its calls together (slurm_set_budget).
constexpr int kCallSeconds = 60;
constexpr int kDefaultBudgetSeconds = 20;
constexpr int kExitNotStarted = 127;
// What Slurm's commands are given of the runner's environment: where to find the cluster and
// whose they run as. Nothing else, above all no SLURM_* or SBATCH_* of the submitter's, which
// sbatch would read as options or copy into the job it saves (--export=NONE keeps SLURM_*).
constexpr const char* kPassedVariables[] = {"PATH", "HOME", "USER", "LOGNAME", "SLURM_CONF", "TZ"};

int64_t g_budget_end = 0; // monotonic milliseconds; 0 until the first call sets the default

struct Call {
    int status = -1;        // the exit status, or -1 when it did not run to its end
    bool timed_out = false; // ended by us: what it did is not known
    std::string out;
    std::string err;
};

int64_t monotonic_milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::vector<std::string> chosen_environment() {
    std::vector<std::string> env;
    for (const char* name : kPassedVariables) {
        if (const char* value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

// Runs `argv` found along PATH with `input` on its standard input, and collects both outputs.
// Gives up once the process's budget is spent: a command that can hang never holds a tool for
// longer than that, whatever it was asked.
Call run(const std::vector<std::string>& argv, const std::string& input = {}) {
    Call call;
    const int64_t now = monotonic_milliseconds();
    if (g_budget_end == 0)
        g_budget_end = now + kDefaultBudgetSeconds * 1000;
    const int64_t limit = std::min<int64_t>(kCallSeconds * 1000, g_budget_end - now);
    if (limit <= 0) {
        call.err = argv[0] + ": not run, the time this process may spend on Slurm is spent";
        call.timed_out = true;
        return call;
    }
    const std::vector<std::string> env_text = chosen_environment();
    std::vector<char*> env;
    for (const std::string& entry : env_text)
        env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return call;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return call;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        signal(SIGPIPE, SIG_DFL);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvpe(args[0], args.data(), env.data());
        const std::string message = argv[0] + ": " + std::strerror(errno) + "\n";
        if (write(STDERR_FILENO, message.data(), message.size()) < 0) {
        }
        _exit(kExitNotStarted);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Small enough for the pipe's buffer; a command that does not read it still gets its end.
    if (pid > 0 && !input.empty() && write(in[1], input.data(), input.size()) < 0) {
    }
    close(in[1]);
    const int64_t deadline = now + limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&call.out, &call.err};
    int open_count = pid > 0 ? 2 : 0;
    bool timed_out = false;
    while (open_count > 0) {
        const int64_t left = deadline - monotonic_milliseconds();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    if (pid <= 0)
        return call;
    if (timed_out) {
        kill(pid, SIGKILL);
        call.err += argv[0] + ": no answer within " + std::to_string((limit + 999) / 1000) + " s";
        call.timed_out = true;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!timed_out && WIFEXITED(status))
        call.status = WEXITSTATUS(status);
    return call;
}

// What a failed call said, on one line.
std::string said(const std::vector<std::string>& argv, const Call& call) {
    std::string text = call.err.empty() ? call.out : call.err;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    for (char& c : text) {
        if (c == '\n')
            c = ' ';
    }
    if (text.empty())
        text = "exit status " + std::to_string(call.status);
    return argv[0] + ": " + text;
}

std::string joined(const std::vector<std::string>& ids) {
    std::string list;
    for (const std::string& id : ids)
        list += (list.empty() ? "" : ",") + id;
    return list;
}

std::vector<std::string> fields(const std::string& line) {
    return split_text(line, '|');
}

} // namespace

void slurm_set_budget(int seconds) {
    g_budget_end = monotonic_milliseconds() + static_cast<int64_t>(seconds) * 1000;
}

bool slurm_budget_spent() {
    return g_budget_end != 0 && monotonic_milliseconds() >= g_budget_end;
}

SlurmAnswer slurm_submit(const std::vector<std::string>& options, const std::string& script,
                         std::string* id, std::string* why) {
    std::vector<std::string> argv = {"sbatch", "--parsable"};
    argv.insert(argv.end(), options.begin(), options.end());
    const Call call = run(argv, script);
    // "<id>" or "<id>;<cluster>"
    *id = call.out.substr(0, call.out.find_first_of(";\n"));
    if (call.status == 0 && !id->empty() &&
        id->find_first_not_of("0123456789") == std::string::npos)
        return SlurmAnswer::kTaken;
    id->clear();
    *why = said(argv, call);
    // sbatch says 1 for everything it refuses; a controller it cannot reach or that answers
    // too late says 1 too, with words of its own, and may have taken the job all the same.
    static const char* const kNoAnswerWords[] = {"Unable to contact slurm controller",
                                                 "Socket timed out",
                                                 "Communication connection failure",
                                                 "Message send failure",
                                                 "Message receive failure",
                                                 "Zero Bytes were transmitted",
                                                 "temporarily unable",
                                                 "Resource temporarily unavailable",
                                                 "standby mode",
                                                 "Connection refused",
                                                 "Connection timed out",
                                                 "No route to host"};
    if (call.timed_out || call.status != 1)
        return SlurmAnswer::kNoAnswer;
    for (const char* words : kNoAnswerWords) {
        if (call.err.find(words) != std::string::npos)
            return SlurmAnswer::kNoAnswer;
    }
    return SlurmAnswer::kRefused;
}

bool slurm_find_by_name(const std::string& name, std::vector<std::string>* ids, std::string* why) {
    ids->clear();
    // The user's own jobs only: anyone may name a job anything.
    const std::vector<std::string> argv = {"squeue",         "--noheader",
                                           "--states=all",   "--user=" + std::to_string(getuid()),
                                           "--name=" + name, "--Format=JobID:|,State:|"};
    const Call call = run(argv);
    if (call.status != 0) {
        *why = said(argv, call);
        return false;
    }
    std::vector<std::string> ended;
    for (const std::string& line : split_text(call.out, '\n')) {
        const std::vector<std::string> f = fields(line);
        if (f.size() >= 2 && !f[0].empty())
            (slurm_final(f[1]) ? ended : *ids).push_back(f[0]);
    }
    ids->insert(ids->end(), ended.begin(), ended.end());
    return true;
}

bool slurm_ask(const std::vector<std::string>& ids, std::map<std::string, SlurmJob>* known,
               std::string* why) {
    known->clear();
    if (ids.empty())
        return true;
    // Fields ended by '|' and not padded; exit_code is the batch script's wait status.
    const std::vector<std::string> squeue = {"squeue", "--noheader", "--states=all",
                                             "--jobs=" + joined(ids),
                                             "--Format=JobID:|,State:|,Reason:|,exit_code:|"};
    const Call queue = run(squeue);
    // squeue refuses a list of which it knows none; any other failure decides nothing.
    if (queue.status != 0 && queue.err.find("Invalid job id") == std::string::npos) {
        *why = said(squeue, queue);
        return false;
    }
    for (const std::string& line : split_text(queue.status == 0 ? queue.out : "", '\n')) {
        const std::vector<std::string> f = fields(line);
        if (f.size() < 4)
            continue;
        SlurmJob job{f[1], f[2], -1};
        if (slurm_final(job.state) && !f[3].empty()) {
            const int status = std::atoi(f[3].c_str());
            job.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        (*known)[f[0]] = job;
    }
    std::vector<std::string> forgotten;
    for (const std::string& id : ids) {
        if (!known->count(id))
            forgotten.push_back(id);
    }
    if (forgotten.empty())
        return true;
    // The completion log keeps what squeue forgets after MinJobAge. Where it cannot be read
    // (kept on the controller only, say), Slurm knows nothing more of these jobs.
    const std::vector<std::string> sacct = {"sacct",
                                            "--completion",
                                            "--noheader",
                                            "--parsable2",
                                            "--format=jobid,state,exitcode",
                                            "--jobs=" + joined(forgotten)};
    const Call ended = run(sacct);
    for (const std::string& line : split_text(ended.status == 0 ? ended.out : "", '\n')) {
        const std::vector<std::string> f = fields(line);
        if (f.size() < 3 || known->count(f[0]))
            continue;
        SlurmJob job;
        job.state = f[1].substr(0, f[1].find(' ')); // "CANCELLED by 0"
        job.exit = std::atoll(f[2].c_str());        // "3:0": exit code, then signal
        (*known)[f[0]] = job;
    }
    return true;
}

bool slurm_final(const std::string& state) {
    static const char* const kFinal[] = {"BOOT_FAIL", "CANCELLED", "COMPLETED",     "DEADLINE",
                                         "FAILED",    "NODE_FAIL", "OUT_OF_MEMORY", "PREEMPTED",
                                         "REVOKED",   "TIMEOUT"};
    for (const char* final_state : kFinal) {
        if (state == final_state)
            return true;
    }
    return false;
}

bool slurm_cancel(const std::string& id, const std::string& signal, std::string* why) {
    std::vector<std::string> argv = {"scancel"};
    if (!signal.empty())
        argv.push_back("--signal=" + signal);
    argv.push_back(id);
    const Call call = run(argv);
    if (call.status != 0)
        *why = said(argv, call);
    return call.status == 0;
}

bool slurm_top(const std::string& id, std::string* why) {
    const std::vector<std::string> argv = {"scontrol", "top", id};
    const Call call = run(argv);
    if (call.status != 0)
        *why = said(argv, call);
    return call.status == 0;
}

bool slurm_nice(const std::string& id, int64_t nice, std::string* why) {
    const std::vector<std::string> argv = {"scontrol", "update", "jobid=" + id,
                                           "nice=" + std::to_string(nice)};
    const Call call = run(argv);
    if (call.status != 0)
        *why = said(argv, call);
    return call.status == 0;
}
