// POSIX: the process itself: how it starts, where its program and its current folder are, and
// which files it may run.
#include "os/os.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace os {

namespace {

// `path` (absolute) without "." and ".." parts or doubled slashes, links left as they are.
std::string lexically_normal(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string& part : parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

bool same_folder(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

int64_t init_process() {
    signal(SIGPIPE, SIG_IGN);
    // A caller that ignores SIGCHLD would make every wait for a child fail.
    signal(SIGCHLD, SIG_DFL);
    // Records hold the environment and the -e pairs a job runs with, secrets among them: the
    // store is the user's alone. The job itself gets the caller's umask back.
    return umask(077);
}

std::string program_name(const char* argv0) {
    const std::string path = argv0;
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string own_program() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string{};
}

// As the user's shell names it ($PWD, when it names this folder), so that a repository reached
// through a link is recorded through it.
std::string current_folder() {
    struct stat here;
    struct stat named;
    const char* pwd = std::getenv("PWD");
    if (pwd && pwd[0] == '/' && lexically_normal(pwd) == pwd && stat(".", &here) == 0 &&
        stat(pwd, &named) == 0 && same_folder(here, named))
        return pwd;
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string{};
}

// Where dropping a ".." would name another folder (it followed a link), the folder's real path
// is taken instead.
std::string absolute_folder(const std::string& path) {
    struct stat given;
    if (path.empty() || stat(path.c_str(), &given) != 0 || !S_ISDIR(given.st_mode))
        return {};
    const std::string base = path[0] == '/' ? std::string{} : current_folder();
    if (path[0] != '/' && base.empty())
        return {};
    const std::string normal_path = lexically_normal(base + "/" + path);
    struct stat normal;
    if (stat(normal_path.c_str(), &normal) == 0 && same_folder(given, normal))
        return normal_path;
    char real[PATH_MAX];
    return realpath(path.c_str(), real) ? std::string(real) : std::string{};
}

bool runnable(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool set_variable(const std::string& name, const std::string& value) {
    return setenv(name.c_str(), value.c_str(), 1) == 0;
}

} // namespace os

namespace os {

// Read directly, since the C library's lookup cannot be linked into a static program.
const char* variable(const char* name) {
    return std::getenv(name);
}

std::vector<std::string> environment() {
    std::vector<std::string> pairs;
    for (char** entry = environ; *entry; ++entry)
        pairs.push_back(*entry);
    return pairs;
}

std::string user_home() {
    FILE* f = std::fopen("/etc/passwd", "re");
    if (!f)
        return {};
    const std::string uid = std::to_string(getuid());
    std::string home;
    char* line = nullptr;
    std::size_t size = 0;
    while (home.empty() && getline(&line, &size, f) > 0) {
        // name:password:uid:gid:comment:home:shell
        std::vector<std::string> fields(1);
        for (const char* c = line; *c && *c != '\n'; ++c) {
            if (*c == ':')
                fields.emplace_back();
            else
                fields.back() += *c;
        }
        if (fields.size() >= 7 && fields[2] == uid)
            home = fields[5];
    }
    std::free(line);
    std::fclose(f);
    return home;
}

namespace {

constexpr int64_t kUserLockPollMilliseconds = 10;

} // namespace

UserLock::UserLock(const std::string& name, int64_t wait_milliseconds) {
    // The home of the user, as the password file names it: under sudo, HOME may still be
    // another user's, where nothing of root's belongs.
    std::string home = user_home();
    const char* own_home = std::getenv("HOME");
    if (home.empty() && own_home)
        home = own_home;
    if (home.empty() || home == "/")
        return;
    const std::string folder = home + "/.velquint";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return;
    path_ = folder + "/" + name;
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    const int64_t waits = wait_milliseconds / kUserLockPollMilliseconds;
    for (int64_t waited = 0; fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0; ++waited) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited == waits) {
            timed_out_ = errno == EWOULDBLOCK;
            close(fd);
            fd = -1;
        } else {
            sleep_milliseconds(kUserLockPollMilliseconds);
        }
    }
    handle_ = fd;
}

UserLock::~UserLock() {
    if (handle_ >= 0)
        close(static_cast<int>(handle_));
}

} // namespace os

namespace os {

namespace {

struct TaskThread {
    pthread_t thread;
    void (*work)(void*);
    void* data;
};

void* run_task(void* task) {
    auto* const self = static_cast<TaskThread*>(task);
    self->work(self->data);
    return nullptr;
}

} // namespace

Task start_task(void (*work)(void*), void* data) {
    // The thread takes the caller's signal mask: the signals a supervisor waits for stay
    // blocked in it, and are taken by the caller alone.
    auto* const task = new TaskThread{pthread_t(), work, data};
    if (pthread_create(&task->thread, nullptr, run_task, task) != 0) {
        delete task;
        work(data);
        return 0;
    }
    return reinterpret_cast<Task>(task);
}

void finish_task(Task task) {
    if (task == 0)
        return;
    auto* const thread = reinterpret_cast<TaskThread*>(task);
    pthread_join(thread->thread, nullptr);
    delete thread;
}

} // namespace os
