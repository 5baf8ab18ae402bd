// The job store, read: where the runner home is, which state folder holds a job, the wait for a
// job's end, and the log command, which prints the last lines of a job's log (or all of it) in
// constant memory, walking back from the end in blocks and copying forward inside the kernel.
// The runner moves jobs under us at any moment (log linked into the new folder, record renamed,
// old log removed), so every lookup is a fresh look and a log missing beside its record is
// looked for again. Follow mode builds on these pieces (follow.cpp).
#include "job_store.h"

#include "platform.h"
#include "text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

const char* const states[] = {"starting", "running", "done", "failed", "killed", nullptr};

namespace {

constexpr int32_t kDefaultLogLines = 200;
constexpr int64_t kBytesPerLine = 400;
constexpr int32_t kDefaultWaitSeconds = 120;
constexpr int kPollMilliseconds = 1000;
// The index in `states` of the first end state: "starting" and "running" come before.
constexpr int kFirstTerminal = 2;
// The backward walk reads in smaller blocks, as a tail of a few hundred lines is the common case
// and reading ahead of where it ends is wasted.
constexpr std::size_t kWalkBlock = std::size_t{16} * 1024;
// How often the walk starts again when the log shrinks under it before the command gives up.
constexpr int kShrinkRetries = 3;
// How often the job is looked up again when its log is not beside its record: the runner moves
// a job (log linked into the new folder, record renamed, old log removed) between our lookup
// and our open.
constexpr int kMoveRetries = 5;

// The last newline in block[0, size), or null.
const char* last_newline(const char* block, std::size_t size) {
#ifdef __GLIBC__
    return static_cast<const char*>(memrchr(block, '\n', size));
#else
    while (size > 0) {
        if (block[--size] == '\n')
            return block + size;
    }
    return nullptr;
#endif
}

int64_t read_log_at(void* context, int64_t offset, char* buffer, std::size_t size) {
    return log_read_at(*static_cast<LogFile*>(context), offset, buffer, size);
}

} // namespace

bool is_terminal(const char* state) {
    return std::strcmp(state, "done") == 0 || std::strcmp(state, "failed") == 0 ||
           std::strcmp(state, "killed") == 0;
}

int copy_forward(const LogFile& file, int64_t start, int64_t end, char* block) {
    int64_t copied = start < end ? log_send_to_stdout(file, start, end - start) : 0;
    if (copied < 0) {
        copied = 0;
        while (start + copied < end) {
            const int64_t want = std::min(end - start - copied, static_cast<int64_t>(kLogBlock));
            const int64_t got =
                log_read_at(file, start + copied, block, static_cast<std::size_t>(want));
            if (got <= 0)
                break; // the log shrank: what was there has been printed
            write_stdout(block, static_cast<std::size_t>(got));
            copied += got;
        }
    }
    char last = 0;
    if (copied <= 0 || log_read_at(file, start + copied - 1, &last, 1) != 1)
        return -1;
    return static_cast<unsigned char>(last);
}

namespace {

// {"ok":true,"id":<id>,"status":<state>,<ending>}
void print_wait_line(const char* id, const char* state, const char* ending) {
    std::string line = R"({"ok":true,"id":")";
    append_json_text(line, id);
    line += R"(","status":")";
    append_json_text(line, state);
    line += "\",";
    line += ending;
    line += '}';
    print_line(line);
}

// The finished line and status of a wait that found the job ended.
int finish_wait(StoreWatch* watch, const char* id, const char* state) {
    if (watch)
        watch_stop(watch);
    print_wait_line(id, state, R"("finished":true)");
    return ended_status(state);
}

// What a look tells of a job that this wait saw queued or running and now finds in no state:
// it ended, and a cleanup removed it before the wait saw its end.
constexpr const char* kRemoved = "removed";

// The job's state now. A job seen queued or running before is looked for once more when it is
// found nowhere, in case a look fell between two moves; then it has ended, and kRemoved says so.
const char* look_up(const char* id, std::string& path, bool& seen) {
    const char* state = nv_find(id, path);
    if (!state && seen)
        state = nv_find(id, path);
    if (!state)
        return seen ? kRemoved : nullptr;
    seen = seen || !is_terminal(state);
    return state;
}

