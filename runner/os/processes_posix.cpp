#include "jobs/processes.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr const char* kSupervisorName = "vq-supervisor"; // at most 15 characters
// Deeper than any real process tree: a walk up that goes on longer has met a loop of reused
// numbers and proves nothing.
constexpr int kMaxDepth = 4096;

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

int64_t process_start(int64_t pid) {
    ProcStat st;
    return pid > 0 && read_stat(static_cast<pid_t>(pid), &st) ? st.start : -1;
}

namespace {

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

} // namespace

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

void signal_descendants(pid_t root, const std::vector<pid_t>& pids, int signal) {
    for (pid_t pid : pids)
        signal_if(pid, signal, [&] { return below(root, pid); });
}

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

bool process_living(pid_t pid, int64_t start) {
    ProcStat st;
    return read_stat(pid, &st) && living(st.state) && st.start == start;
}

void signal_marked(const std::string& marker, const std::vector<pid_t>& pids, int signal) {
    for (pid_t pid : pids)
        signal_if(pid, signal, [&] { return has_marker(pid, marker); });
}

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

void mark_supervisor() {
    prctl(PR_SET_NAME, kSupervisorName, 0, 0, 0);
}
