// POSIX: the environment, paths, the clocks and sleeping, and job logs opened for reading.
#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

const char* env_lookup(const char* name) {
    return std::getenv(name);
}

char path_separator(const char*) {
    return '/';
}

bool path_exists(const char* path) {
    // A network or FUSE mount is asked afresh, not answered from what the kernel kept (for up to
    // a second), which would show a record in the folder it has left; local file systems answer
    // at once. Where statx is missing, the kept answer has to do.
    struct statx now;
    if (statx(AT_FDCWD, path, AT_STATX_FORCE_SYNC, STATX_TYPE, &now) == 0)
        return true;
    if (errno != ENOSYS && errno != EPERM)
        return false;
    struct stat st;
    return stat(path, &st) == 0;
}

bool path_is_directory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t clock_seconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

int64_t monotonic_milliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleep_milliseconds(int milliseconds) {
    timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

LogOpen log_open(const char* path, LogFile* file) {
    // Non-blocking, so that a FIFO planted at the log's path cannot hang the open.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        switch (errno) {
        case ENOENT:
        case ENOTDIR:
            return LogOpen::kMissing;
        case EACCES:
        case EPERM:
        case ELOOP:
        case ENXIO:
        case ENODEV:
        case EISDIR:
        case ENAMETOOLONG:
            return LogOpen::kUnreadable;
        default:
            return LogOpen::kFailed;
        }
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return LogOpen::kUnreadable;
    }
    file->handle = fd;
    return LogOpen::kOpened;
}

namespace {

// Of a file's status, what a follower asks.
struct LogStatus {
    uint64_t device;
    uint64_t inode;
    int64_t size;
};

// The status of the open file `fd` (path null) or of `path`, as its file system holds it now: a
// network or FUSE mount is asked again rather than answered from what the kernel kept (for up to
// a second), which would hide the last bytes a job wrote before it moved on, from reads as well.
// Local file systems answer at once. Where statx is missing, the kept status has to do.
bool log_status(int fd, const char* path, LogStatus* status) {
    struct statx now;
    const int found =
        path ? statx(AT_FDCWD, path, AT_STATX_FORCE_SYNC, STATX_INO | STATX_SIZE, &now)
             : statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_INO | STATX_SIZE, &now);
    if (found == 0) {
        *status = {makedev(now.stx_dev_major, now.stx_dev_minor), now.stx_ino,
                   static_cast<int64_t>(now.stx_size)};
        return true;
    }
    if (errno != ENOSYS && errno != EPERM)
        return false;
    struct stat kept;
    if ((path ? stat(path, &kept) : fstat(fd, &kept)) != 0)
        return false;
    *status = {kept.st_dev, kept.st_ino, static_cast<int64_t>(kept.st_size)};
    return true;
}

} // namespace

int64_t log_size(const LogFile& file) {
    LogStatus status;
    if (!log_status(static_cast<int>(file.handle), nullptr, &status))
        return -1;
    return status.size;
}

int64_t log_read_at(const LogFile& file, int64_t offset, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = pread(static_cast<int>(file.handle), buffer, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

void log_close(const LogFile& file) {
    close(static_cast<int>(file.handle));
}

bool log_replaced(const LogFile& file, const char* path) {
    LogStatus open_one;
    LogStatus named;
    if (!log_status(-1, path, &named))
        return false;
    // A FUSE mount may answer nothing about a file removed from its folder, as the runner's
    // move does with the old log: then what stands at the path is the one to go on with.
    if (!log_status(static_cast<int>(file.handle), nullptr, &open_one))
        return true;
    return open_one.device != named.device || open_one.inode != named.inode;
}
