// Preloaded into the runner by the power-cut tests: a slow disk. Every fsync or fdatasync of a
// regular file waits VQ_SLOW_SYNC_MS milliseconds (default 300) before it is made, which widens
// the time between a change of names and the sync of the data they point at, and so any window
// in which a power cut finds a name committed before its data. Folders sync at once: their sync
// only commits names.
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr long kDefaultMilliseconds = 300;

void wait_as_a_slow_disk(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    const char* text = std::getenv("VQ_SLOW_SYNC_MS");
    const long ms = text != nullptr ? std::atol(text) : kDefaultMilliseconds;
    timespec left = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

extern "C" int fsync(int fd) {
    const int saved = errno;
    wait_as_a_slow_disk(fd);
    errno = saved;
    return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
    const int saved = errno;
    wait_as_a_slow_disk(fd);
    errno = saved;
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}
