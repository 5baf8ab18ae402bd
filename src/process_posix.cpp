// POSIX: finding and starting a tool, relaying its output, waiting for it and passing signals on.
// A tool is started with vfork and exec, never through a shell: its command line is split back by
// the Windows convention, exactly the arguments a Windows tool would see.
#include "platform.h"
#include "win_args.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Larger than the 8192-byte chunks a tool's output was once moved in: fewer system calls, the
// same bytes.
constexpr std::size_t kRelayBuffer = std::size_t{128} * 1024;
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
// A file that the kernel cannot run is handed to /bin/sh only when this much of its start holds
// no NUL byte, as shells decide what is a script.
constexpr std::size_t kScriptProbe = 512;
// Where the system has no descriptor for a process's end: how often a relay whose reader has
// gone looks whether the tool has exited.
constexpr int kToolEndLookMilliseconds = 100;

// The SIGCHLD disposition the caller gave: the client needs the default for itself, the tool
// gets the caller's back.
struct sigaction caller_sigchld;

// While a tool runs, these signals sent to the client by another process are passed on to the
// tool, and the client waits for the tool's end; one from the terminal reached the tool's
// process group already. Once the tool has ended (its output may still be held open by a
// process it left behind, in a session of its own) and the relay has seen it so, there is
// nobody to pass them to: they act on the client itself, from the terminal as from anyone (one
// from the terminal that finds the tool ended before that is the one the tool ended of, and the
// client relays that end). One sent to the whole process group
// reaches the tool twice, or ends the client when the tool has ended of it first; the client
// cannot tell it from one sent to it alone.
constexpr int kPassedSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr int kPassedCount = sizeof kPassedSignals / sizeof kPassedSignals[0];
// The running tool's pid; 0 before it starts and from the moment it is reaped.
volatile sig_atomic_t tool_pid = 0;
// Set once the relay has seen the tool exited. A signal from the terminal that finds the tool
// exited before then is the one that the tool got too and ended of: the client relays that end.
volatile sig_atomic_t tool_end_seen = 0;

// True once the tool has ended; it is left to be reaped.
bool tool_ended(pid_t pid) {
    siginfo_t end{};
    if (waitid(P_PID, pid, &end, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;
    return end.si_pid == pid;
}

// The signal's default action on the client, as if it had not been caught: held back while
// this handler runs, it strikes as the handler returns.
void act_on_self(int sig) {
    signal(sig, SIG_DFL);
    raise(sig);
}

void pass_on(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    const pid_t pid = tool_pid;
    const bool from_terminal = info->si_code > 0; // from the kernel: the terminal, to the group
    if (pid <= 0) {
        act_on_self(sig);
    } else if (!tool_ended(pid)) {
        if (!from_terminal)
            kill(pid, sig);
    } else if (!from_terminal || tool_end_seen) {
        act_on_self(sig);
    }
    errno = saved_errno;
}

void print_call_failure(const char* call, const char* what, int error) {
    std::fprintf(stderr, "velquint-cli-pipeline: %s%s%s: %s\n", call, what[0] ? " " : "", what,
                 std::strerror(error));
}

bool is_executable_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The file a shell would run for `name`: a name with a slash as it stands, any other along
// PATH. Empty when there is none.
std::string find_on_path(const std::string& name) {
    if (name.empty())
        return {};
    if (name.find('/') != std::string::npos)
        return is_executable_file(name) ? name : std::string{};
    const char* path = env_lookup("PATH");
    std::string entries = path ? path : kDefaultPath;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = entries.find(':', start);
        std::string dir = entries.substr(start, end == std::string::npos ? end : end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (is_executable_file(candidate))
            return candidate;
        if (end == std::string::npos)
            return {};
        start = end + 1;
    }
}

// The highest descriptor to close where close_range is missing; found before the child starts.
int descriptor_limit() {
    const long max = sysconf(_SC_OPEN_MAX);
    return static_cast<int>(max > 0 && max < 65536 ? max : 65536);
}

void close_inherited_descriptors(int limit) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return;
#endif
    for (int fd = 3; fd < limit; ++fd)
        close(fd);
}

// True when the start of `file` holds no NUL byte: a script without a #! line.
bool looks_like_text(const char* file) {
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char start[kScriptProbe];
    const ssize_t n = read(fd, start, sizeof start);
    close(fd);
    return n >= 0 && std::memchr(start, '\0', static_cast<std::size_t>(n)) == nullptr;
}

// Everything the child needs, made before it starts: it shares the client's memory until its
// exec (vfork), so it allocates nothing, takes no lock and makes only system calls.
struct ToolStart {
    const char* file;
    char* const* argv;
    char* const* sh_argv; // the same through /bin/sh, for a script without a #! line
    int out_fd;
    int descriptor_limit;
    const struct sigaction* passed_before;
    const sigset_t* caller_mask;
    int exec_error; // set by the child when no exec succeeded
};

// Runs in the child between vfork and exec, with every signal blocked. Only the standard
// streams go to the tool. Of the signal dispositions only what the client itself changed is set
// back (SIGPIPE to its default, SIGCHLD and the passed signals to the caller's) before the
// caller's signal mask returns, so that no handler of the client's ever runs here, and a signal
// the caller ignored (SIGHUP under nohup) stays ignored, as a shell leaves it.
[[noreturn]] void exec_tool(ToolStart* start) {
    if (start->out_fd != STDOUT_FILENO) {
        dup2(start->out_fd, STDOUT_FILENO);
    } else {
        fcntl(STDOUT_FILENO, F_SETFD, 0); // the pipe landed on 1 itself: keep it across exec
    }
    close_inherited_descriptors(start->descriptor_limit);
    for (int i = 0; i < kPassedCount; ++i)
        sigaction(kPassedSignals[i], &start->passed_before[i], nullptr);
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &default_action, nullptr);
    sigaction(SIGCHLD, &caller_sigchld, nullptr);
    sigprocmask(SIG_SETMASK, start->caller_mask, nullptr);

    execv(start->file, start->argv);
    if (errno == ENOEXEC && looks_like_text(start->file)) {
        // A script without a #! line: run it as a shell would.
        execv("/bin/sh", start->sh_argv);
    }
    start->exec_error = errno;
    _exit(kToolNotStarted);
}