// The answer for a job that ended and was removed before a look found it ended: the end state
// it was seen arriving in where a notification told it, else "removed" with status 1, since
// nobody can tell any more whether it ended well.
int finish_removed(StoreWatch* watch, const char* id) {
    if (watch && watch_arrived(watch) >= 0)
        return finish_wait(watch, id, states[kFirstTerminal + watch_arrived(watch)]);
    if (watch)
        watch_stop(watch);
    print_wait_line(id, kRemoved, R"("finished":true)");
    return 1;
}

} // namespace

void print_empty_log(const char* id, const char* state) {
    std::string line = R"({"ok":true,"id":")";
    append_json_text(line, id);
    line += R"(","state":")";
    append_json_text(line, state);
    line += R"(","log":""})";
    print_line(line);
}

std::string log_beside(const std::string& record) {
    return record.substr(0, record.size() - 5) + ".log"; // in place of ".json"
}

LogOpen open_log_beside(const std::string& record, LogFile* file) {
    return log_open(log_beside(record).c_str(), file);
}

std::vector<std::string> state_folders() {
    std::string home;
    nv_root(home);
    const char separator = path_separator(home.c_str());
    std::vector<std::string> folders;
    for (const char* const* state = states; *state; ++state)
        folders.push_back(home + separator + "jobs" + separator + *state);
    return folders;
}

namespace {

// The folders of the states that end a wait: a job moving elsewhere cannot end it.
std::vector<std::string> terminal_folders() {
    std::vector<std::string> folders = state_folders();
    folders.erase(folders.begin(), folders.begin() + kFirstTerminal);
    return folders;
}

} // namespace

int ended_status(const char* state) {
    return std::strcmp(state, "done") == 0 ? 0 : 1;
}

void nv_root(std::string& home) {
    const char* configured = env_lookup("VQ_RUNNER_HOME");
    if (configured && configured[0] != '\0') {
        home = configured;
        return;
    }
    const char* local = env_lookup("LOCALAPPDATA");
#ifndef _WIN32
    // On POSIX, LOCALAPPDATA is rarely set, and "." would make a store that moves with the
    // current folder, losing the user's jobs from view at every cd. The user's own home is where
    // the usage text says the store is. Windows always sets LOCALAPPDATA and keeps the rule below.
    const char* user = env_lookup("HOME");
    if (!local && user && user[0] != '\0') {
        home = user;
        home += "/.velquint/runner";
        return;
    }
#endif
    home = local ? local : ".";
    home += "\\velquint\\runner";
}

const char* nv_find(const char* id, std::string& path) {
    path.clear();
    if (std::strchr(id, '/') || std::strchr(id, '\\'))
        return nullptr;
    std::string home;
    nv_root(home);
    const char separator = path_separator(home.c_str());
    for (const char* const* state = states; *state; ++state) {
        path = home + separator + "jobs" + separator + *state + separator + id + ".json";
        if (path_exists(path.c_str()))
            return *state;
    }
    path.clear();
    return nullptr;
}

int nv_wait(int argc, const char* const* argv) {
    const char* id = argc >= 4 ? find_option(argc, argv, "--id") : nullptr;
    if (!id) {
        print_error("wait requires --id");
        return 2;
    }
    const char* timeout_text = find_option(argc, argv, "--timeout");
    const int64_t timeout = timeout_text ? read_int32(timeout_text) : kDefaultWaitSeconds;

    std::string path;
    StoreWatch* watch = nullptr; // made only once a wait is certain
    bool seen = false;           // the job was seen queued or running
    const int64_t start = clock_seconds();
    for (;;) {
        const char* state = look_up(id, path, seen);
        if (state == kRemoved)
            return finish_removed(watch, id);
        if (state && is_terminal(state))
            return finish_wait(watch, id, state);
        if (clock_seconds() - start >= timeout) {
            if (watch)
                watch_stop(watch);
            print_wait_line(id, state ? state : "queue", R"("finished":false,"timeout":true)");
            return 3;
        }
        // Until the next lookup of the loop, a lookup each time the job's record may have
        // moved; only an end found there ends the wait early. The loop's own once-a-second
        // lookups stay, and alone decide the timeout.
        if (watch)
            watch_retry(watch);
        else
            watch = watch_start(terminal_folders(), {std::string(id) + ".json"});
        const int64_t next = monotonic_milliseconds() + kPollMilliseconds;
        for (int64_t left = kPollMilliseconds; left > 0; left = next - monotonic_milliseconds()) {
            if (!watch_wait(watch, static_cast<int>(left)))
                break;
            const char* moved = look_up(id, path, seen);
            if (moved && moved != kRemoved && is_terminal(moved))
                return finish_wait(watch, id, moved);
            // Seen arriving in an end state, or queued or running before, and gone by the look
            // (a cleanup between the two): it ended.
            if (moved == kRemoved || (!moved && watch_arrived(watch) >= 0))
                return finish_removed(watch, id);
        }
    }
}

