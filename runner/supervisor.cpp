#include "supervisor.h"

#include "jobs.h"
#include "lock_stats.h"
#include "store.h"
#include "win_args.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kLogFd = 3;
constexpr int kLockFd = 4;
constexpr int kAgentNotStarted = 127;

void close_from(int first) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0)
        return;
#endif
    for (int fd = first; fd < 65536; ++fd)
        close(fd);
}

// Runs in the agent's process: the job as it was submitted, whoever started the supervisor.
// The folder, the environment and the umask all come from the record.
[[noreturn]] void exec_agent(const Record& job, pid_t supervisor) {
    // The agent never outlives its supervisor; what it started is ended by the next runner
    // tool, which finds the supervisor's lock free.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != supervisor)
        _exit(kAgentNotStarted);
    dup2(kLogFd, STDOUT_FILENO);
    dup2(kLogFd, STDERR_FILENO);
    close_from(3);
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    umask(static_cast<mode_t>(job.umask));
    if (chdir(job.repo.c_str()) != 0) {
        std::fprintf(stderr, "velquint-runner: cannot enter repository %s: %s\n", job.repo.c_str(),
                     std::strerror(errno));
        _exit(kAgentNotStarted);
    }
    clearenv();
    for (const std::string& pair : job.base_env) {
        const auto equals = pair.find('=');
        if (equals != std::string::npos && equals > 0)
            setenv(pair.substr(0, equals).c_str(), pair.substr(equals + 1).c_str(), 1);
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
    execvp(job.agent.c_str(), argv.data()); // along the job's own PATH
    std::fprintf(stderr, "velquint-runner: cannot start agent %s: %s\n", job.agent.c_str(),
                 std::strerror(errno));
    _exit(kAgentNotStarted);
}

} // namespace

int supervise(const std::string& id) {
    close_from(kLockFd + 1);
    // Kill ends the whole group with SIGTERM; the supervisor stays to record the end.
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    if (chdir("/") != 0) {
        // Nothing depends on the folder; leaving it only keeps no mount busy.
    }
    Record job;
    pid_t agent = -1;
    {
        StoreLock lock;
        // Still queued, unless it was killed meanwhile: the job becomes ours and runs.
        if (!read_record("starting", id, &job))
            return 0;
        job.pid = getpid();
        job.boot = boot_id();
        job.pid_start = process_start(job.pid);
        job.started = now_seconds();
        if (!move_job("starting", "running", job))
            return 0;
        if (job.kill_requested == 0) {
            const pid_t self = getpid();
            agent = fork();
            if (agent == 0)
                exec_agent(job, self);
        }
    }
    close(kLogFd);
    int code = -1;
    if (agent > 0) {
        int status = 0;
        pid_t waited;
        while ((waited = waitpid(agent, &status, 0)) < 0 && errno == EINTR) {
        }
        if (waited == agent && WIFEXITED(status))
            code = WEXITSTATUS(status);
        else if (waited == agent && WIFSIGNALED(status))
            code = 128 + WTERMSIG(status);
    }
    lock_stats_holder("supervisor-end");
    StoreLock lock;
    Record now;
    if (read_record("running", id, &now) && now.pid == getpid() && now.kill_requested == 0) {
        // A failed wait is a failure, never a success: the exit stays unknown (-1).
        if (agent > 0 && code < 0)
            append_log("running", id, "velquint-runner: lost track of the agent");
        if (agent < 0)
            append_log("running", id, "velquint-runner: cannot start the agent");
        now.exit = code;
        now.finished = now_seconds();
        move_job("running", ended_state(now), now);
    }
    // A killed job is moved by its kill once every process of it is gone.
    settle();
    return 0;
}
