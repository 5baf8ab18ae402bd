#include "jobs.h"

#include "lock_stats.h"
#include "store.h"
#include "supervisor.h"
#include "title.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kDefaultMaxRunning = 4;
// How long a repair waits for SIGKILLed processes to be gone before leaving the job for the
// next runner tool.
constexpr int kReapWaitMilliseconds = 2000;
constexpr int kPollMilliseconds = 10;

// A supervisor holds an exclusive lock on its job's log for as long as it lives. A lock cannot
// outlive its holder, and a reused pid cannot take it, so this says whether the job is still
// looked after.
bool supervisor_alive(const std::string& state, const std::string& id) {
    const int fd = open_log(state, id, O_RDONLY);
    if (fd < 0)
        return false;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// True when a process that is not a zombie belongs to `group`, or when /proc cannot tell.
// The fields of /proc/<pid>/stat after the process's name (from its state on), or empty when
// there is no such process. The name may hold anything, but it ends at the last ')'.
std::string stat_fields(const char* pid) {
    const std::string path = std::string("/proc/") + pid + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return {};
    char line[1024];
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char* end = read ? std::strrchr(line, ')') : nullptr;
    return end ? std::string(end + 1) : std::string{};
}

bool living_member(pid_t group) {
    DIR* proc = opendir("/proc");
    if (!proc)
        return true;
    bool found = false;
    while (dirent* entry = readdir(proc)) {
        if (found || entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        char state = 0;
        int ppid = 0;
        int pgrp = 0;
        if (std::sscanf(stat_fields(entry->d_name).c_str(), " %c %d %d", &state, &ppid, &pgrp) == 3)
            found = pgrp == group && state != 'Z' && state != 'X';
    }
    closedir(proc);
    return found;
}

// A running job: finishes a move that a crash interrupted, and ends a job whose supervisor is
// gone, with everything it had started.
void settle_running(Record job) {
    if (job.finished != 0) {
        move_job("running", ended_state(job), job); // the end was recorded, the rename was not
        return;
    }
    if (supervisor_alive("running", job.id)) {
        // A kill that was interrupted after its grace: finish it.
        if (job.kill_requested != 0 && now_seconds() - job.kill_requested > kKillGraceSeconds)
            signal_group(job, SIGKILL);
        return;
    }
    signal_group(job, SIGKILL);
    if (!wait_group_gone(job, kReapWaitMilliseconds))
        return; // its slot stays taken until its processes are gone
    if (job.kill_requested == 0)
        append_log("running", job.id, "velquint-runner: the job's supervisor was lost");
    job.finished = now_seconds();
    move_job("running", job.kill_requested != 0 ? "killed" : "failed", job);
}

// True when the job's record also lies in a state after `state`.
bool later_state(const std::string& state, const std::string& id) {
    bool after = false;
    for (const char* const* other = kStates; *other; ++other) {
        struct stat st;
        if (after && lstat(record_path(*other, id).c_str(), &st) == 0)
            return true;
        after = after || state == *other;
    }
    return false;
}

// Removes what no finished write or move left: temp files, and logs whose record is elsewhere
// (linked beside the record first, if it has no log there) or gone.
void remove_leftovers(const std::string& state) {
    const std::string log_ending = ".log";
    const std::vector<std::string> leftovers = list_leftovers(state);
    for (const std::string& name : leftovers) {
        const std::string path = state_dir(state) + "/" + name;
        if (name.size() > log_ending.size() && name[0] != '.') {
            const std::string id = name.substr(0, name.size() - log_ending.size());
            const std::string home_state = find_state(id);
            // Fails, rightly, when the record has its log beside it already.
            if (!home_state.empty() && link(path.c_str(), log_path(home_state, id).c_str()) != 0) {
            }
        }
        unlink(path.c_str());
    }
    if (!leftovers.empty())
        sync_folder(state_dir(state));
}

// Brings every queued or running job to a state that goes on. A record that cannot be read
// (emptied by a power loss, say) is moved to failed with the reason in its log, where every tool
// can see and clear it. Records of ended jobs need no look: a move writes the content first, so
// a record reaches its last folder with its last content.
void repair_records(const std::string& state) {
    for (const std::string& id : list_state(state)) {
        Record job;
        if (later_state(state, id)) {
            unlink(record_path(state, id).c_str()); // a move whose old half survived a crash
        } else if (!read_record(state, id, &job) || job.id != id) {
            Record bare;
            bare.id = id;
            bare.finished = now_seconds();
            append_log(state, id, "velquint-runner: the job's record could not be read");
            if (state == "failed")
                write_record(state, bare);
            else
                move_job(state, "failed", bare);
        } else if (state == "running") {
            settle_running(job);
        }
    }
}

// Starts the supervisor of a queued job: a fork of this process, in a session of its own, that
// shows nothing but the job's id on its command line (the job's -e values stay in the private
// store), moves the job to running itself and holds the log's lock for its life. The lock is
// taken here and held by the child from its fork on, so that the job is never seen running
// without it, and no second supervisor is started for it meanwhile. The starter does not wait
// for it: the job's start costs the submit nothing. Returns the supervisor's pid, or -1.
pid_t start_supervisor(const Record& job) {
    const int log_fd = open_log("starting", job.id, O_WRONLY | O_APPEND | O_CREAT);
    const int lock_fd = open_log("starting", job.id, O_RDONLY);
    char home[PATH_MAX];
    pid_t pid = -1;
    if (log_fd >= 0 && lock_fd >= 0 && flock(lock_fd, LOCK_EX | LOCK_NB) == 0 &&
        realpath(runner_home().c_str(), home)) {
        std::fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            setsid();
            const int null_fd = open("/dev/null", O_RDWR);
            const int log_copy = fcntl(log_fd, F_DUPFD, 10);
            const int lock_copy = fcntl(lock_fd, F_DUPFD, 10);
            dup2(null_fd, STDIN_FILENO);
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
            dup2(log_copy, 3);
            dup2(lock_copy, 4);
            // Absolute, since the supervisor leaves the folder it was started in.
            setenv("VQ_RUNNER_HOME", home, 1);
            set_command_line("velquint-runner --supervise " + job.id);
            lock_stats_holder("supervisor-start");
            // Not waited for: a kill before setsid finds no group, and the supervisor then
            // starts no agent for a killed job.
            _exit(supervise(job.id));
        }
    }
    if (log_fd >= 0)
        close(log_fd);
    if (lock_fd >= 0)
        close(lock_fd); // the supervisor's copy keeps the lock
    return pid;
}

} // namespace

