// The reference runner: one program that serves as all six runner tools, choosing its part by
// the name it was started under. It keeps the job store that the client reads.
//
// A submitted job waits in "starting". Whoever changes the store (submit, jump, kill, and each
// job as it ends) then dispatches: under the store lock it starts queued jobs, highest priority
// first, then oldest, while fewer than the limit run. Each started job gets a supervisor process
// of its own, detached in a new session, which runs the agent with its output appended to the
// job's log, waits for it and moves the job to "done" or "failed". The supervisor leads the
// job's process group, so that kill can end the agent and everything it started at once.
#include "record.h"
#include "store.h"
#include "text.h"
#include "win_args.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kDefaultMaxRunning = 4;
constexpr int kKillGraceMilliseconds = 5000;
constexpr int kKillPollMilliseconds = 20;

int max_running() {
    const char* text = std::getenv("VQ_RUNNER_MAX_JOBS");
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : kDefaultMaxRunning;
}

void answer(const std::string& json) {
    print_line(json);
}

int fail(int status, const std::string& error) {
    print_error(error);
    return status;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    append_json_text(out, text);
    return out + "\"";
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

void close_from(int first) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0)
        return;
#endif
    for (int fd = first; fd < 65536; ++fd)
        close(fd);
}

void sleep_ms(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// ---- running a job ----------------------------------------------------------------------

[[noreturn]] void exec_agent(const Record& job, int log_fd) {
    dup2(log_fd, STDOUT_FILENO);
    dup2(log_fd, STDERR_FILENO);
    close_from(3);
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
    if (chdir(job.repo.c_str()) != 0) {
        std::fprintf(stderr, "velquint-runner: cannot enter repository %s: %s\n", job.repo.c_str(),
                     std::strerror(errno));
        _exit(127);
    }
    for (const std::string& pair : job.env) {
        const auto equals = pair.find('=');
        setenv(pair.substr(0, equals).c_str(), pair.substr(equals + 1).c_str(), 1);
    }
    // --args is split as a Windows program splits its command line, behind the agent's name.
    std::vector<std::string> args = split_command_line("agent " + job.args);
    args[0] = job.agent;
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(job.agent.c_str(), argv.data());
    std::fprintf(stderr, "velquint-runner: cannot start agent %s: %s\n", job.agent.c_str(),
                 std::strerror(errno));
    _exit(127);
}

void dispatch();

// The supervisor of one job: runs in its own session, so that neither the client nor a
// terminal reaches it, and outlives whoever started it.
[[noreturn]] void supervise(const Record& job, int log_fd) {
    setsid();
    // Nothing of the starter's: not its standard streams (the client reads the submit tool's
    // output to its end), not its lock, only the job's log, kept as descriptor 3.
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    if (null_fd > STDERR_FILENO && null_fd != log_fd)
        close(null_fd);
    if (log_fd != 3) {
        dup2(log_fd, 3);
        close(log_fd);
        log_fd = 3;
    }
    close_from(4);
    // Kill ends the whole group with SIGTERM; the supervisor stays to tidy up after the agent.
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);

    pid_t agent = -1;
    {
        StoreLock lock;
        if (find_state(job.id) == "running") {
            agent = fork();
            if (agent == 0)
                exec_agent(job, log_fd);
        }
    }
    close(log_fd);
    if (agent > 0) {
        int status = 0;
        while (waitpid(agent, &status, 0) < 0 && errno == EINTR) {
        }
        const int code = WIFEXITED(status)     ? WEXITSTATUS(status)
                         : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                               : 127;
        StoreLock lock;
        Record now;
        if (read_record("running", job.id, &now)) { // gone: killed meanwhile
            now.exit = code;
            now.finished = now_seconds();
            move_job("running", code == 0 ? "done" : "failed", now);
        }
    }
    dispatch();
    _exit(0);
}

// A running job whose supervisor is gone (the machine restarted, say) can never finish.
void fail_lost_jobs() {
    for (const std::string& id : list_state("running")) {
        Record job;
        if (!read_record("running", id, &job) || job.pid <= 0)
            continue;
        if (kill(static_cast<pid_t>(job.pid), 0) != 0 && errno == ESRCH) {
            job.finished = now_seconds();
            append_log("running", id, "velquint-runner: the job's supervisor was lost");
            move_job("running", "failed", job);
        }
    }
}

