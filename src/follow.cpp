// log --follow: the log as the log command prints it, then the bytes the job appends as they
// arrive, until the job's record is in "done", "failed" or "killed" and its log has been printed
// to the end. The job store is watched, not polled: the client sleeps until the job's names or
// its log change, with a short floor only where notifications may not come.
#include "follow.h"

#include "job_store.h"
#include "platform.h"
#include "text.h"

#include <string>
#include <vector>

namespace {

// How often a follower looks again where it cannot rely on notifications.
constexpr int kFloorMilliseconds = 250;

StoreWatch* watch_job(const char* id) {
    return watch_start(state_folders(), {std::string(id) + ".json", std::string(id) + ".log"});
}

// Waits for the next change: without limit where every change is told, else up to the floor.
void wait_for_change(StoreWatch* watch) {
    watch_retry(watch);
    watch_wait(watch, watch_complete(watch) ? -1 : kFloorMilliseconds);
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
        if (opened == LogOpen::kOpened || opened == LogOpen::kFailed || is_terminal(state))
            break;
        wait_for_change(watch);
    }
    watch_stop(watch);
    return opened;
}

// Once the log has been opened and printed up to `offset`, `last` being the last byte printed
// (-1: none): goes on printing what the job appends, across the runner's moves, until the job
// has ended and all of its log is printed. Closes the log; returns the status.
int follow_log(const char* id, const char* state, std::string& path, LogFile file, int64_t offset,
               int last, char* block) {
    StoreWatch* watch = watch_job(id);
    watch_file(watch, log_beside(path).c_str());
    bool ended = false;
    for (;;) {
        const int64_t size = log_size(file);
        if (size < offset)
            offset = size; // it shrank: read on from its new end, never twice
        if (size > offset) {
            const int copied_last = copy_forward(file, offset, size, block);
            if (copied_last >= 0)
                last = copied_last;
            offset = size;
        }
        if (ended || stdout_gone())
            break;
        // Where is the job now? Once it has ended, one more round prints the rest of its log.
        if (const char* now = nv_find(id, path)) {
            state = now;
            ended = is_terminal(state);
            // A log in the new folder that is another file is read on at the same offset.
            const std::string beside = log_beside(path);
            LogFile next;
            if (log_replaced(file, beside.c_str()) &&
                log_open(beside.c_str(), &next) == LogOpen::kOpened) {
                log_close(file);
                file = next;
                watch_file(watch, beside.c_str());
            }
        } else {
            ended = true; // the record is gone: nothing more will be written
        }
        if (!ended)
            wait_for_change(watch);
    }
    watch_stop(watch);
    log_close(file);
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
    if (job.opened == LogOpen::kFailed) {
        print_error("log could not be read");
        return 1;
    }
    if (job.opened != LogOpen::kOpened) {
        print_empty_log(job.id, job.state);
        return ended_status(job.state);
    }
    std::vector<char> block(kLogBlock);
    int64_t end = 0;
    int last = -1;
    if (!print_selected(argc, argv, job.file, block.data(), end, last)) {
        log_close(job.file);
        return 1;
    }
    return follow_log(job.id, job.state, job.path, job.file, end, last, block.data());
}
