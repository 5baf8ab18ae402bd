// log --follow: the log as the log command prints it, then the bytes the job appends as they
// arrive, until the job's record is in "done", "failed" or "killed" (or gone) and its log has
// been printed to the end.
//
// The job store is watched, but notifications only make the follower look sooner; it looks of
// its own at least once a second whatever they say, since a store whose writers the kernel does
// not see (a network or FUSE mount) tells nothing, and a record or folder removed tells little.
// A log that shrank or was rewritten is read again from its start, as is a log replaced by
// another file, unless that file holds the bytes printed last (a runner that copied the log
// while moving the job): each is said in one line on standard error. A reader that went away
// ends the follower quietly, also while the log is idle.
#include "follow.h"

#include "job_store.h"
#include "platform.h"
#include "text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The longest a follower sleeps before it looks again, whatever the notifications say.
constexpr int kLookMilliseconds = 1000;
// The same while a folder or the log cannot be watched.
constexpr int kUnwatchedMilliseconds = 250;
// How much of what was printed last is kept, to tell a log that grew from one rewritten.
constexpr std::size_t kPrintedTail = 4096;

StoreWatch* watch_job(const char* id) {
    StoreWatch* watch =
        watch_start(state_folders(), {std::string(id) + ".json", std::string(id) + ".log"});
    watch_output(watch);
    return watch;
}

// Waits for the next change, at most until the next look is due. A watch added just now may
// have missed a change made before it: then the follower looks again at once.
void wait_for_change(StoreWatch* watch) {
    if (watch_retry(watch))
        return;
    watch_wait(watch, watch_complete(watch) ? kLookMilliseconds : kUnwatchedMilliseconds);
}

void say(const char* what) {
    std::fprintf(stderr, "velquint-cli-pipeline: %s\n", what);
}

// What has been printed of the log: up to `offset`, the last bytes printed kept in `tail`.
struct Printed {
    int64_t offset = 0;
    std::string tail;
};

// True when `file` still holds what was printed, so that reading on at the offset continues it.
bool holds_printed(const LogFile& file, const Printed& printed) {
    const int64_t size = log_size(file);
    if (size >= 0 && size < printed.offset)
        return false;
    if (printed.tail.empty())
        return true;
    std::string now(printed.tail.size(), '\0');
    const int64_t start = printed.offset - static_cast<int64_t>(now.size());
    return log_read_at(file, start, now.data(), now.size()) == static_cast<int64_t>(now.size()) &&
           now == printed.tail;
}

// Prints what the log holds past what was printed, read to its end. Each read takes the kept
// tail again with the bytes after it, and the bytes are printed only when the tail is unchanged:
// a log cut and written again between two looks is never printed on from the middle. The size
// decides only while nothing is kept: a mount may not tell it at all. False when the log no
// longer holds what was printed; `last` is the last byte printed.
bool print_appended(const LogFile& file, Printed& printed, char* block, int& last) {
    const int64_t size = log_size(file); // also brings a mount's view of the log up to date
    if (printed.tail.empty() && size >= 0 && size < printed.offset)
        return false;
    while (!stdout_gone()) {
        const std::size_t kept = printed.tail.size();
        const int64_t got =
            log_read_at(file, printed.offset - static_cast<int64_t>(kept), block, kLogBlock);
        if (got < 0)
            break; // the next look tries again
        if (got < static_cast<int64_t>(kept) || printed.tail.compare(0, kept, block, kept) != 0)
            return false;
        if (got == static_cast<int64_t>(kept))
            break; // all of it printed
        write_stdout(block + kept, static_cast<std::size_t>(got) - kept);
        last = static_cast<unsigned char>(block[got - 1]);
        printed.offset += got - static_cast<int64_t>(kept);
        const std::size_t from =
            static_cast<std::size_t>(std::max<int64_t>(0, got - int64_t{kPrintedTail}));
        printed.tail.assign(block + from, static_cast<std::size_t>(got) - from);
    }
    return true;
}

