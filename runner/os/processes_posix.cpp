// POSIX (Linux): who a process is, a job's supervisor and its agent.
//
// A job's processes are found two ways, neither of which an unrelated process can share: the
// descendants of its living supervisor, which is their subreaper so that orphans come back to
// it, and, once a supervisor is lost, the job's marker in the environment of the user's own
// processes, as /proc shows them. A process is signalled through a pidfd taken before it is
// checked, so that a number reused meanwhile is never signalled.
//
// The agent's process is started by vfork and makes only system calls until its exec, so that
// the start copies nothing and allocates nothing: everything it needs (the environment, the
// argument vector, the files to try along the job's PATH) is made first.
#include "os/os.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace os {

namespace {

constexpr const char* kSupervisorName = "vq-supervisor"; // at most 15 characters
// Deeper than any real process tree: a walk up that goes on longer has met a loop of reused
// numbers and proves nothing.
constexpr int kMaxDepth = 4096;
constexpr int kHighestFd = 65535;
// Callers an idle supervisor's socket keeps waiting: more than one at once are a launcher's
// that wait for nothing.
constexpr int kCallBacklog = 8;
// More than any job's record with what is handed beside it: a length above it is no handoff.
constexpr uint64_t kMaxHandoffBytes = 64ull << 20;
// A status above this is 128 + the number of the signal that ended the process.
constexpr int kExitBySignal = 128;
constexpr int kAgentNotStarted = 127;
// The search path of a job whose environment has none, as the C library's exec functions take.
constexpr const char* kDefaultPath = "/bin:/usr/bin";
constexpr const char* kShell = "/bin/sh";
// The limit given to the tool that forked a supervisor, which the supervisor must not take for
// its own: its limit is what the store keeps.
constexpr const char* kLimitVariable = "VQ_RUNNER_MAX_JOBS";
// How long the ending of a lost supervisor's processes waits for the SIGKILLed ones to be gone
// before leaving the job for the next runner tool.
constexpr int kReapWaitMilliseconds = 2000;
constexpr int kPollMilliseconds = 10;
// How long after a look that found none of a lost job's processes the look is made again: longer
// than the kernel takes to load a program in an exec.
constexpr int kSecondLookMicroseconds = 2000;
// How often the ending of a job's processes looks again whether any is left: soon at first,
// since most end at once on SIGTERM, then less often.
constexpr int kEndPollFirstMilliseconds = 5;
constexpr int kEndPollLastMilliseconds = 100;

// The whole of a small /proc file, or empty.
std::string read_proc(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

struct ProcStat {
    char state = 0;
    pid_t ppid = 0;
    int64_t start = -1;
};

// The fields of /proc/<pid>/stat that matter here. The name may hold anything, but it ends at
// the last ')'; the state is the 3rd field, the parent the 4th, the start the 22nd.
bool read_stat(pid_t pid, ProcStat* out) {
    const std::string text = read_proc("/proc/" + std::to_string(pid) + "/stat");
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos)
        return false;
    const char* p = text.c_str() + close_paren + 1;
    long ppid = 0;
    if (std::sscanf(p, " %c %ld", &out->state, &ppid) != 2)
        return false;
    out->ppid = static_cast<pid_t>(ppid);
    for (int field = 3; p && field < 22; ++field)
        p = std::strchr(p + 1, ' ');
    out->start = p ? std::strtoll(p + 1, nullptr, 10) : -1;
    return true;
}

bool living(char state) {
    return state != 'Z' && state != 'X' && state != 0;
}

// False when the process table cannot be read (no file handle left, say).
bool all_pids(std::vector<pid_t>* pids) {
    DIR* proc = opendir("/proc");
    if (!proc)
        return false;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9')
            pids->push_back(static_cast<pid_t>(std::atol(entry->d_name)));
    }
    closedir(proc);
    return true;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa;
    struct stat sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A supervisor of some job: named so by this program itself (the name alone could be taken by
// any program).
bool is_supervisor(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    return read_proc(dir + "/comm") == std::string(kSupervisorName) + "\n" &&
           same_file(dir + "/exe", "/proc/self/exe");
}

// Marks this process as a supervisor, which other jobs' supervisors leave alone.
void mark_supervisor() {
    prctl(PR_SET_NAME, kSupervisorName, 0, 0, 0);
}

// True when `pid` is below `root` now: its parents, read afresh, lead to `root` without passing
// another supervisor.
bool below(pid_t root, pid_t pid) {
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        ProcStat st;
        if (pid <= 1 || pid == root || !read_stat(pid, &st) || is_supervisor(pid))
            return false;
        if (st.ppid == root)
            return true;
        pid = st.ppid;
    }
    return false;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Signals `pid` if `still_it` holds. The pidfd is taken first: if the number is reused after
// that, the pidfd names the old, ended process and the signal goes nowhere.
void signal_if(pid_t pid, int signal, const std::function<bool()>& still_it) {
    const int fd = open_pidfd(pid);
    if (fd < 0) {
        // A kernel without pidfds: checked, then signalled by number, as well as it can be.
        if (errno == ENOSYS && still_it())
            kill(pid, signal);
        return;
    }
#ifdef SYS_pidfd_send_signal
    if (still_it())
        syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0);
#endif
    close(fd);
}

bool has_marker(pid_t pid, const std::string& wanted) {
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat st;
    // Only the user's own processes: another user's are never ours to end.
    if (stat(dir.c_str(), &st) != 0 || st.st_uid != geteuid())
        return false;
    const std::string environment = read_proc(dir + "/environ");
    for (std::size_t at = 0; at < environment.size();) {
        const std::size_t end = environment.find('\0', at);
        const std::size_t size = (end == std::string::npos ? environment.size() : end) - at;
        if (environment.compare(at, size, wanted) == 0)
            return !is_supervisor(pid);
        at += size + 1;
    }
    return false;
}

enum class Look { kKnown, kNoLists, kFailed };

// The children of `pid`, from the kernel's list of each of its threads; kNoLists when the kernel
// keeps no such list (then the whole process table is read instead).
Look children_of(pid_t pid, std::vector<pid_t>* children) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return errno == ENOENT ? Look::kKnown : Look::kFailed; // gone: no children
    Look known = Look::kKnown;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        const std::string path = tasks + "/" + entry->d_name + "/children";
        if (access(path.c_str(), F_OK) != 0) {
            if (errno != ENOENT)
                known = Look::kFailed;
            else if (access(tasks.c_str(), F_OK) == 0)
                known = Look::kNoLists; // else the process is gone meanwhile
            break;
        }
        const std::string text = read_proc(path);
        for (const char* p = text.c_str(); *p;) {
            char* end = nullptr;
            const long child = std::strtol(p, &end, 10);
            if (end == p)
                break;
            children->push_back(static_cast<pid_t>(child));
            p = end;
        }
    }
    closedir(dir);
    return known;
}

