// POSIX: the process itself: how it starts, where its program and its current folder are, and
// which files it may run.
#include "os/os.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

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
