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

void print_empty_log(const char* id, const char* state) {
    std::string line = R"({"ok":true,"id":")";
    append_json_text(line, id);
    line += R"(","state":")";
    append_json_text(line, state);
    line += R"(","log":""})";
    print_line(line);
}

} // namespace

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
    folders.erase(folders.begin(), folders.begin() + 2); // "starting", "running"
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
    const int64_t start = clock_seconds();
    for (;;) {
        const char* state = nv_find(id, path);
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
            const char* moved = nv_find(id, path);
            if (moved && is_terminal(moved))
                return finish_wait(watch, id, moved);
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

int nv_log(int argc, const char* const* argv) {
    const char* id = argc >= 4 ? find_option(argc, argv, "--id") : nullptr;
    if (!id) {
        print_error("log requires --id");
        return 2;
    }
    std::string path;
    const char* state = nv_find(id, path);
    if (!state) {
        print_error("job not found or still queued");
        return 1;
    }
    LogFile file;
    LogOpen opened = open_log_beside(path, &file);
    for (int attempt = 0; opened == LogOpen::kMissing && attempt < kMoveRetries; ++attempt) {
        const char* now = nv_find(id, path);
        if (!now)
            break; // removed meanwhile: it had no log we could show
        state = now;
        opened = open_log_beside(path, &file);
    }
    // Followed, a job with no log yet is waited for until it has one or has ended.
    const bool follow = find_flag(argc, argv, "--follow");
    if (follow && opened != LogOpen::kOpened && opened != LogOpen::kFailed)
        opened = wait_for_log(id, state, path, &file);
    if (opened == LogOpen::kFailed) {
        print_error("log could not be read");
        return 1;
    }
    if (opened != LogOpen::kOpened) {
        print_empty_log(id, state);
        return follow ? ended_status(state) : 0;
    }

    int32_t lines = 0; // 0: whole mode
    if (const char* tail = find_option(argc, argv, "--tail")) {
        lines = read_int32(tail);
    } else if (!find_flag(argc, argv, "--full")) {
        lines = kDefaultLogLines;
    }

    std::vector<char> block(kLogBlock);
    int64_t size = log_size(file);
    int64_t start = 0;
    if (lines > 0) {
        for (int attempt = 0;; ++attempt) {
            start = find_tail_start(read_log_at, &file, tail_window_start(size, lines), size, lines,
                                    block.data(), kWalkBlock);
            if (start >= 0)
                break;
            if (attempt == kShrinkRetries) {
                log_close(file);
                print_error("log could not be read");
                return 1;
            }
            size = log_size(file); // it shrank under us: walk the log as it is now
        }
    }
    const int last = copy_forward(file, start, size, block.data());
    if (follow)
        return follow_log(id, state, path, file, size, last, block.data());
    log_close(file);
    if (last >= 0 && last != '\n')
        write_stdout("\n", 1);
    return 0;
}