// The same from the whole process table: every process's parent.
bool all_children(pid_t root, std::multimap<pid_t, pid_t>* children) {
    std::vector<pid_t> pids;
    if (!all_pids(&pids))
        return false;
    for (pid_t pid : pids) {
        ProcStat st;
        if (pid != root && read_stat(pid, &st))
            children->emplace(st.ppid, pid);
    }
    return true;
}

// The living processes below `root` (not `root` itself), leaving out other jobs' supervisors
// and everything below them. False when they cannot be looked at (no file handle left, say):
// a failure to look says nothing about what is left.
bool descendants(pid_t root, std::vector<pid_t>* found) {
    // The kernel's lists of children cost a look at the job's own processes only; the process
    // table is read only where there are none.
    found->clear();
    std::vector<pid_t> probe;
    const Look lists = children_of(root, &probe);
    std::multimap<pid_t, pid_t> table;
    if (lists == Look::kFailed || (lists == Look::kNoLists && !all_children(root, &table)))
        return false;
    std::vector<pid_t> todo = {root};
    while (!todo.empty()) {
        const pid_t parent = todo.back();
        todo.pop_back();
        std::vector<pid_t> children;
        if (lists == Look::kKnown) {
            if (children_of(parent, &children) == Look::kFailed)
                return false;
        } else {
            const auto [first, last] = table.equal_range(parent);
            for (auto child = first; child != last; ++child)
                children.push_back(child->second);
        }
        for (pid_t child : children) {
            ProcStat st;
            if (child == root || !read_stat(child, &st) || is_supervisor(child))
                continue; // gone, or another job's supervisor, with its own processes
            if (living(st.state))
                found->push_back(child);
            todo.push_back(child);
        }
    }
    return true;
}

// Sends `signal` to each of `pids` that is still below `root`.
void signal_descendants(pid_t root, const std::vector<pid_t>& pids, int signal) {
    for (pid_t pid : pids)
        signal_if(pid, signal, [&] { return below(root, pid); });
}

