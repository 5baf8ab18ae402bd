// The job store as the runner keeps it: <home>/jobs/<state>/<id>.json beside <id>.log. A job
// changes state by renaming its record into the next state's folder, so that a reader finds it
// in exactly one folder at any moment; its log is linked there first, so that the record never
// stands without its log.
#pragma once

#include "record.h"

#include <string>
#include <vector>

extern const char* const kStates[]; // "starting" .. "killed", null-ended

std::string runner_home();
std::string state_dir(const std::string& state);
std::string record_path(const std::string& state, const std::string& id);
std::string log_path(const std::string& state, const std::string& id);

// Creates the store's folders; false when the home cannot be made.
bool ensure_store();

// The store-wide lock that every change of state is made under.
class StoreLock {
  public:
    StoreLock();
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

  private:
    int fd_;
};

// The state a job is in, or empty when it has no record.
std::string find_state(const std::string& id);

bool read_record(const std::string& state, const std::string& id, Record* record);

// Replaces the record in its folder atomically (a temp file renamed over it).
bool write_record(const std::string& state, const Record& record);

// Moves a job from one state to the next, with `record` as its new content.
bool move_job(const std::string& from, const std::string& to, const Record& record);

// Appends a line to the job's log.
void append_log(const std::string& state, const std::string& id, const std::string& line);

// The ids of the jobs in one state.
std::vector<std::string> list_state(const std::string& state);

int64_t now_seconds();
int64_t now_nanoseconds();
