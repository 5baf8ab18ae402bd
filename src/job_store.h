// The job store reader: where the runner home is, which state a job is in, waiting for a job and
// printing its log. The client only ever reads the store; the runner moves things under it.
#pragma once

#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The job states in lookup order, ended by a null entry. Lookups hand back these very entries.
extern const char* const states[];

// Resolves the runner home into `home`, whole: a home cut short would be another store.
void nv_root(std::string& home);

// The entry of `states` whose directory holds the job's record, leaving the record's path in
// `path`; or null, leaving `path` empty. A path the system cannot take is simply not found.
const char* nv_find(const char* id, std::string& path);

int nv_wait(int argc, const char* const* argv);
// The log command, printed once (log --follow is follow.cpp's).
int nv_log(int argc, const char* const* argv);

// The steps of the log command, shared with its follow mode.

// A job whose log the log command shows.
struct JobLog {
    const char* id = nullptr;
    const char* state = nullptr; // as last looked up
    std::string path;            // the record's
    LogFile file{};
    LogOpen opened = LogOpen::kMissing;
};

// Takes the id from the arguments, looks the job up and opens its log, looking again while the
// runner moves the job. Returns -1 to go on (job.opened says how the open went), or the status
// of a refusal it has printed: no id (2), no such job (1).
int open_job_log(int argc, const char* const* argv, JobLog& job);

// Finds where the lines the options select (--tail, --full, else the last 200) of the open log
// start, leaving [start, end) to print. False, with the error line printed, when the log kept
// shrinking under the walk.
bool select_lines(int argc, const char* const* argv, const LogFile& file, char* block,
                  int64_t& start, int64_t& end);

// Prints the lines select_lines finds, leaving in `end` the offset printed up to and in `last`
// the last byte printed (-1: none). False as for select_lines.
bool print_selected(int argc, const char* const* argv, const LogFile& file, char* block,
                    int64_t& end, int& last);

// The line of a job whose log cannot be opened: {"ok":true,"id":..,"state":..,"log":""}.
void print_empty_log(const char* id, const char* state);

// Big enough that a walk or a copy costs few system calls, small enough to stay in cache.
constexpr std::size_t kLogBlock = std::size_t{128} * 1024;

bool is_terminal(const char* state);

// The exit status of a command that saw the job end in `state`: 0 for "done", else 1.
int ended_status(const char* state);

// The state folders of the job store, in the order of `states`.
std::vector<std::string> state_folders();

// The log's path beside the record at `record`, and opening it.
std::string log_beside(const std::string& record);
LogOpen open_log_beside(const std::string& record, LogFile* file);

// Copies [start, end) of the log to standard output, inside the kernel where it can, else
// through `block` (kLogBlock bytes). Returns the last byte copied, or -1 when nothing was.
int copy_forward(const LogFile& file, int64_t start, int64_t end, char* block);

// Where printing of the last `lines` lines starts, for the window [window_start, end) of a file
// read through `read_at`: just after the newline that brings the count, walking backwards from
// the end, to lines + 1; or window_start when there are not that many. The walk reads
// `block_size` bytes at a time, the first read being the partial block so that later ones are
// aligned. Returns -1 when a read comes back short (the file shrank).
using ReadAt = int64_t (*)(void* context, int64_t offset, char* buffer, std::size_t size);
int64_t find_tail_start(ReadAt read_at, void* context, int64_t window_start, int64_t end,
                        int64_t lines, char* block, std::size_t block_size);

// The first offset of the read window for `lines` lines of 400 bytes each, without overflow.
int64_t tail_window_start(int64_t size, int32_t lines);