int64_t tail_window_start(int64_t size, int32_t lines) {
    const int64_t window = int64_t{lines} * kBytesPerLine; // at most about 2^39: no overflow
    return window < size ? size - window : 0;
}

int64_t find_tail_start(ReadAt read_at, void* context, int64_t window_start, int64_t end,
                        int64_t lines, char* block, std::size_t block_size) {
    const int64_t wanted = lines + 1;
    int64_t seen = 0;
    int64_t pos = end;
    // The first read takes the partial block at the end, so that later reads are aligned.
    int64_t chunk = end % static_cast<int64_t>(block_size);
    if (chunk == 0)
        chunk = static_cast<int64_t>(block_size);
    while (pos > window_start) {
        if (chunk > pos - window_start)
            chunk = pos - window_start;
        pos -= chunk;
        if (read_at(context, pos, block, static_cast<std::size_t>(chunk)) != chunk)
            return -1;
        std::size_t left = static_cast<std::size_t>(chunk);
        while (const char* hit = last_newline(block, left)) {
            left = static_cast<std::size_t>(hit - block);
            if (++seen == wanted)
                return pos + static_cast<int64_t>(left) + 1;
        }
        chunk = static_cast<int64_t>(block_size);
    }
    return window_start;
}

int open_job_log(int argc, const char* const* argv, JobLog& job) {
    job.id = argc >= 4 ? find_option(argc, argv, "--id") : nullptr;
    if (!job.id) {
        print_error("log requires --id");
        return 2;
    }
    job.state = nv_find(job.id, job.path);
    if (!job.state) {
        print_error("job not found or still queued");
        return 1;
    }
    job.opened = open_log_beside(job.path, &job.file);
    for (int attempt = 0; job.opened == LogOpen::kMissing && attempt < kMoveRetries; ++attempt) {
        const char* now = nv_find(job.id, job.path);
        if (!now)
            break; // removed meanwhile: it had no log we could show
        job.state = now;
        job.opened = open_log_beside(job.path, &job.file);
    }
    return -1;
}

bool select_lines(int argc, const char* const* argv, const LogFile& file, char* block,
                  int64_t& start, int64_t& end) {
    int32_t lines = 0; // 0: whole mode
    if (const char* tail = find_option(argc, argv, "--tail")) {
        lines = read_int32(tail);
    } else if (!find_flag(argc, argv, "--full")) {
        lines = kDefaultLogLines;
    }

    end = std::max<int64_t>(0, log_size(file)); // a size nobody can tell: nothing yet
    start = 0;
    if (lines > 0) {
        for (int attempt = 0;; ++attempt) {
            LogFile reader = file;
            start = find_tail_start(read_log_at, &reader, tail_window_start(end, lines), end, lines,
                                    block, kWalkBlock);
            if (start >= 0)
                break;
            if (attempt == kShrinkRetries) {
                print_error("log could not be read");
                return false;
            }
            end = std::max<int64_t>(0, log_size(file)); // it shrank under us: walk it as it is
        }
    }
    return true;
}

bool print_selected(int argc, const char* const* argv, const LogFile& file, char* block,
                    int64_t& end, int& last) {
    int64_t start = 0;
    if (!select_lines(argc, argv, file, block, start, end))
        return false;
    last = copy_forward(file, start, end, block);
    return true;
}

int nv_log(int argc, const char* const* argv) {
    JobLog job;
    if (const int refused = open_job_log(argc, argv, job); refused >= 0)
        return refused;
    if (job.opened == LogOpen::kFailed) {
        print_error("log could not be read");
        return 1;
    }
    if (job.opened != LogOpen::kOpened) {
        print_empty_log(job.id, job.state);
        return 0;
    }
    std::vector<char> block(kLogBlock);
    int64_t end = 0;
    int last = -1;
    const bool printed = print_selected(argc, argv, job.file, block.data(), end, last);
    log_close(job.file);
    if (!printed)
        return 1;
    if (last >= 0 && last != '\n')
        write_stdout("\n", 1);
    return 0;
}