// The user's own living processes whose environment holds `marker` (a job's NAME=VALUE pair),
// supervisors left out. False when the process table cannot be read.
bool marked_processes(const std::string& marker, std::vector<pid_t>* found) {
    found->clear();
    std::vector<pid_t> pids;
    if (!all_pids(&pids))
        return false;
    for (pid_t pid : pids) {
        ProcStat st;
        if (pid != getpid() && read_stat(pid, &st) && living(st.state) && has_marker(pid, marker))
            found->push_back(pid);
    }
    return true;
}

// Sends `signal` to each of `pids` that still carries `marker`.
void signal_marked(const std::string& marker, const std::vector<pid_t>& pids, int signal) {
    for (pid_t pid : pids)
        signal_if(pid, signal, [&] { return has_marker(pid, marker); });
}

// Sends `signal` to the process `pid` only while it is still the one that started at `start`
// in this boot; false when it is not (or is gone).
bool signal_process(pid_t pid, int64_t start, int signal) {
    bool sent = false;
    if (pid > 1 && start >= 0) {
        signal_if(pid, signal, [&] {
            sent = process_start(pid) == start;
            return sent;
        });
    }
    return sent;
}

void close_range_of(int first, int last) {
    if (first > last)
        return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0U) ==
        0)
        return;
#endif
    for (int fd = first; fd <= last; ++fd)
        close(fd);
}

// Closes every descriptor from 3 on but `keep`: whatever the tool's caller left open must not
// be held for the life of the job.
void close_all_but(std::vector<int> keep) {
    std::sort(keep.begin(), keep.end());
    int next = 3;
    for (int fd : keep) {
        if (fd < next)
            continue;
        close_range_of(next, fd - 1);
        next = fd + 1;
    }
    close_range_of(next, kHighestFd);
}

// What the supervisor waits on: a kill is SIGTERM to it, and children ending wake it. Both are
// blocked by become_supervisor, and taken, never delivered.
sigset_t g_wake;
// The agent's pid, once started; -1 before.
pid_t g_agent = -1;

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
    sigset_t ignored;              // the signals this process ignores: an exec keeps them ignored
    // Set by the child when it gives up: what it could not use, and why.
    const char* failed_step;
    const char* failed_on;
    int error;
};

// The signals this process ignores, from the SigIgn line of /proc/self/status; every signal
// where it cannot be read, so that all are set back.
sigset_t ignored_signals() {
    sigset_t ignored;
    sigfillset(&ignored);
    FILE* status = std::fopen("/proc/self/status", "re");
    if (!status)
        return ignored;
    char line[256];
    unsigned long long mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status))
        found = std::sscanf(line, "SigIgn: %llx", &mask) == 1;
    std::fclose(status);
    if (!found)
        return ignored;
    sigemptyset(&ignored);
    for (int sig = 1; sig < NSIG && sig <= 64; ++sig) {
        if (mask & (1ULL << (sig - 1)))
            sigaddset(&ignored, sig);
    }
    return ignored;
}

void close_from(int first) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0)
        return;
#endif
    for (int fd = first; fd <= kHighestFd; ++fd)
        close(fd);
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
    // An exec resets every handler but keeps what is ignored: only those are set back.
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&launch->ignored, sig) == 1)
            sigaction(sig, &default_action, nullptr);
    }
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

void note_status(int status, AgentEnd* end) {
    // The signal that ended the agent, kept apart: its exit code alone cannot tell 137 from
    // SIGKILL.
    end->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (end->signal != 0) {
        const char* name = sigabbrev_np(end->signal);
        end->signal_name = name ? std::string("SIG") + name : std::string();
    }
    if (WIFEXITED(status))
        end->code = WEXITSTATUS(status);
    else
        end->code = WIFSIGNALED(status) ? kExitBySignal + WTERMSIG(status) : -1;
    end->ended = true;
}

// Collects every ended child of ours (orphans of the job come to us too), noting the agent's
// status. False when there is no child left at all.
bool reap(AgentEnd* end) {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == g_agent)
            note_status(status, end);
    }
    return !(pid < 0 && errno == ECHILD);
}

} // namespace

std::string boot_id() {
    // Read once: it cannot change while this process lives.
    static const std::string id = [] {
        std::string read = read_proc("/proc/sys/kernel/random/boot_id");
        while (!read.empty() && read.back() == '\n')
            read.pop_back();
        return read;
    }();
    return id;
}