// Starts the tool without copying the client's memory: the client waits in vfork until the
// child has called exec or given up. A function of its own, so that the child, which runs on
// this stack, never returns into a frame the client still uses.
__attribute__((noinline)) pid_t start_tool(ToolStart* start) {
    const pid_t pid = vfork();
    if (pid == 0)
        exec_tool(start);
    return pid;
}

// True when standard output is a pipe or a socket, whose reader's leaving poll reports.
bool stdout_is_pipe() {
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// A descriptor that becomes readable when the process ends, or -1 where the system has none.
int process_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Waits until the output has something to read or has ended, or, while standard output's reader
// is still there, until the reader leaves; and until the tool ends, while that is not seen yet
// (`tool_end`, or a look every kToolEndLookMilliseconds where there is no such descriptor).
// True when it was the reader's leaving that ended the wait.
bool wait_for_output(int from, bool watch_reader, int tool_end) {
    pollfd waits[3] = {{from, POLLIN, 0}, {-1, 0, 0}, {tool_end, POLLIN, 0}};
    if (watch_reader)
        waits[1].fd = STDOUT_FILENO; // events 0: a pipe whose reader closed reports an error
    const int timeout = tool_end < 0 && !tool_end_seen ? kToolEndLookMilliseconds : -1;
    return poll(waits, 3, timeout) > 0 && watch_reader && waits[1].revents != 0;
}

// Copies the tool's output to ours until it ends; once standard output fails, the output is
// still read to its end, so that the tool can finish. Plain reads and writes of a large buffer:
// measured, they beat splice from the pipe, which moves one page per wake-up. False when the
// reader of standard output has gone and the tool has exited, but a process it left behind still
// holds the output open: nobody wants what that writes, and it may live long.
bool relay(int from, pid_t pid) {
    static char buffer[kRelayBuffer];
    fcntl(from, F_SETFL, fcntl(from, F_GETFL) | O_NONBLOCK);
    const bool pipe_out = stdout_is_pipe();
    bool reader_gone = false;
    int tool_end = process_descriptor(pid);
    bool held = false;
    for (;;) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n > 0) {
            write_stdout(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN)
            break;
        // Nothing to read now. All the tool wrote has been read once a read after its exit finds
        // nothing, yet no end.
        if (!tool_end_seen && tool_ended(pid)) {
            tool_end_seen = 1;
            if (tool_end >= 0)
                close(tool_end);
            tool_end = -1;
            continue;
        }
        // A write tells of the reader's leaving, and so does the wait below.
        reader_gone = reader_gone || (stdout_gone() && stdout_reader_gone());
        if (reader_gone && tool_end_seen) {
            held = true;
            break;
        }
        if (wait_for_output(from, pipe_out && !reader_gone, tool_end))
            reader_gone = stdout_reader_gone();
    }
    if (tool_end >= 0)
        close(tool_end);
    return !held;
}

