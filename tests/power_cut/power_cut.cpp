// Cuts the power of one ext4 file system, for the power-cut tests: from this call on nothing
// more of it reaches the disk and its journal is not flushed, as when the machine loses power.
// Usage: power_cut MOUNT_POINT. Needs root (CAP_SYS_ADMIN); exits 77 where the kernel cannot.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// From the kernel's fs/ext4/ext4.h, which no installed header carries.
constexpr unsigned long kExt4ShutdownIoctl = _IOR('X', 125, __u32);
constexpr __u32 kGoingFlagsNoLogFlush = 2; // neither data nor journal is flushed
constexpr int kUnsupported = 77;           // a kernel or file system without the ioctl

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: power_cut MOUNT_POINT\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "power_cut: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    __u32 flags = kGoingFlagsNoLogFlush;
    if (ioctl(fd, kExt4ShutdownIoctl, &flags) != 0) {
        const int error = errno;
        std::fprintf(stderr, "power_cut: %s: %s\n", argv[1], std::strerror(error));
        return error == ENOTTY || error == EOPNOTSUPP ? kUnsupported : 1;
    }
    close(fd);
    return 0;
}
