#include "store.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const kStates[] = {"starting", "running", "done", "failed", "killed", nullptr};

namespace {

constexpr const char* kRecordEnding = ".json";

bool read_file(const std::string& path, std::string* text) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    text->clear();
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text->append(buffer, n);
    std::fclose(f);
    return true;
}

bool write_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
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
    return state_dir(state) + "/" + id + ".log";
}

bool ensure_store() {
    const std::string home = runner_home();
    std::string jobs = home + "/jobs";
    for (const std::string& dir : {home, jobs}) {
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    for (const char* const* state = kStates; *state; ++state) {
        if (mkdir(state_dir(*state).c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

StoreLock::StoreLock() {
    fd_ = open((runner_home() + "/runner.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

StoreLock::~StoreLock() {
    if (fd_ >= 0) {
        flock(fd_, LOCK_UN);
        close(fd_);
    }
}

std::string find_state(const std::string& id) {
    if (id.empty() || id.find_first_of("/\\") != std::string::npos)
        return {};
    for (const char* const* state = kStates; *state; ++state) {
        if (access(record_path(*state, id).c_str(), F_OK) == 0)
            return *state;
    }
    return {};
}

bool read_record(const std::string& state, const std::string& id, Record* record) {
    std::string text;
    return read_file(record_path(state, id), &text) && record_from_json(text, record);
}

bool write_record(const std::string& state, const Record& record) {
    // A dot name, so that no reader ever takes the half-written file for a record.
    const std::string temp = state_dir(state) + "/." + record.id + ".tmp";
    if (!write_file(temp, record_to_json(record) + "\n"))
        return false;
    return std::rename(temp.c_str(), record_path(state, record.id).c_str()) == 0;
}

bool move_job(const std::string& from, const std::string& to, const Record& record) {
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
    write_record(to, record);
    return true;
}

void append_log(const std::string& state, const std::string& id, const std::string& line) {
    const int fd =
        open(log_path(state, id).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) < 0) {
        // Nothing more to do: the log is the only place such a note could go.
    }
    close(fd);
}

std::vector<std::string> list_state(const std::string& state) {
    std::vector<std::string> ids;
    DIR* dir = opendir(state_dir(state).c_str());
    if (!dir)
        return ids;
    const std::string ending = kRecordEnding;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name[0] != '.' && name.size() > ending.size() &&
            name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            ids.push_back(name.substr(0, name.size() - ending.size()));
    }
    closedir(dir);
    return ids;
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
