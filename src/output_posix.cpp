// POSIX: writes to standard output and what became of them. A failed write is remembered and
// further ones are not tried; a reader that went away is no failure of ours.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first failure of a write to standard output, other than a reader gone (0: none).
int stdout_errno = 0;
// Once standard output has failed, further writes are not tried.
bool stdout_given_up = false;

void note_stdout_failure(int error) {
    stdout_given_up = true;
    if (error != EPIPE && stdout_errno == 0)
        stdout_errno = error;
}

// Standard output may be non-blocking (shared with a parent that set it so): wait for room.
void wait_writable() {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    poll(&out, 1, -1);
}

} // namespace

void write_stdout(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0 && !stdout_given_up) {
        const ssize_t n = write(STDOUT_FILENO, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            wait_writable();
            continue;
        }
        if (n <= 0) {
            note_stdout_failure(n < 0 ? errno : EIO);
            return;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::string finish_stdout() {
    return stdout_errno != 0 ? std::strerror(stdout_errno) : std::string{};
}

bool stdout_gone() {
    return stdout_given_up;
}

bool stdout_reader_gone() {
    if (stdout_given_up)
        return stdout_errno == 0;
    // Only a pipe or a socket is asked: their write end reports the reader's close as an error
    // condition, with no write needed. A terminal's hang-up is left to the writes.
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        return false;
    pollfd out{STDOUT_FILENO, 0, 0};
    if (poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP))) {
        note_stdout_failure(EPIPE);
        return true;
    }
    return false;
}

namespace {

bool stdout_is_regular_file() {
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

// Kernel copies, largest first; each reports "cannot" (-1 with errno) before copying anything
// when standard output or the file system does not take it.
ssize_t kernel_copy(int in, int64_t* offset, std::size_t size, bool to_file) {
    if (to_file) {
        loff_t at = *offset;
        const ssize_t n = copy_file_range(in, &at, STDOUT_FILENO, nullptr, size, 0);
        if (n >= 0 || (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EBADF &&
                       errno != EOPNOTSUPP)) {
            if (n > 0)
                *offset = at;
            return n;
        }
    }
    off_t at = *offset;
    const ssize_t n = sendfile(STDOUT_FILENO, in, &at, size);
    if (n > 0)
        *offset = at;
    return n;
}

} // namespace

int64_t log_send_to_stdout(const LogFile& file, int64_t offset, int64_t length) {
    constexpr int64_t kKernelChunk = int64_t{1} << 30;
    if (stdout_given_up)
        return 0;
    const int in = static_cast<int>(file.handle);
    const bool to_file = stdout_is_regular_file();
    int64_t copied = 0;
    while (copied < length) {
        int64_t at = offset + copied;
        const ssize_t n = kernel_copy(
            in, &at, static_cast<std::size_t>(std::min(length - copied, kKernelChunk)), to_file);
        if (n > 0) {
            copied += n;
        } else if (n == 0) {
            break; // the log shrank
        } else if (errno == EAGAIN) {
            wait_writable();
        } else if (errno != EINTR) {
            const bool unsupported =
                errno == EINVAL || errno == ENOSYS || errno == EXDEV || errno == EOPNOTSUPP;
            if (unsupported && copied == 0)
                return -1;
            note_stdout_failure(errno);
            return copied;
        }
    }
    return copied;
}
