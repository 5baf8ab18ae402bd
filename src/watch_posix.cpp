// POSIX: change notifications of the job store, through inotify.
//
// Letting an inotify instance go waits for the kernel to retire its watches (a grace period of
// up to 20 ms, measured here), and a waiter pays it at its very end, after the job ended. So a
// watch begins with looks instead: the caller is told to look again after a twentieth of the time
// waited so far, which makes a job that ends in its first moments seen at most 5% late, and the
// watches are added only once a wait has lasted kQuickLooksMicroseconds, when that cost is small
// beside the wait.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

// inotify: events name the file, so that a waiter wakes for its own job's names only.
struct StoreWatch {
    bool quick = true;   // looking often; no inotify instance yet
    int64_t started = 0; // microseconds, monotonic
    int fd = -1;
    std::vector<std::string> folders;
    std::vector<int> folder_watches; // -1: not watched (yet, or any more)
    std::vector<std::string> names;
    int file_watch = -1;
    bool file_wanted = false;
    std::string file; // the file to watch, once the watches are added
    int output = -1;  // standard output, while its reader's leaving is watched
    int arrived = -1; // the folder a watched name last arrived in
};

namespace {

// A watched name arriving in a folder (a record reaching a new state, a log linked beside it) or
// leaving it (a record removed); and the folder itself going, which ends its watch.
constexpr uint32_t kFolderEvents =
    IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kArrivals = IN_CREATE | IN_MOVED_TO;
// The log written to or cut, linked or unlinked, removed or moved.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr int kGatherMilliseconds = 2;
constexpr std::size_t kEventBuffer = 16384;
constexpr int64_t kQuickLooksMicroseconds = 100000;
constexpr int64_t kFirstLookMicroseconds = 100;
constexpr int64_t kLookFraction = 20; // the next look after 1/20 of the time waited

int64_t monotonic_microseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

// True while the wait is young enough to be served by looks alone.
bool quick_looks_due(const StoreWatch* watch, int64_t now) {
    return watch->quick && now - watch->started < kQuickLooksMicroseconds;
}

// Adds the folder watches that are missing; true when one was added.
bool add_folder_watches(StoreWatch* watch) {
    if (watch->fd < 0)
        return false;
    bool added = false;
    for (std::size_t i = 0; i < watch->folders.size(); ++i) {
        if (watch->folder_watches[i] >= 0)
            continue;
        watch->folder_watches[i] =
            inotify_add_watch(watch->fd, watch->folders[i].c_str(), kFolderEvents | IN_ONLYDIR);
        added = added || watch->folder_watches[i] >= 0;
    }
    return added;
}

// Ends the quick looks once the wait has lasted long enough: the watches are added, and what
// changed before they were in place is found by the caller's next look.
void end_quick_looks(StoreWatch* watch) {
    watch->quick = false;
    watch->fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    add_folder_watches(watch);
    if (watch->file_wanted && watch->fd >= 0)
        watch->file_watch = inotify_add_watch(watch->fd, watch->file.c_str(), kFileEvents);
}

// A quick look's wait: until the next look is due, or the reader of standard output leaves.
// False when `deadline` (monotonic microseconds, -1: none) came first.
bool wait_for_quick_look(StoreWatch* watch, int64_t deadline) {
    const int64_t now = monotonic_microseconds();
    const int64_t waited = now - watch->started;
    int64_t pause = std::max(kFirstLookMicroseconds, waited / kLookFraction);
    pause = std::min(pause, kQuickLooksMicroseconds - waited);
    const bool deadline_first = deadline >= 0 && deadline - now <= pause;
    if (deadline_first)
        pause = std::max<int64_t>(0, deadline - now);
    const timespec span = {static_cast<time_t>(pause / 1000000),
                           static_cast<long>(pause % 1000000) * 1000};
    pollfd output = {watch->output, 0, 0};
    if (ppoll(&output, watch->output >= 0 ? 1 : 0, &span, nullptr) > 0) {
        watch->output = -1; // told once: the waiter asks stdout_reader_gone
        return true;
    }
    return !deadline_first;
}

bool is_watched_name(const StoreWatch* watch, const char* name) {
    for (const std::string& watched : watch->names) {
        if (watched == name)
            return true;
    }
    return false;
}

// Takes in one event; true when it concerns a watched name, the file or a watched folder itself.
bool take_event(StoreWatch* watch, const inotify_event* event) {
    if (event->mask & IN_Q_OVERFLOW)
        return true; // events were lost: look again
    if (event->wd == watch->file_watch) {
        if (event->mask & IN_IGNORED)
            watch->file_watch = -1; // the file is gone: its watch with it
        return true;
    }
    for (std::size_t i = 0; i < watch->folders.size(); ++i) {
        if (event->wd != watch->folder_watches[i])
            continue;
        // A folder removed or moved away: its watch is dead, even where the kernel has not
        // ended it (a move), and the folder is looked for again.
        if (event->mask & (IN_IGNORED | IN_MOVE_SELF)) {
            if (!(event->mask & IN_IGNORED))
                inotify_rm_watch(watch->fd, event->wd);
            watch->folder_watches[i] = -1;
            return true;
        }
        if (event->mask & IN_DELETE_SELF)
            return true;
        if (event->len == 0 || !is_watched_name(watch, event->name))
            return false;
        if (event->mask & kArrivals)
            watch->arrived = static_cast<int>(i);
        return true;
    }
    return false; // a watch given up already
}

// Reads the pending events; true when one concerns a watched name, the file or a folder.
bool read_events(StoreWatch* watch) {
    alignas(inotify_event) char buffer[kEventBuffer];
    bool seen = false;
    for (;;) {
        const ssize_t n = read(watch->fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return seen;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (take_event(watch, event))
                seen = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

} // namespace

StoreWatch* watch_start(const std::vector<std::string>& folders,
                        const std::vector<std::string>& names) {
    auto* watch = new StoreWatch;
    watch->started = monotonic_microseconds();
    watch->folders = folders;
    watch->folder_watches.assign(folders.size(), -1);
    watch->names = names;
    return watch;
}

bool watch_retry(StoreWatch* watch) {
    if (quick_looks_due(watch, monotonic_microseconds()))
        return false;
    if (watch->quick) {
        end_quick_looks(watch);
        return true;
    }
    return add_folder_watches(watch);
}

void watch_file(StoreWatch* watch, const char* path) {
    watch->file_wanted = true;
    watch->file = path;
    if (watch->fd < 0)
        return;
    // The same file again keeps its watch; another one ends the old file's.
    const int previous = watch->file_watch;
    watch->file_watch = inotify_add_watch(watch->fd, path, kFileEvents);
    if (previous >= 0 && previous != watch->file_watch)
        inotify_rm_watch(watch->fd, previous);
}

void watch_output(StoreWatch* watch) {
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        watch->output = STDOUT_FILENO;
}

bool watch_complete(const StoreWatch* watch) {
    if (watch->quick)
        return true; // looking often is as good as being told
    if (watch->fd < 0 || (watch->file_wanted && watch->file_watch < 0))
        return false;
    for (int folder : watch->folder_watches) {
        if (folder < 0)
            return false;
    }
    return true;
}

int watch_arrived(const StoreWatch* watch) {
    return watch->arrived;
}

bool watch_wait(StoreWatch* watch, int milliseconds) {
    const int64_t now = monotonic_microseconds();
    if (quick_looks_due(watch, now))
        return wait_for_quick_look(watch,
                                   milliseconds < 0 ? -1 : now + int64_t{milliseconds} * 1000);
    if (watch->quick) {
        end_quick_looks(watch);
        return true;
    }
    const int64_t deadline = monotonic_milliseconds() + milliseconds;
    for (;;) {
        int left = -1;
        if (milliseconds >= 0) {
            left = static_cast<int>(std::max<int64_t>(0, deadline - monotonic_milliseconds()));
            if (left == 0)
                return false;
        }
        // Events 0 on standard output: a pipe whose reader has closed reports an error anyway.
        pollfd events[2] = {{watch->fd, POLLIN, 0}, {watch->output, 0, 0}};
        const int ready = poll(events, 2, left);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        if (events[1].revents != 0) {
            watch->output = -1; // told once: the waiter asks stdout_reader_gone
            return true;
        }
        if (read_events(watch))
            return true;
        // Other jobs are moving: let their changes gather, so that a busy store wakes us
        // a few hundred times a second at most, not once for each of its changes.
        sleep_milliseconds(static_cast<int>(
            milliseconds < 0
                ? kGatherMilliseconds
                : std::min<int64_t>(kGatherMilliseconds, deadline - monotonic_milliseconds())));
    }
}

void watch_stop(StoreWatch* watch) {
    if (watch->fd >= 0)
        close(watch->fd);
    delete watch;
}