int64_t own_pid() {
    return getpid();
}

int64_t process_start(int64_t pid) {
    ProcStat st;
    return pid > 0 && read_stat(static_cast<pid_t>(pid), &st) ? st.start : -1;
}

bool process_living(int64_t pid, int64_t start) {
    // One that has been sent SIGKILL lives on for a moment, its environment already unreadable:
    // it counts as living until it is a zombie.
    ProcStat st;
    return pid > 0 && read_stat(static_cast<pid_t>(pid), &st) && living(st.state) &&
           st.start == start;
}

bool ask_supervisor_to_end(int64_t pid, int64_t start, const std::string& /*marker*/) {
    // The supervisor ends the job's processes itself, the grace and all: it is their subreaper.
    return signal_process(static_cast<pid_t>(pid), start, SIGTERM);
}

bool end_lost_processes(const std::string& marker) {
    // Every process of the user's that carries the job's marker. True once none is left: every
    // one sent SIGKILL is dead, since it lives on for a moment with its environment gone, and
    // two looks in a row, a moment apart, find none, since a process in the middle of an exec
    // shows no environment either.
    std::vector<pid_t> left;
    std::vector<std::pair<pid_t, int64_t>> killed; // pid and start of each process signalled
    bool none_seen = false;
    for (int waited = 0;;) {
        if (!marked_processes(marker, &left))
            return false; // a failure to look proves nothing gone
        killed.erase(std::remove_if(killed.begin(), killed.end(),
                                    [](const std::pair<pid_t, int64_t>& process) {
                                        return !process_living(process.first, process.second);
                                    }),
                     killed.end());
        if (left.empty() && killed.empty()) {
            if (none_seen)
                return true;
            none_seen = true;
            usleep(kSecondLookMicroseconds);
            continue;
        }
        none_seen = false;
        if (waited >= kReapWaitMilliseconds)
            return false; // its slot stays taken until its processes are gone
        for (const pid_t pid : left) {
            const std::pair<pid_t, int64_t> process(pid, process_start(pid));
            if (std::find(killed.begin(), killed.end(), process) == killed.end())
                killed.push_back(process);
        }
        signal_marked(marker, left, SIGKILL);
        usleep(kPollMilliseconds * 1000);
        waited += kPollMilliseconds;
    }
}

void let_caller_go() {
    // A supervisor carries its name from its fork on, so that the supervisor of a job whose
    // agent launched this one never takes it for a process of that job, not even before it has
    // run a line: a launcher that ends right after the forks takes the name first.
    mark_supervisor();
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }
}

bool launch_supervisor(const std::string& id, File log, File lock, SuperviseFunction supervise) {
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string mine = id; // what `id` refers to is the launcher's
        mark_supervisor();
        _exit(supervise(mine, log, lock));
    }
    return pid > 0;
}

namespace {

// The path of `name` in the folder `home` reached through its handle, never by its own path
// again: a socket is named by a path alone.
bool socket_address(Folder home, const std::string& name, sockaddr_un* address) {
    const std::string path = "/proc/self/fd/" + std::to_string(home) + "/" + name;
    if (path.size() >= sizeof address->sun_path)
        return false;
    *address = {};
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The pid of the process at the other end of `fd`, or -1 when it is not of this user.
pid_t peer_of_own_user(int fd) {
    struct ucred peer = {};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid())
        return -1;
    return peer.pid;
}

} // namespace

File listen_for_caller(Folder home, const std::string& name) {
    sockaddr_un address;
    if (!socket_address(home, name, &address))
        return kNone;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return kNone;
    unlinkat(static_cast<int>(home), name.c_str(), 0); // a leftover of a process gone
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, kCallBacklog) != 0) {
        close(fd);
        return kNone;
    }
    return static_cast<File>(fd);
}

bool wait_for_caller(File listener, int milliseconds, File* call) {
    const int fd = static_cast<int>(listener);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        pollfd ready = {fd, POLLIN, 0};
        const int left = static_cast<int>(
            std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count()));
        const int seen = poll(&ready, 1, left);
        if (seen < 0 && errno == EINTR)
            continue;
        if (seen <= 0)
            return false;
        const int taken = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (taken < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
                continue;
            return false;
        }
        if (peer_of_own_user(taken) < 0) {
            close(taken); // another user's: never heard
            continue;
        }
        fcntl(taken, F_SETFL, fcntl(taken, F_GETFL) & ~O_NONBLOCK);
        *call = static_cast<File>(taken);
        return true;
    }
}

