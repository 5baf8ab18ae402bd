// POSIX: the current folder, a folder made absolute, whether a file may be run, and who this
// process is. A stand-in until the runner's os layer has these in their own files.
#include "os/os.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// The current folder as the user's shell names it ($PWD, when it names this folder), so that a
// repository reached through a link is recorded through it.
} // namespace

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

// A repository as an absolute, lexically normal path, so that the job runs in the same folder
// whichever process starts it; empty when it names no folder. Where dropping a ".." would name
// another folder (it followed a link), the folder's real path is taken instead.
std::string absolute_folder(const std::string& repo) {
    struct stat given;
    if (stat(repo.c_str(), &given) != 0 || !S_ISDIR(given.st_mode))
        return {};
    const std::string base = repo[0] == '/' ? std::string{} : current_folder();
    if (repo[0] != '/' && base.empty())
        return {};
    const std::string path = lexically_normal(base + "/" + repo);
    struct stat normal;
    if (stat(path.c_str(), &normal) == 0 && same_folder(given, normal))
        return path;
    char real[PATH_MAX];
    return realpath(repo.c_str(), real) ? std::string(real) : std::string{};
}

bool runnable(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

} // namespace os
