// POSIX: the environment, paths, the clocks and sleeping, and job logs opened for reading.
#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char* env_lookup(const char* name) {
    return std::getenv(name);
}

char path_separator(const char*) {
    return '/';
}

bool path_exists(const char* path) {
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

int64_t log_size(const LogFile& file) {
    struct stat st;
    if (fstat(static_cast<int>(file.handle), &st) != 0)
        return 0;
    return static_cast<int64_t>(st.st_size);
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
    struct stat open_one;
    struct stat named;
    return fstat(static_cast<int>(file.handle), &open_one) == 0 && stat(path, &named) == 0 &&
           (open_one.st_dev != named.st_dev || open_one.st_ino != named.st_ino);
}