File call_listener(Folder home, const std::string& name, int64_t* pid) {
    sockaddr_un address;
    if (!socket_address(home, name, &address))
        return kNone;
    // Never waits: a listener whose backlog is full is not called.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return kNone;
    const pid_t peer = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                           ? peer_of_own_user(fd)
                           : -1;
    if (peer <= 0) {
        close(fd);
        return kNone;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *pid = peer;
    return static_cast<File>(fd);
}

namespace {

// A handoff's message: one part, `size` bytes at `data`, with room for the two handles beside
// it. Made in place: it points into itself.
struct HandoffMessage {
    iovec part;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr header = {};
    HandoffMessage(void* data, std::size_t size) : part{data, size} {
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    HandoffMessage(const HandoffMessage&) = delete;
    HandoffMessage& operator=(const HandoffMessage&) = delete;
};

} // namespace

// The handoff on the call: the text's length (8 bytes), the two handles beside its first byte,
// then the text.
bool hand_off(File call, const std::string& text, File log, File lock) {
    uint64_t size = text.size();
    const int fds[2] = {static_cast<int>(log), static_cast<int>(lock)};
    HandoffMessage message(&size, sizeof size);
    cmsghdr* handles = CMSG_FIRSTHDR(&message.header);
    handles->cmsg_level = SOL_SOCKET;
    handles->cmsg_type = SCM_RIGHTS;
    handles->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(handles), fds, sizeof fds);
    ssize_t sent;
    while ((sent = sendmsg(static_cast<int>(call), &message.header, MSG_NOSIGNAL)) < 0 &&
           errno == EINTR) {
    }
    if (sent != static_cast<ssize_t>(sizeof size))
        return false;
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n =
            send(static_cast<int>(call), text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool take_handoff(File call, std::string* text, File* log, File* lock) {
    uint64_t size = 0;
    int fds[2] = {-1, -1};
    HandoffMessage message(&size, sizeof size);
    ssize_t got;
    while ((got = recvmsg(static_cast<int>(call), &message.header,
                          MSG_WAITALL | MSG_CMSG_CLOEXEC)) < 0 &&
           errno == EINTR) {
    }
    const cmsghdr* handles = CMSG_FIRSTHDR(&message.header);
    if (handles && handles->cmsg_level == SOL_SOCKET && handles->cmsg_type == SCM_RIGHTS &&
        handles->cmsg_len == CMSG_LEN(sizeof fds))
        std::memcpy(fds, CMSG_DATA(handles), sizeof fds);
    if (got != static_cast<ssize_t>(sizeof size) || fds[0] < 0 || fds[1] < 0 ||
        size > kMaxHandoffBytes) {
        for (const int fd : fds) {
            if (fd >= 0)
                close(fd);
        }
        return false;
    }
    text->assign(size, '\0');
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = recv(static_cast<int>(call), text->data() + done, size - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fds[0]);
            close(fds[1]);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    *log = static_cast<File>(fds[0]);
    *lock = static_cast<File>(fds[1]);
    return true;
}

int supervise_local_main(const std::vector<std::string>& /*arguments*/,
                         SuperviseFunction /*supervise*/) {
    // A supervisor here is a fork of the tool that launched it, holding what it was handed.
    std::fputs("velquint-runner: --supervise-local starts a supervisor on Windows only\n", stderr);
    return 2;
}

void become_supervisor(const std::string& title, const std::vector<File>& keep) {
    setsid();
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    std::vector<int> fds;
    for (const File file : keep)
        fds.push_back(static_cast<int>(file));
    close_all_but(fds);
    // Shows only the job's id: the tool's arguments may hold the job's -e values.
    set_title(title);
    mark_supervisor();
    unsetenv(kLimitVariable);
    // Orphans of the job come back to us, so that they end with it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigemptyset(&g_wake);
    sigaddset(&g_wake, SIGTERM);
    sigaddset(&g_wake, SIGCHLD);
    sigprocmask(SIG_BLOCK, &g_wake, nullptr);
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    if (chdir("/") != 0) {
        // Nothing depends on the folder; leaving it only keeps no mount busy.
    }
}

bool start_agent(const AgentStart& start, File log) {
    const int log_fd = static_cast<int>(log);
    std::vector<std::string> args = start.arguments;
    args.insert(args.begin(), start.agent);
    std::vector<std::string> env = start.environment;
    std::vector<std::string> files =
        candidate_files(start.agent, start.has_path ? start.path : kDefaultPath);
    std::string shell = kShell;

    Launch launch = {};
    launch.repo = start.folder.c_str();
    launch.umask = static_cast<mode_t>(start.umask);
    launch.log_fd = log_fd;
    launch.supervisor = getpid();
    launch.ignored = ignored_signals();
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
    g_agent = pid > 0 ? pid : -1;
    return pid > 0;
}

void wait_for_agent(AgentEnd* end, int64_t limit_milliseconds) {
    // A kill is SIGTERM, blocked and taken here. The limit is kept by the monotonic clock, so
    // that a change of the wall clock neither shortens nor lengthens it.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::max<int64_t>(limit_milliseconds, 0));
    while (!end->ended && !end->killed) {
        if (!reap(end) && !end->ended)
            return; // the agent is gone without a status: lost track of it
        if (end->ended)
            return;
        siginfo_t info;
        int taken;
        if (limit_milliseconds > 0) {
            const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now())
                                     .count();
            if (left <= 0) {
                end->timed_out = true;
                return;
            }
            const timespec pause = {static_cast<time_t>(left / 1000),
                                    static_cast<long>(left % 1000) * 1000000L};
            taken = sigtimedwait(&g_wake, &info, &pause);
        } else {
            taken = sigwaitinfo(&g_wake, &info);
        }
        if (taken == SIGTERM)
            end->killed = true;
    }
}

void end_job_processes(AgentEnd* end, int grace_seconds) {
    // Every process below the supervisor: SIGTERM (and SIGCONT, so that a stopped one sees it),
    // then SIGKILL once the grace is over, again and again until none is left. As their
    // subreaper, the supervisor is the parent of every process left of the job, or an ancestor
    // of it through one that is: with no child at all, nothing is left, and /proc need not be
    // read.
    if (!reap(end))
        return;
    const pid_t self = getpid();
    std::vector<pid_t> left;
    bool asked = false; // SIGTERM sent
    auto deadline = std::chrono::steady_clock::time_point::max();
    int pause_ms = kEndPollFirstMilliseconds;
    for (;;) {
        reap(end);
        // A look that fails proves nothing gone: the next one decides.
        const bool looked = descendants(self, &left);
        if (looked && left.empty())
            break;
        if (looked && !asked) {
            signal_descendants(self, left, SIGTERM);
            signal_descendants(self, left, SIGCONT);
            asked = true;
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(grace_seconds);
        } else if (looked && std::chrono::steady_clock::now() >= deadline) {
            signal_descendants(self, left, SIGKILL);
        }
        const timespec pause = {0, pause_ms * 1000000L};
        pause_ms = std::min(pause_ms * 2, kEndPollLastMilliseconds);
        siginfo_t info;
        if (sigtimedwait(&g_wake, &info, &pause) == SIGTERM)
            end->killed = true;
    }
    reap(end);
}

bool end_asked_from_outside() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) == 1;
}

