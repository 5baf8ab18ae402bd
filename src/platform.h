// The small interface behind which the client's platforms differ. Each platform implements all
// of it in one file a concern (process_*, output_*, files_*, watch_*: *_posix.cpp or
// *_windows.cpp); CMake builds exactly one set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
// UTF-16 from the system as the UTF-8 the client works in.
std::string utf8_from_wide(const wchar_t* text);
#endif

// Called once at start-up: binary standard output, no death by SIGPIPE when a reader of
// standard output goes away, and the default SIGCHLD so that a tool's end can be waited for.
void platform_init();

// The value of an environment variable, or null when it is unset. Texts are UTF-8 on Windows.
const char* env_lookup(const char* name);

// The separator that joins a record's path under `home`: "/", except where the system takes
// the home's paths literally (a Windows "\\?\" path, which no "/" may enter).
char path_separator(const char* home);

// True when the file-status query of `path` succeeds, whatever kind of object it names.
bool path_exists(const char* path);

// True when the file-status query succeeds and reports a directory.
bool path_is_directory(const char* path);

// Calendar time in whole seconds.
int64_t clock_seconds();

void sleep_milliseconds(int milliseconds);

// Milliseconds of a clock that only moves forward.
int64_t monotonic_milliseconds();

// Writes all of `size` bytes to standard output, waiting for room where it is non-blocking. A
// failed write is given up (the command goes on, so that a tool can finish) and remembered.
void write_stdout(const void* data, std::size_t size);

// Called once at the end: writes out what is still held back (a console's unfinished
// character) and tells why a write to standard output failed, or empty when none did. A reader
// that went away does not count: nobody is left who wanted the bytes.
std::string finish_stdout();

// True once standard output has failed or its reader has gone: nothing written reaches anyone.
bool stdout_gone();

// True once the reader of standard output has gone: a write found it gone, or (a pipe on POSIX)
// the pipe reports its reader's close although nothing was written.
bool stdout_reader_gone();

// A job log opened for reading.
struct LogFile {
    intptr_t handle;
};
enum class LogOpen {
    kOpened,
    kMissing,    // nothing at the path: the job may have moved on
    kUnreadable, // no regular file, or one the user may not read
    kFailed,     // the system could not open it: out of descriptors or memory, an I/O error
};
LogOpen log_open(const char* path, LogFile* file);
// The size of the open log, or -1 when the system cannot tell (below a FUSE mount, a log
// removed from its folder may no longer be asked).
int64_t log_size(const LogFile& file);
// Reads up to `size` bytes at `offset`; returns the count read, 0 at end, -1 on failure.
int64_t log_read_at(const LogFile& file, int64_t offset, void* buffer, std::size_t size);
// Copies `length` bytes of the log from `offset` to standard output inside the kernel, with no
// copy through user space. Returns the count copied, short when the log shrank or standard
// output failed; or -1, having copied nothing, where the kernel cannot copy to this output.
int64_t log_send_to_stdout(const LogFile& file, int64_t offset, int64_t length);
void log_close(const LogFile& file);

// True when a file stands at `path` and it is not the open log, or the open log can no longer
// be told apart from it: the log has been replaced.
bool log_replaced(const LogFile& file, const char* path);

// Change notifications of the job store. They only make a waiter look again sooner: a waiter
// keeps a floor of its own, so that a store without notifications (a network mount, a folder
// made later, an exhausted limit) is merely slower, never stuck.
struct StoreWatch;
// Watches `folders` for any of `names` being created, moved in or out, removed or written to.
// Never fails: what cannot be watched is left out, and watch_complete says so.
StoreWatch* watch_start(const std::vector<std::string>& folders,
                        const std::vector<std::string>& names);
// Tries again the folders that could not be watched yet, or no longer (made since, made again).
// True when it added a watch: what changed before it was in place has not been told, so the
// waiter looks again.
bool watch_retry(StoreWatch* watch);
// Also watches the file at `path` (the open log) for bytes appended, or its being cut or
// removed; the file watched before, if another, no longer.
void watch_file(StoreWatch* watch, const char* path);
// Also ends a wait when the reader of standard output goes away, where the system tells it
// (a pipe on POSIX); stdout_reader_gone then says so.
void watch_output(StoreWatch* watch);
// True when every folder and the file are watched, so that changes made here are told at once.
// Changes made by another machine, or below a network or FUSE mount, may still go untold.
bool watch_complete(const StoreWatch* watch);
// The index in `folders` of the folder that one of `names` was last seen arriving in (created
// or moved in), or -1 when none has been seen or the system does not say.
int watch_arrived(const StoreWatch* watch);
// Waits up to `milliseconds` (-1: no limit) for a change that concerns a watched name, the file
// or a watched folder itself; true when one was seen, false when the time ran out.
bool watch_wait(StoreWatch* watch, int milliseconds);
void watch_stop(StoreWatch* watch);

// Status of a tool that could not be found or started.
constexpr int kToolNotStarted = 127;

// The status of a writer that SIGPIPE ends (128 + 13): a command whose reader has gone ends with
// it, never with a status that would say the job or the tool failed.
constexpr int kReaderGone = 141;

// False when the system cannot start a tool with `line` whole (on Windows, CreateProcess takes
// fewer than 32767 UTF-16 units).
bool tool_line_fits(const char* line);

// Starts the tool named by the first word of `line` with no command processor between, gives
// it the rest of `line` as its arguments by the Windows convention, relays its standard output
// to ours and returns its exit status once its output has ended and it has exited. On POSIX,
// kReaderGone once the tool has exited and the reader of standard output has gone, while a
// process the tool left behind still holds the output open.
int run_tool_line(const char* line);