// Waits for the tool's end, then reaps it with the passed signals held back, so that no signal
// is sent on to its pid once that pid may name another process.
int wait_for(pid_t pid, const sigset_t& passed) {
    siginfo_t end{};
    while (waitid(P_PID, pid, &end, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR)
            return kToolNotStarted;
    }
    sigset_t before;
    sigprocmask(SIG_BLOCK, &passed, &before);
    tool_pid = 0;
    int status = 0;
    const pid_t reaped = waitpid(pid, &status, 0);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (reaped != pid)
        return kToolNotStarted;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return kToolNotStarted;
}

} // namespace

void platform_init() {
    // A reader that goes away must not end the client: writes then fail and are given up.
    signal(SIGPIPE, SIG_IGN);
    // Ignored, SIGCHLD would make the wait for a tool fail.
    struct sigaction child_default = {};
    child_default.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &child_default, &caller_sigchld);
    // A standard stream the caller closed is held open on /dev/null the wrong way round, so that
    // no file the client opens lands on it, and writes to it fail as they would have.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int held = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
            if (held >= 0 && held != fd) {
                dup2(held, fd);
                close(held);
            }
        }
    }
}

bool tool_line_fits(const char*) {
    return true; // the line is split here, never handed to the system whole
}

int run_tool_line(const char* line) {
    std::vector<std::string> args = split_command_line(line);
    const std::string file = find_on_path(args[0]);
    if (file.empty()) {
        std::fprintf(stderr, "velquint-cli-pipeline: %s: command not found\n", args[0].c_str());
        return kToolNotStarted;
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        print_call_failure("pipe", "", errno);
        return kToolNotStarted;
    }
    // The passed signals are blocked until the tool's pid is known, so that none is lost.
    sigset_t passed;
    sigset_t caller_mask;
    sigemptyset(&passed);
    for (int sig : kPassedSignals)
        sigaddset(&passed, sig);
    sigprocmask(SIG_BLOCK, &passed, &caller_mask);
    struct sigaction before[kPassedCount];
    for (int i = 0; i < kPassedCount; ++i) {
        sigaction(kPassedSignals[i], nullptr, &before[i]);
        if (before[i].sa_handler == SIG_IGN)
            continue; // the caller ignores it: so do we, and so will the tool
        struct sigaction handler = {};
        handler.sa_sigaction = pass_on;
        handler.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&handler.sa_mask);
        sigaction(kPassedSignals[i], &handler, nullptr);
    }

    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string sh = "sh";
    std::vector<char*> sh_argv = {sh.data(), const_cast<char*>(file.c_str())};
    sh_argv.insert(sh_argv.end(), argv.begin() + 1, argv.end());
    // Every signal is blocked while the child shares our memory; the child sets the caller's
    // mask itself once no handler of ours is left.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    ToolStart start = {file.c_str(),       argv.data(), sh_argv.data(), fds[1],
                       descriptor_limit(), before,      &caller_mask,   0};
    std::fflush(stdout);
    const pid_t pid = start_tool(&start);
    const int start_error = pid < 0 ? errno : start.exec_error;
    tool_pid = pid > 0 ? pid : 0;
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
    close(fds[1]);
    int status = kToolNotStarted;
    if (pid < 0) {
        print_call_failure("vfork", "", start_error);
    } else {
        if (start_error != 0)
            print_call_failure("exec", args[0].c_str(), start_error);
        const bool ended = relay(fds[0], pid);
        status = wait_for(pid, passed);
        if (!ended)
            status = kReaderGone;
    }
    close(fds[0]);
    tool_pid = 0;
    for (int i = 0; i < kPassedCount; ++i)
        sigaction(kPassedSignals[i], &before[i], nullptr);
    return status;
}
