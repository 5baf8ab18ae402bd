// POSIX: standard output and the process's own settings.
#include "os/os.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace os {

void write_stdout(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(STDOUT_FILENO, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            // Standard output may be non-blocking, shared with a parent that set it so.
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            poll(&out, 1, -1);
            continue;
        }
        if (n <= 0)
            return; // nobody reads it: the tool goes on, its work is in the store
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace os
