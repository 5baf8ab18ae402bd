// POSIX side of the platform layer. A tool is started with fork and exec, never through a
// shell: its command line is split back by the Windows convention, exactly the arguments a
// Windows tool would see.
#include "platform.h"
#include "win_args.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/sendfile.h>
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

// The first failure of a write to standard output, other than a reader gone (0: none).
int stdout_errno = 0;
// Once standard output has failed, further writes are not tried.
bool stdout_given_up = false;

void note_stdout_failure(int error) {
    stdout_given_up = true;
    if (error != EPIPE && stdout_errno == 0)
        stdout_errno = error;
}

// The SIGCHLD disposition the caller gave: the client needs the default for itself, the tool
// gets the caller's back.
struct sigaction caller_sigchld;

// While a tool runs, these signals sent to the client by another process are passed on to the
// tool, and the client waits for the tool's end; one from the terminal reached the tool's
// process group already.
constexpr int kPassedSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr int kPassedCount = sizeof kPassedSignals / sizeof kPassedSignals[0];
volatile sig_atomic_t tool_pid = 0;

void pass_on(int sig, siginfo_t* info, void*) {
    if (info->si_code > 0)
        return; // sent by the kernel: the terminal, to the whole foreground group
    const pid_t pid = tool_pid;
    if (pid > 0)
        kill(pid, sig);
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

void close_inherited_descriptors() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return;
#endif
    const long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd)
        close(static_cast<int>(fd));
}

// True when the start of `file` holds no NUL byte: a script without a #! line.
bool looks_like_text(const std::string& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char start[kScriptProbe];
    const ssize_t n = read(fd, start, sizeof start);
    close(fd);
    return n >= 0 && std::memchr(start, '\0', static_cast<std::size_t>(n)) == nullptr;
}

// Runs in the child between fork and exec. Only the standard streams go to the tool. Of the
// signal dispositions only what the client itself changed is set back (SIGPIPE to its default,
// SIGCHLD and the passed signals to the caller's), and the caller's signal mask returns, so
// that a signal the caller ignored (SIGHUP under nohup) stays ignored, as a shell leaves it.
[[noreturn]] void exec_tool(const std::string& file, std::vector<std::string>& args, int out_fd,
                            const struct sigaction* passed_before, const sigset_t& caller_mask) {
    if (out_fd != STDOUT_FILENO) {
        dup2(out_fd, STDOUT_FILENO);
        close(out_fd);
    } else {
        fcntl(out_fd, F_SETFD, 0); // the pipe landed on 1 itself: keep it across exec
    }
    close_inherited_descriptors();
    for (int i = 0; i < kPassedCount; ++i)
        sigaction(kPassedSignals[i], &passed_before[i], nullptr);
    signal(SIGPIPE, SIG_DFL);
    sigaction(SIGCHLD, &caller_sigchld, nullptr);
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);

    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(file.c_str(), argv.data());
    if (errno == ENOEXEC && looks_like_text(file)) {
        // A script without a #! line: run it as a shell would.
        std::vector<char*> sh_argv;
        std::string sh = "sh";
        sh_argv.push_back(sh.data());
        sh_argv.push_back(const_cast<char*>(file.c_str()));
        for (std::size_t i = 1; i < args.size(); ++i)
            sh_argv.push_back(args[i].data());
        sh_argv.push_back(nullptr);
        execv("/bin/sh", sh_argv.data());
    }
    print_call_failure("exec", args[0].c_str(), errno);
    _exit(kToolNotStarted);
}

// Standard output may be non-blocking (shared with a parent that set it so): wait for room.
void wait_writable() {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    poll(&out, 1, -1);
}

// Copies the tool's output to ours until it ends; once standard output fails, the output is
// still read to its end, so that the tool can finish. Plain reads and writes of a large buffer:
// measured, they beat splice from the pipe, which moves one page per wake-up.
void relay(int from) {
    static char buffer[kRelayBuffer];
    for (;;) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        write_stdout(buffer, static_cast<std::size_t>(n));
    }
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return kToolNotStarted;
    }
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