void start_queued() {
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
    for (const Record& job : queue) {
        if (running >= max_running())
            break;
        // A queued job whose log is locked has its supervisor already, on its way to moving
        // the job to running: it holds its slot.
        if (!supervisor_alive("starting", job.id) && start_supervisor(job) < 0)
            break;
        ++running;
    }
}

int max_running() {
    const char* text = std::getenv("VQ_RUNNER_MAX_JOBS");
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : kDefaultMaxRunning;
}

const char* ended_state(const Record& job) {
    if (job.kill_requested != 0)
        return "killed";
    return job.exit == 0 ? "done" : "failed";
}

std::string boot_id() {
    std::string id;
    if (FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "r")) {
        char line[64];
        if (std::fgets(line, sizeof line, f))
            id = line;
        std::fclose(f);
    }
    while (!id.empty() && id.back() == '\n')
        id.pop_back();
    return id;
}

int64_t process_start(int64_t pid) {
    const std::string fields = stat_fields(std::to_string(pid).c_str());
    // The 22nd field: `fields` begins with the blank before the 3rd.
    const char* p = fields.empty() ? nullptr : fields.c_str();
    for (int field = 3; p && field < 22; ++field)
        p = std::strchr(p + 1, ' ');
    return p ? std::strtoll(p + 1, nullptr, 10) : -1;
}

bool wait_group_gone(const Record& job, int milliseconds) {
    for (int waited = 0; !group_gone(job); waited += kPollMilliseconds) {
        if (waited >= milliseconds)
            return false;
        usleep(kPollMilliseconds * 1000);
    }
    return true;
}

namespace {

// The process group numbered after the job's supervisor is still the job's: the system has
// not restarted since, and the number is not a new process's. (While any process of the old
// group lives, no new process can get its number; once a process has it, the old group is
// empty.)
bool group_is_the_jobs(const Record& job) {
    if (job.pid <= 1) // never 0 or 1: this process's group, or init's
        return false;
    if (!job.boot.empty() && job.boot != boot_id())
        return false;
    const int64_t start = process_start(job.pid);
    return start < 0 || job.pid_start == 0 || start == job.pid_start;
}

} // namespace

bool group_gone(const Record& job) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const pid_t group = static_cast<pid_t>(job.pid);
    if (!group_is_the_jobs(job) || (kill(-group, 0) != 0 && errno == ESRCH))
        return true;
    // A zombie answers kill too, though it is dead: where orphans are not reaped at once, only
    // a living member keeps the group.
    return !living_member(group);
}

void signal_group(const Record& job, int signal) {
    if (group_is_the_jobs(job))
        kill(static_cast<pid_t>(-job.pid), signal);
}

void settle() {
    for (const char* const* state = kStates; *state; ++state)
        remove_leftovers(*state);
    repair_records("starting");
    repair_records("running");
    start_queued();
}