void dispatch() {
    StoreLock lock;
    fail_lost_jobs();
    int running = static_cast<int>(list_state("running").size());
    std::vector<Record> queue;
    for (const std::string& id : list_state("starting")) {
        Record job;
        if (read_record("starting", id, &job))
            queue.push_back(job);
    }
    std::sort(queue.begin(), queue.end(), [](const Record& a, const Record& b) {
        if (a.priority != b.priority)
            return a.priority > b.priority;
        if (a.submitted != b.submitted)
            return a.submitted < b.submitted;
        return a.id < b.id;
    });
    for (Record& job : queue) {
        if (running >= max_running())
            break;
        const int log_fd = open(log_path("starting", job.id).c_str(),
                                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0)
            supervise(job, log_fd);
        if (log_fd >= 0)
            close(log_fd);
        if (pid < 0)
            break;
        job.pid = pid;
        job.started = now_seconds();
        move_job("starting", "running", job);
        ++running;
    }
}

// ---- the tools ----------------------------------------------------------------------------

int submit(const std::vector<std::string>& args) {
    // REPO and AGENT come first, whatever they look like: a repository may start with a dash.
    if (args.size() < 2 || args[0].empty() || args[1].empty())
        return fail(2, "usage: velquint-runner-submit REPO AGENT [--args TEXT] [--priority P] "
                       "[--sched SCHEDULE] [-e NAME=VALUE]... --output-json");
    Record job;
    job.repo = args[0];
    job.agent = args[1];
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
        } else if (a == "-e" && has_value) {
            const std::string& pair = args[++i];
            if (pair.find('=') == std::string::npos || pair[0] == '=')
                return fail(2, "-e takes NAME=VALUE");
            job.env.push_back(pair);
        } else {
            return fail(2, "unexpected argument " + a);
        }
    }
    if (!ensure_store())
        return fail(1, "cannot create the job store at " + runner_home());
    {
        StoreLock lock;
        job.submitted = now_nanoseconds();
        // Unique under the lock: no other submit can pick the same id meanwhile.
        for (int64_t n = job.submitted / 1000;; ++n) {
            job.id = "j" + std::to_string(n);
            if (find_state(job.id).empty())
                break;
        }
        const int fd = open(log_path("starting", job.id).c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
        if (!write_record("starting", job))
            return fail(1, "cannot write the job record");
    }
    dispatch();
    answer("{\"ok\":true,\"id\":" + quoted(job.id) + "}");
    return 0;
}

// The job id stands first, whatever it looks like.
std::string job_id_argument(const std::vector<std::string>& args) {
    return args.empty() ? std::string{} : args[0];
}

int jump(const std::vector<std::string>& args) {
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
    Record job;
    {
        StoreLock lock;
        const std::string state = find_state(id);
        if (state.empty())
            return fail(1, "no job " + id);
        if (state != "starting")
            return fail(1, "job " + id + " is " + state + ", not queued");
        if (!read_record("starting", id, &job))
            return fail(1, "cannot read job " + id);
        if (!has_priority) {
            // Ahead of every other queued job.
            priority = job.priority;
            for (const std::string& other : list_state("starting")) {
                Record queued;
                if (other != id && read_record("starting", other, &queued))
                    priority = std::max(priority, queued.priority + 1);
            }
        }
        job.priority = priority;
        write_record("starting", job);
    }
    dispatch();
    answer("{\"ok\":true,\"id\":" + quoted(id) + ",\"priority\":" + std::to_string(priority) + "}");
    return 0;
}

int kill_job(const std::vector<std::string>& args) {
    const std::string id = job_id_argument(args);
    Record job;
    std::string state;
    {
        StoreLock lock;
        state = find_state(id);
        if (state.empty())
            return fail(1, "no job " + id);
        if (state != "starting" && state != "running")
            return fail(1, "job " + id + " already ended as " + state);
        if (!read_record(state, id, &job))
            return fail(1, "cannot read job " + id);
        job.finished = now_seconds();
        append_log(state, id, "velquint-runner: killed");
        move_job(state, "killed", job);
    }
    if (state == "running" && job.pid > 0) {
        const pid_t group = static_cast<pid_t>(job.pid);
        kill(-group, SIGTERM);
        int waited = 0;
        while (kill(-group, 0) == 0 && waited < kKillGraceMilliseconds) {
            sleep_ms(kKillPollMilliseconds);
            waited += kKillPollMilliseconds;
        }
        if (kill(-group, 0) == 0)
            kill(-group, SIGKILL);
    }
    dispatch();
    answer("{\"ok\":true,\"id\":" + quoted(id) + ",\"state\":\"killed\"}");
    return 0;
}

