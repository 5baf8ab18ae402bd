#include "jobs/agent.h"

#include "jobs/args.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kAgentNotStarted = 127;
constexpr int kHighestFd = 65535;
// The search path of a job whose environment has none, as the C library's exec functions take.
constexpr const char* kDefaultPath = "/bin:/usr/bin";
constexpr const char* kShell = "/bin/sh";

// What the agent's process needs, all made before it starts.
struct Launch {
    const char* repo;
    mode_t umask;
    int log_fd;
    pid_t supervisor;
    std::vector<char*> envp;
    std::vector<char*> argv;
    std::vector<char*> candidates; // the files to try, in order, null-ended
    std::vector<char*> sh_argv;    // the shell, a slot for the file, then argv[1..]
    // Set by the child when it gives up: what it could not use, and why.
    const char* failed_step;
    const char* failed_on;
    int error;
};

void close_from(int first) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0)
        return;
#endif
    for (int fd = first; fd <= kHighestFd; ++fd)
        close(fd);
}

// The files that the C library's execvp would try for `agent`, along `path`.
std::vector<std::string> candidate_files(const std::string& agent, const std::string& path) {
    if (agent.find('/') != std::string::npos)
        return {agent};
    std::vector<std::string> files;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(':', start);
        const std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
        // An empty entry is the current folder: the job's own, once the child has entered it.
        files.push_back(dir.empty() ? agent : dir + "/" + agent);
        if (end == std::string::npos)
            return files;
        start = end + 1;
    }
}

// True for the errors after which execvp goes on to the next folder of the path.
bool try_next(int error) {
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == ESTALE ||
           error == ENODEV || error == ETIMEDOUT;
}

// Runs in the agent's process, between vfork and exec: system calls only, on what `launch`
// holds. Every signal is blocked on entry; the dispositions go back to their defaults before the
// mask is cleared, so that nothing of the supervisor's ever runs here.
[[noreturn]] void exec_agent(Launch* launch) {
    // The agent never outlives its supervisor; what it started is ended by the next runner
    // tool, which finds the supervisor's lock free and the job's marker on them.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != launch->supervisor)
        _exit(kAgentNotStarted);
    dup2(launch->log_fd, STDOUT_FILENO);
    dup2(launch->log_fd, STDERR_FILENO);
    close_from(3);
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    umask(launch->umask);
    if (chdir(launch->repo) != 0) {
        launch->failed_step = "cannot enter repository";
        launch->failed_on = launch->repo;
        launch->error = errno;
        _exit(kAgentNotStarted);
    }
    // As execvp: a denied file is remembered and the search goes on; a file the kernel cannot
    // run is run by the shell.
    int error = ENOENT;
    bool denied = false;
    for (char* const* file = launch->candidates.data(); *file; ++file) {
        execve(*file, launch->argv.data(), launch->envp.data());
        error = errno;
        if (error == ENOEXEC) {
            launch->sh_argv[1] = *file;
            execve(kShell, launch->sh_argv.data(), launch->envp.data());
            error = errno;
            break;
        }
        denied = denied || error == EACCES;
        if (!try_next(error))
            break;
    }
    launch->failed_step = "cannot start agent";
    launch->failed_on = launch->argv[0];
    launch->error = try_next(error) && denied ? EACCES : error;
    _exit(kAgentNotStarted);
}

// A function of its own, so that the child, which runs on this stack until its exec, never
// returns into a frame that the supervisor goes on using.
__attribute__((noinline)) pid_t vfork_agent(Launch* launch) {
    const pid_t pid = vfork();
    if (pid == 0)
        exec_agent(launch);
    return pid;
}

void write_line(int fd, const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the log is the only place the line could go
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

std::vector<std::string> agent_environment(const Record& job, const std::string& marker) {
    std::vector<std::string> env;
    std::unordered_map<std::string, std::size_t> where;
    auto set = [&](const std::string& pair) {
        const std::string name = pair.substr(0, pair.find('='));
        const auto found = where.find(name);
        if (found != where.end()) {
            env[found->second] = pair;
        } else {
            where.emplace(name, env.size());
            env.push_back(pair);
        }
    };
    for (const std::string& pair : job.base_env) {
        const auto equals = pair.find('=');
        if (equals != std::string::npos && equals > 0)
            set(pair);
    }
    for (const std::string& pair : job.env)
        set(pair);
    if (!marker.empty())
        set(marker);
    return env;
}

pid_t start_agent(const Record& job, int log_fd, const std::string& marker) {
    std::vector<std::string> env = agent_environment(job, marker);
    std::string path = kDefaultPath;
    for (const std::string& pair : env) {
        if (pair.rfind("PATH=", 0) == 0)
            path = pair.substr(5);
    }
    // --args split by the rule the record was made by, behind the agent's name.
    std::vector<std::string> args;
    std::string why;
    if (!split_args(job.args, job.args_split, &args, &why)) {
        write_line(log_fd, "velquint-runner: cannot start agent " + job.agent + ": " + why + "\n");
        return -1;
    }
    args.insert(args.begin(), job.agent);
    std::vector<std::string> files = candidate_files(job.agent, path);
    std::string shell = kShell;

    Launch launch = {};
    launch.repo = job.repo.c_str();
    launch.umask = static_cast<mode_t>(job.umask);
    launch.log_fd = log_fd;
    launch.supervisor = getpid();
    for (std::string& pair : env)
        launch.envp.push_back(pair.data());
    launch.envp.push_back(nullptr);
    for (std::string& arg : args)
        launch.argv.push_back(arg.data());
    launch.argv.push_back(nullptr);
    for (std::string& file : files)
        launch.candidates.push_back(file.data());
    launch.candidates.push_back(nullptr);
    launch.sh_argv = {shell.data(), nullptr};
    launch.sh_argv.insert(launch.sh_argv.end(), launch.argv.begin() + 1, launch.argv.end());

    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    const pid_t pid = vfork_agent(&launch);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (pid > 0 && launch.failed_step) {
        write_line(log_fd, std::string("velquint-runner: ") + launch.failed_step + " " +
                               launch.failed_on + ": " + std::strerror(launch.error) + "\n");
    }
    return pid;
}

std::string agent_end_line(int code, int signal) {
    if (signal == 0)
        return "velquint-runner: exited with status " + std::to_string(code);
    std::string line = "velquint-runner: ended by signal " + std::to_string(signal);
    if (const char* name = sigabbrev_np(signal)) {
        line += " (SIG";
        line += name;
        line += ')';
    }
    return line;
}