// A followed job that has no log yet: waits until the log beside its record can be opened
// (kOpened), opening fails for want of resources (kFailed), or the job has ended without one.
// Leaves the job's state and record path as last seen.
LogOpen wait_for_log(const char* id, const char*& state, std::string& path, LogFile* file) {
    StoreWatch* watch = watch_job(id);
    LogOpen opened = LogOpen::kMissing;
    for (;;) {
        const char* now = nv_find(id, path);
        if (!now)
            break; // the record is gone: no log will come
        state = now;
        opened = open_log_beside(path, file);
        // A job moves to its end only after its last byte is logged, and its log moves first.
        if (opened == LogOpen::kOpened || opened == LogOpen::kFailed || is_terminal(state) ||
            stdout_reader_gone())
            break;
        wait_for_change(watch);
    }
    watch_stop(watch);
    return opened;
}

// Once the log has been opened: prints it from `start` (where the selected lines begin), then
// what the job appends, across the runner's moves, until the job has ended and all of its log is
// printed. Closes the log; returns the status.
int follow_log(const char* id, const char* state, std::string& path, LogFile file, int64_t start,
               char* block) {
    StoreWatch* watch = watch_job(id);
    watch_file(watch, log_beside(path).c_str());
    Printed printed;
    printed.offset = start; // nothing printed yet: the first read is the first kept
    int last = -1;
    bool ended = false;
    for (;;) {
        if (!print_appended(file, printed, block, last)) {
            say("log truncated");
            printed = Printed{};
            print_appended(file, printed, block, last);
        }
        if (ended || stdout_gone() || stdout_reader_gone())
            break;
        // Where is the job now? Once it has ended, one more round prints the rest of its log.
        bool switched = false;
        if (const char* now = nv_find(id, path)) {
            state = now;
            ended = is_terminal(state);
            const std::string beside = log_beside(path);
            LogFile next;
            if (log_replaced(file, beside.c_str()) &&
                log_open(beside.c_str(), &next) == LogOpen::kOpened) {
                // A copy made by the runner's move goes on where we are; any other file is
                // read from its start.
                if (!holds_printed(next, printed)) {
                    say("log replaced");
                    printed = Printed{};
                }
                log_close(file);
                file = next;
                watch_file(watch, beside.c_str());
                switched = true; // written to before its watch? look at once
            }
        } else {
            ended = true; // the record is gone: nothing more will be written
        }
        if (!ended && !switched)
            wait_for_change(watch);
    }
    watch_stop(watch);
    log_close(file);
    if (stdout_reader_gone())
        return kReaderGone;
    // Stopped because standard output failed: the caller tells it (74); the job has not failed.
    if (!ended)
        return 0;
    // The newline after an unfinished last line comes at the end only, never mid-stream.
    if (last >= 0 && last != '\n')
        write_stdout("\n", 1);
    return ended_status(state);
}

} // namespace

int nv_follow(int argc, const char* const* argv) {
    JobLog job;
    if (const int refused = open_job_log(argc, argv, job); refused >= 0)
        return refused;
    // A job with no log yet is waited for until it has one or has ended.
    if (job.opened != LogOpen::kOpened && job.opened != LogOpen::kFailed)
        job.opened = wait_for_log(job.id, job.state, job.path, &job.file);
    if (stdout_reader_gone()) {
        if (job.opened == LogOpen::kOpened)
            log_close(job.file);
        return kReaderGone;
    }
    if (job.opened == LogOpen::kFailed) {
        print_error("log could not be read");
        return 1;
    }
    if (job.opened != LogOpen::kOpened) {
        print_empty_log(job.id, job.state);
        return ended_status(job.state);
    }
    std::vector<char> block(kLogBlock);
    int64_t start = 0;
    int64_t end = 0;
    if (!select_lines(argc, argv, job.file, block.data(), start, end)) {
        log_close(job.file);
        return 1;
    }
    return follow_log(job.id, job.state, job.path, job.file, start, block.data());
}
