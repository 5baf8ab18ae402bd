// POSIX: standard output, and the command line the process list shows.
#include "os/os.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace os {

namespace {

// Where the kernel keeps this process's command line: main's argv strings, which lie one after
// another, NUL-ended.
char* line_start = nullptr;
std::size_t line_size = 0;

} // namespace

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

void remember_command_line(int argc, char** argv) {
    if (argc < 1)
        return;
    line_start = argv[0];
    const char* end = argv[argc - 1] + std::strlen(argv[argc - 1]) + 1;
    line_size = static_cast<std::size_t>(end - line_start);
}

// Blanks the whole command line and writes `text` there, as much of it as fits.
void set_title(const std::string& text) {
    if (!line_start)
        return;
    std::memset(line_start, 0, line_size);
    std::memcpy(line_start, text.data(), std::min(text.size(), line_size - 1));
}

} // namespace os
