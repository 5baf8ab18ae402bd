#include "store.h"

#include "lock_stats.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const kStates[] = {"starting", "running", "done", "failed", "killed", nullptr};

namespace {

constexpr const char* kRecordEnding = ".json";
constexpr const char* kLogEnding = ".log";
constexpr const char* kTempEnding = ".tmp";

bool ends_with(const std::string& text, const std::string& ending) {
    return text.size() > ending.size() &&
           text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// Every file of the store is opened without following a link: nobody else can write in the
// store's folders, and a link that is there anyway is not written through.
bool read_file(const std::string& path, std::string* text) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    text->clear();
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            text->append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return n == 0;
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes a new file and syncs it, so that a rename of it never exposes an empty file after a
// power loss.
bool write_file_synced(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = write_all(fd, text) && fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

// Empty when `path` is a folder of the user's that nobody else may write; else what is wrong.
std::string folder_problem(const std::string& path, bool follow_link) {
    struct stat st;
    if ((follow_link ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0)
        return path + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return path + " is not a folder";
    if (st.st_uid != geteuid())
        return path + " belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return path + " may be written by other users";
    return {};
}

} // namespace

// Resolved as the client resolves it, so that both find the same store.
std::string runner_home() {
    const char* home = std::getenv("VQ_RUNNER_HOME");
    if (home && *home)
        return home;
    const char* local = std::getenv("LOCALAPPDATA");
    return std::string(local ? local : ".") + "\\velquint\\runner";
}

std::string state_dir(const std::string& state) {
    return runner_home() + "/jobs/" + state;
}

std::string record_path(const std::string& state, const std::string& id) {
    return state_dir(state) + "/" + id + kRecordEnding;
}

std::string log_path(const std::string& state, const std::string& id) {
    return state_dir(state) + "/" + id + kLogEnding;
}

StoreStatus check_store(bool create, std::string* why) {
    std::vector<std::string> folders = {runner_home(), runner_home() + "/jobs"};
    for (const char* const* state = kStates; *state; ++state)
        folders.push_back(state_dir(*state));
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const std::string& folder = folders[i];
        if (create && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = "cannot create the job store: " + folder + ": " + std::strerror(errno);
            return StoreStatus::kRefused;
        }
        struct stat st;
        if (!create && stat(folder.c_str(), &st) != 0 && errno == ENOENT)
            return StoreStatus::kAbsent;
        // The home may be reached through a link of the user's; nothing inside it may.
        const std::string problem = folder_problem(folder, i == 0);
        if (!problem.empty()) {
            *why = "refusing to use the job store: " + problem;
            return StoreStatus::kRefused;
        }
    }
    return StoreStatus::kReady;
}

StoreLock::StoreLock() {
    asked_ = lock_stats_clock();
    fd_ = open((runner_home() + "/runner.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
               0600);
    if (fd_ >= 0) {
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    taken_ = lock_stats_clock();
}

StoreLock::~StoreLock() {
    if (fd_ >= 0) {
        lock_stats_note(asked_, taken_);
        flock(fd_, LOCK_UN);
        close(fd_);
    }
}

std::string find_state(const std::string& id) {
    if (id.empty() || id.find_first_of("/\\") != std::string::npos)
        return {};
    for (const char* const* state = kStates; *state; ++state) {
        struct stat st;
        if (lstat(record_path(*state, id).c_str(), &st) == 0)
            return *state;
    }
    return {};
}

bool read_record(const std::string& state, const std::string& id, Record* record) {
    std::string text;
    return read_file(record_path(state, id), &text) && record_from_json(text, record);
}

namespace {

// Replaces the record in its folder by a rename of a synced temp file; the folder itself is
// left to the caller to sync.
bool replace_record(const std::string& state, const Record& record) {
    // A dot name, so that no reader ever takes the half-written file for a record.
    const std::string temp = state_dir(state) + "/." + record.id + kTempEnding;
    return write_file_synced(temp, record_to_json(record) + "\n") &&
           std::rename(temp.c_str(), record_path(state, record.id).c_str()) == 0;
}

} // namespace

bool write_record(const std::string& state, const Record& record) {
    if (!replace_record(state, record))
        return false;
    sync_folder(state_dir(state));
    return true;
}

bool move_job(const std::string& from, const std::string& to, const Record& record) {
    if (!replace_record(from, record))
        return false;
    const std::string old_log = log_path(from, record.id);
    const std::string new_log = log_path(to, record.id);
    unlink(new_log.c_str()); // a leftover of an earlier life of the same id must not block
    const bool had_log = link(old_log.c_str(), new_log.c_str()) == 0;
    if (std::rename(record_path(from, record.id).c_str(), record_path(to, record.id).c_str()) !=
        0) {
        if (had_log)
            unlink(new_log.c_str());
        return false;
    }
    if (had_log)
        unlink(old_log.c_str());
    // One sync makes the rename durable where the file system journals it whole (ext4, xfs);
    // elsewhere a power loss may leave the record in both folders, which the next runner tool
    // resolves in favour of the later state.
    sync_folder(state_dir(to));
    return true;
}

int open_log(const std::string& state, const std::string& id, int flags) {
    return open(log_path(state, id).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void append_log(const std::string& state, const std::string& id, const std::string& line) {
    const int fd = open_log(state, id, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0)
        return;
    if (!write_all(fd, line + "\n")) {
        // Nothing more to do: the log is the only place such a note could go.
    }
    close(fd);
}

namespace {

std::vector<std::string> folder_names(const std::string& state) {
    std::vector<std::string> names;
    DIR* dir = opendir(state_dir(state).c_str());
    if (!dir)
        return names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

} // namespace

std::vector<std::string> list_state(const std::string& state) {
    std::vector<std::string> ids;
    const std::string ending = kRecordEnding;
    for (const std::string& name : folder_names(state)) {
        if (name[0] != '.' && ends_with(name, ending))
            ids.push_back(name.substr(0, name.size() - ending.size()));
    }
    return ids;
}

std::vector<std::string> list_leftovers(const std::string& state) {
    std::vector<std::string> names;
    const std::string log = kLogEnding;
    for (const std::string& name : folder_names(state)) {
        struct stat st;
        if (name[0] == '.' && ends_with(name, kTempEnding))
            names.push_back(name);
        else if (ends_with(name, log) &&
                 lstat(record_path(state, name.substr(0, name.size() - log.size())).c_str(), &st) !=
                     0)
            names.push_back(name);
    }
    return names;
}

void sync_folder(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t now_nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