const char* env_lookup(const char* name) {
    return std::getenv(name);
}

char path_separator(const char*) {
    return '/';
}

bool path_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool path_is_directory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t clock_seconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

int64_t monotonic_milliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleep_milliseconds(int milliseconds) {
    timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void write_stdout(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0 && !stdout_given_up) {
        const ssize_t n = write(STDOUT_FILENO, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            wait_writable();
            continue;
        }
        if (n <= 0) {
            note_stdout_failure(n < 0 ? errno : EIO);
            return;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::string finish_stdout() {
    return stdout_errno != 0 ? std::strerror(stdout_errno) : std::string{};
}

bool stdout_gone() {
    return stdout_given_up;
}

LogOpen log_open(const char* path, LogFile* file) {
    // Non-blocking, so that a FIFO planted at the log's path cannot hang the open.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        switch (errno) {
        case ENOENT:
        case ENOTDIR:
            return LogOpen::kMissing;
        case EACCES:
        case EPERM:
        case ELOOP:
        case ENXIO:
        case ENODEV:
        case EISDIR:
        case ENAMETOOLONG:
            return LogOpen::kUnreadable;
        default:
            return LogOpen::kFailed;
        }
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return LogOpen::kUnreadable;
    }
    file->handle = fd;
    return LogOpen::kOpened;
}

int64_t log_size(const LogFile& file) {
    struct stat st;
    if (fstat(static_cast<int>(file.handle), &st) != 0)
        return 0;
    return static_cast<int64_t>(st.st_size);
}

int64_t log_read_at(const LogFile& file, int64_t offset, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = pread(static_cast<int>(file.handle), buffer, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

namespace {

bool stdout_is_regular_file() {
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

// Kernel copies, largest first; each reports "cannot" (-1 with errno) before copying anything
// when standard output or the file system does not take it.
ssize_t kernel_copy(int in, int64_t* offset, std::size_t size, bool to_file) {
    if (to_file) {
        loff_t at = *offset;
        const ssize_t n = copy_file_range(in, &at, STDOUT_FILENO, nullptr, size, 0);
        if (n >= 0 || (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EBADF &&
                       errno != EOPNOTSUPP)) {
            if (n > 0)
                *offset = at;
            return n;
        }
    }
    off_t at = *offset;
    const ssize_t n = sendfile(STDOUT_FILENO, in, &at, size);
    if (n > 0)
        *offset = at;
    return n;
}

} // namespace

int64_t log_send_to_stdout(const LogFile& file, int64_t offset, int64_t length) {
    constexpr int64_t kKernelChunk = int64_t{1} << 30;
    if (stdout_given_up)
        return 0;
    const int in = static_cast<int>(file.handle);
    const bool to_file = stdout_is_regular_file();
    int64_t copied = 0;
    while (copied < length) {
        int64_t at = offset + copied;
        const ssize_t n = kernel_copy(
            in, &at, static_cast<std::size_t>(std::min(length - copied, kKernelChunk)), to_file);
        if (n > 0) {
            copied += n;
        } else if (n == 0) {
            break; // the log shrank
        } else if (errno == EAGAIN) {
            wait_writable();
        } else if (errno != EINTR) {
            const bool unsupported =
                errno == EINVAL || errno == ENOSYS || errno == EXDEV || errno == EOPNOTSUPP;
            if (unsupported && copied == 0)
                return -1;
            note_stdout_failure(errno);
            return copied;
        }
    }
    return copied;
}

void log_close(const LogFile& file) {
    close(static_cast<int>(file.handle));
}

bool log_replaced(const LogFile& file, const char* path) {
    struct stat open_one;
    struct stat named;
    return fstat(static_cast<int>(file.handle), &open_one) == 0 && stat(path, &named) == 0 &&
           (open_one.st_dev != named.st_dev || open_one.st_ino != named.st_ino);
}

// inotify: events name the file, so that a waiter wakes for its own job's names only.
struct StoreWatch {
    int fd = -1;
    std::vector<std::string> folders;
    std::vector<int> folder_watches; // -1: not watched (yet)
    std::vector<std::string> names;
    int file_watch = -1;
    bool file_wanted = false;
};

namespace {

// A name arriving in a folder is all a waiter needs to know of it: a record reaching a new
// state, a log linked beside it. Departures and writes to other files would only wake it.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO;
constexpr uint32_t kFileEvents = IN_MODIFY;
constexpr int kGatherMilliseconds = 2;

// Reads the pending events; true when one concerns a watched name or the file.
bool read_events(StoreWatch* watch) {
    alignas(inotify_event) char buffer[16384];
    bool seen = false;
    for (;;) {
        const ssize_t n = read(watch->fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return seen;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & IN_Q_OVERFLOW) || event->wd == watch->file_watch) {
                seen = true;
            } else if (event->len > 0) {
                for (const std::string& name : watch->names)
                    seen = seen || name == event->name;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

} // namespace

StoreWatch* watch_start(const std::vector<std::string>& folders,
                        const std::vector<std::string>& names) {
    auto* watch = new StoreWatch;
    watch->fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    watch->folders = folders;
    watch->folder_watches.assign(folders.size(), -1);
    watch->names = names;
    watch_retry(watch);
    return watch;
}

void watch_retry(StoreWatch* watch) {
    if (watch->fd < 0)
        return;
    for (std::size_t i = 0; i < watch->folders.size(); ++i) {
        if (watch->folder_watches[i] < 0)
            watch->folder_watches[i] =
                inotify_add_watch(watch->fd, watch->folders[i].c_str(), kFolderEvents);
    }
}

void watch_file(StoreWatch* watch, const char* path) {
    watch->file_wanted = true;
    if (watch->fd >= 0)
        watch->file_watch = inotify_add_watch(watch->fd, path, kFileEvents);
}

bool watch_complete(const StoreWatch* watch) {
    if (watch->fd < 0 || (watch->file_wanted && watch->file_watch < 0))
        return false;
    for (int folder : watch->folder_watches) {
        if (folder < 0)
            return false;
    }
    return true;
}

bool watch_wait(StoreWatch* watch, int milliseconds) {
    if (watch->fd < 0) {
        if (milliseconds > 0)
            sleep_milliseconds(milliseconds);
        return false;
    }
    const int64_t deadline = monotonic_milliseconds() + milliseconds;
    for (;;) {
        int left = -1;
        if (milliseconds >= 0) {
            left = static_cast<int>(std::max<int64_t>(0, deadline - monotonic_milliseconds()));
            if (left == 0)
                return false;
        }
        pollfd events{watch->fd, POLLIN, 0};
        const int ready = poll(&events, 1, left);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0) {
            if (read_events(watch))
                return true;
            // Other jobs are moving: let their changes gather, so that a busy store wakes us
            // a few hundred times a second at most, not once for each of its changes.
            sleep_milliseconds(static_cast<int>(
                milliseconds < 0
                    ? kGatherMilliseconds
                    : std::min<int64_t>(kGatherMilliseconds, deadline - monotonic_milliseconds())));
        }
    }
}

void watch_stop(StoreWatch* watch) {
    if (watch->fd >= 0)
        close(watch->fd);
    delete watch;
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

    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        exec_tool(file, args, fds[1], before, caller_mask);
    }
    const int fork_error = errno;
    tool_pid = pid > 0 ? pid : 0;
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
    close(fds[1]);
    int status = kToolNotStarted;
    if (pid < 0) {
        print_call_failure("fork", "", fork_error);
    } else {
        relay(fds[0]);
        status = wait_for(pid);
    }
    close(fds[0]);
    tool_pid = 0;
    for (int i = 0; i < kPassedCount; ++i)
        sigaction(kPassedSignals[i], &before[i], nullptr);
    return status;
}