int top(const std::vector<std::string>&) {
    std::string jobs;
    std::string counts;
    for (const char* const* state = kStates; *state; ++state) {
        std::vector<std::string> ids = list_state(*state);
        std::sort(ids.begin(), ids.end());
        int count = 0;
        for (const std::string& id : ids) {
            Record job;
            if (!read_record(*state, id, &job))
                continue;
            ++count;
            // The -e values stay in the store; a listing shows the names only.
            for (std::string& pair : job.env)
                pair.resize(pair.find('='));
            std::string entry = record_to_json(job);
            entry.insert(1, "\"state\":" + quoted(*state) + ",");
            add_item(jobs, entry);
        }
        counts +=
            std::string(counts.empty() ? "" : ",") + quoted(*state) + ":" + std::to_string(count);
    }
    answer("{\"ok\":true,\"home\":" + quoted(runner_home()) + ",\"max_running\":" +
           std::to_string(max_running()) + ",\"counts\":{" + counts + "},\"jobs\":[" + jobs + "]}");
    return 0;
}

int prune(const std::vector<std::string>&) {
    std::string removed;
    int count = 0;
    {
        StoreLock lock;
        for (const char* state : {"done", "failed", "killed"}) {
            for (const std::string& id : list_state(state)) {
                if (unlink(record_path(state, id).c_str()) != 0)
                    continue;
                unlink(log_path(state, id).c_str());
                add_item(removed, quoted(id));
                ++count;
            }
        }
    }
    answer("{\"ok\":true,\"removed\":" + std::to_string(count) + ",\"ids\":[" + removed + "]}");
    return 0;
}

int register_tool(const std::vector<std::string>& args) {
    const bool dry_run = std::find(args.begin(), args.end(), "--dry-run") != args.end();
    const bool unregister = std::find(args.begin(), args.end(), "--unregister") != args.end();
    const std::string file = runner_home() + "/registration.json";
    const bool registered = access(file.c_str(), F_OK) == 0;
    const std::string head = "{\"ok\":true,\"file\":" + quoted(file);
    if (dry_run) {
        answer(head + ",\"registered\":" + (registered ? "true" : "false") + "}");
        return 0;
    }
    if (unregister) {
        if (registered && unlink(file.c_str()) != 0)
            return fail(1, "cannot remove " + file);
        answer(head + ",\"registered\":false,\"removed\":" + (registered ? "true" : "false") + "}");
        return 0;
    }
    if (!ensure_store())
        return fail(1, "cannot create the job store at " + runner_home());
    const std::string text = "{\"registered\":" + std::to_string(now_seconds()) +
                             ",\"home\":" + quoted(runner_home()) + "}\n";
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
        if (f)
            std::fclose(f);
        return fail(1, "cannot write " + file);
    }
    std::fclose(f);
    answer(head + ",\"registered\":true}");
    return 0;
}

struct Tool {
    const char* name;
    int (*run)(const std::vector<std::string>& args);
};

const Tool tools[] = {
    {"velquint-runner-submit", submit}, {"velquint-runner-jump", jump},
    {"velquint-runner-kill", kill_job}, {"velquint-runner-top", top},
    {"velquint-runner-prune", prune},   {"velquint-runner-register", register_tool},
};

std::string base_name(const char* path) {
    std::string name = path;
    const auto slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

} // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    // Records hold the -e pairs a job runs with, secrets among them: the store is the user's
    // alone.
    umask(077);
    std::string name = base_name(argv[0]);
    std::vector<std::string> args(argv + 1, argv + argc);
    // Also callable as "velquint-runner <tool> ...", with or without the prefix.
    if (name.rfind("velquint-runner-", 0) != 0 && !args.empty()) {
        name = args[0].rfind("velquint-runner-", 0) == 0 ? args[0] : "velquint-runner-" + args[0];
        args.erase(args.begin());
    }
    for (const Tool& tool : tools) {
        if (name == tool.name)
            return tool.run(args);
    }
    return fail(2, "unknown runner tool " + name);
}