void forget_end_asked() {
    sigset_t kill;
    sigemptyset(&kill);
    sigaddset(&kill, SIGTERM);
    const timespec none = {0, 0};
    while (sigtimedwait(&kill, nullptr, &none) == SIGTERM) {
    }
}

// A name with a slash from the repository, any other along the job's own PATH (relative entries
// from the repository, the C library's default when it has none), as start_agent tries them.
std::string agent_problem(const AgentStart& start) {
    if (start.agent.find('/') != std::string::npos) {
        const std::string path =
            start.agent[0] == '/' ? start.agent : start.folder + "/" + start.agent;
        return runnable(path) ? std::string{}
                              : "agent " + start.agent + " is not an executable file";
    }
    const std::string path = start.has_path ? start.path : "/bin:/usr/bin";
    std::size_t from = 0;
    for (;;) {
        const std::size_t end = path.find(':', from);
        std::string folder = path.substr(from, end == std::string::npos ? end : end - from);
        if (folder.empty() || folder[0] != '/')
            folder = start.folder + (folder.empty() ? "" : "/" + folder);
        if (runnable(folder + "/" + start.agent))
            return {};
        if (end == std::string::npos)
            break;
        from = end + 1;
    }
    return "cannot find agent " + start.agent + " along the job's PATH";
}

} // namespace os
