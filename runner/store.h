// The job store as the runner keeps it: <home>/jobs/<state>/<id>.json beside <id>.log. A job
// changes state by renaming its record into the next state's folder, so that a reader finds it
// in exactly one folder at any moment; its log is linked there first, so that the record never
// stands without its log. Every change is made under the store lock and made durable before the
// lock is let go, so that a crash or a power loss leaves each job in one state.
#pragma once

#include "record.h"

#include <string>
#include <vector>

extern const char* const kStates[]; // "starting" .. "killed", null-ended

std::string runner_home();
std::string state_dir(const std::string& state);
std::string record_path(const std::string& state, const std::string& id);
std::string log_path(const std::string& state, const std::string& id);

// Whether the store may be used. The store holds what runs as the user and the secrets it runs
// with, so the home, jobs/ and each state folder must be the user's own folders that nobody else
// may write, as ssh and tmux demand of theirs; anything else may have been planted.
enum class StoreStatus { kReady, kAbsent, kRefused };
// With `create`, makes what is missing first. `why` says what is wrong when not ready.
StoreStatus check_store(bool create, std::string* why);

// The store-wide lock that every change is made under.
class StoreLock {
  public:
    StoreLock();
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

  private:
    int fd_;
    int64_t asked_; // for the lock's measurement (lock_stats.h)
    int64_t taken_;
};

// The state a job is in, or empty when it has no record.
std::string find_state(const std::string& id);

bool read_record(const std::string& state, const std::string& id, Record* record);

// Replaces the record in its folder atomically and durably (a temp file, synced, renamed over
// it, and the folder synced).
bool write_record(const std::string& state, const Record& record);

// Moves a job from one state to the next with `record` as its new content. The content is
// written first, so that wherever a crash stops the move the record holds its final content.
bool move_job(const std::string& from, const std::string& to, const Record& record);

// Opens the job's log with `flags`, never through a symbolic link; -1 on failure.
int open_log(const std::string& state, const std::string& id, int flags);

// Appends a line to the job's log.
void append_log(const std::string& state, const std::string& id, const std::string& line);

// The ids of the jobs in one state.
std::vector<std::string> list_state(const std::string& state);

// The names in a state folder that are neither a record nor the log beside one: temp files of
// writes that never finished, and logs whose record is elsewhere or gone.
std::vector<std::string> list_leftovers(const std::string& state);

// Makes the entries of a folder durable.
void sync_folder(const std::string& path);

int64_t now_seconds();
int64_t now_nanoseconds();
