// POSIX: change notifications of the job store, through inotify.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

// inotify: events name the file, so that a waiter wakes for its own job's names only.
struct StoreWatch {
    int fd = -1;
    std::vector<std::string> folders;
    std::vector<int> folder_watches; // -1: not watched (yet)
    std::vector<std::string> names;
    int file_watch = -1;
    bool file_wanted = false;
};

namespace {

// A name arriving in a folder is all a waiter needs to know of it: a record reaching a new
// state, a log linked beside it. Departures and writes to other files would only wake it.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO;
constexpr uint32_t kFileEvents = IN_MODIFY;
constexpr int kGatherMilliseconds = 2;

// Reads the pending events; true when one concerns a watched name or the file.
bool read_events(StoreWatch* watch) {
    alignas(inotify_event) char buffer[16384];
    bool seen = false;
    for (;;) {
        const ssize_t n = read(watch->fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return seen;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & IN_Q_OVERFLOW) || event->wd == watch->file_watch) {
                seen = true;
            } else if (event->len > 0) {
                for (const std::string& name : watch->names)
                    seen = seen || name == event->name;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

} // namespace

StoreWatch* watch_start(const std::vector<std::string>& folders,
                        const std::vector<std::string>& names) {
    auto* watch = new StoreWatch;
    watch->fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    watch->folders = folders;
    watch->folder_watches.assign(folders.size(), -1);
    watch->names = names;
    watch_retry(watch);
    return watch;
}

void watch_retry(StoreWatch* watch) {
    if (watch->fd < 0)
        return;
    for (std::size_t i = 0; i < watch->folders.size(); ++i) {
        if (watch->folder_watches[i] < 0)
            watch->folder_watches[i] =
                inotify_add_watch(watch->fd, watch->folders[i].c_str(), kFolderEvents);
    }
}

void watch_file(StoreWatch* watch, const char* path) {
    watch->file_wanted = true;
    if (watch->fd >= 0)
        watch->file_watch = inotify_add_watch(watch->fd, path, kFileEvents);
}

bool watch_complete(const StoreWatch* watch) {
    if (watch->fd < 0 || (watch->file_wanted && watch->file_watch < 0))
        return false;
    for (int folder : watch->folder_watches) {
        if (folder < 0)
            return false;
    }
    return true;
}

bool watch_wait(StoreWatch* watch, int milliseconds) {
    if (watch->fd < 0) {
        if (milliseconds > 0)
            sleep_milliseconds(milliseconds);
        return false;
    }
    const int64_t deadline = monotonic_milliseconds() + milliseconds;
    for (;;) {
        int left = -1;
        if (milliseconds >= 0) {
            left = static_cast<int>(std::max<int64_t>(0, deadline - monotonic_milliseconds()));
            if (left == 0)
                return false;
        }
        pollfd events{watch->fd, POLLIN, 0};
        const int ready = poll(&events, 1, left);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0) {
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
}

void watch_stop(StoreWatch* watch) {
    if (watch->fd >= 0)
        close(watch->fd);
    delete watch;
}
