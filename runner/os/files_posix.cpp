// POSIX: the store's files, folders and locks. Every file is reached through the descriptor of
// a folder checked when it was opened (openat and its kin), never through a path resolved again.
#include "os/os.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace os {

namespace {

// The errno of the last call of this interface that failed, in this thread (a supervisor's
// guess of its end writes from a thread of its own).
thread_local int last_errno = 0;

// Notes the failure at hand (errno) for last_failure; false, for a caller to return.
bool failed() {
    last_errno = errno;
    return false;
}

intptr_t failed_handle() {
    last_errno = errno;
    return kNone;
}

int fd_of(intptr_t handle) {
    return static_cast<int>(handle);
}

// Every file of the store is opened without following a link: nobody else can write in the
// store's folders, and a link that is there anyway is not written through. Made private to the
// user.
constexpr int kPrivateMode = 0600;

int open_flags(Open how) {
    switch (how) {
    case Open::kRead:
        return O_RDONLY;
    case Open::kReadWrite:
        return O_RDWR | O_CREAT;
    case Open::kWrite:
        return O_WRONLY | O_CREAT;
    case Open::kTruncate:
        return O_WRONLY | O_CREAT | O_TRUNC;
    case Open::kCreateNew:
        return O_WRONLY | O_CREAT | O_EXCL;
    case Open::kAppend:
        return O_WRONLY | O_APPEND | O_CREAT;
    case Open::kAppendFresh:
        return O_WRONLY | O_APPEND | O_CREAT | O_TRUNC;
    case Open::kAppendOld:
        return O_WRONLY | O_APPEND;
    }
    return O_RDONLY;
}

// Empty when the open folder is the user's own and nobody else may write it; else what is
// wrong with it.
std::string folder_problem(int fd, const std::string& path) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return path + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return path + " is not a folder";
    if (st.st_uid != geteuid())
        return path + " belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return path + " may be written by other users";
    return {};
}

// Syncs the folder at `path`: a folder made in it lasts a power loss only once it is.
void sync_folder_at(const std::string& path) {
    const int fd = open(path.empty() ? "/" : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Makes `path` a folder private to the user, unless it is one; true when it is there.
bool make_folder(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0) {
        const std::size_t slash = path.find_last_of('/');
        sync_folder_at(slash == std::string::npos ? "." : path.substr(0, slash));
        return true;
    }
    return errno == EEXIST || failed();
}

// A listing of the folder through a handle of its own, since the listing closes it.
DIR* open_listing(Folder folder) {
    const int fd = openat(fd_of(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        failed();
        if (fd >= 0)
            close(fd);
    }
    return dir;
}

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

} // namespace

Failure last_failure() {
    switch (last_errno) {
    case 0:
        return Failure::kNone;
    case ENOENT:
        return Failure::kAbsent;
    case EEXIST:
        return Failure::kExists;
    case EWOULDBLOCK:
        return Failure::kBusy;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOLCK:
    case EINTR:
    case ENOSPC:
    case EDQUOT:
        return Failure::kMoment;
    default:
        return Failure::kOther;
    }
}

std::string last_error_text() {
    return std::strerror(last_errno);
}

bool make_folders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (!make_folder(path.substr(0, slash)))
            return false;
    }
    return make_folder(path);
}

namespace {

// `fd` when the open folder is the user's own that nobody else may write; else it is closed,
// and kNone with `why` saying what is wrong.
Folder checked_folder(int fd, const std::string& path, std::string* why) {
    const std::string problem = folder_problem(fd, path);
    if (!problem.empty()) {
        close(fd);
        last_errno = EACCES;
        *why = "refusing to use the job store: " + problem;
        return kNone;
    }
    return fd;
}

} // namespace

Folder open_home(const std::string& path, std::string* why) {
    // The home may be reached through a link of the user's: it is the folder opened here that is
    // checked and used.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        failed();
        *why = "refusing to use the job store: " + path + ": " + std::strerror(last_errno);
        return kNone;
    }
    return checked_folder(fd, path, why);
}

Folder open_folder(Folder parent, const std::string& name, const std::string& path, bool create,
                   std::string* why) {
    // Nothing inside the home may be a link. Made only when it is missing: a folder is there
    // nearly always.
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(fd_of(parent), name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) {
        if (mkdirat(fd_of(parent), name.c_str(), 0700) == 0) {
            fsync(fd_of(parent)); // so that the new folder lasts a power loss
        } else if (errno != EEXIST) {
            failed();
            *why = "cannot create the job store: " + path + ": " + std::strerror(last_errno);
            return kNone;
        }
        fd = openat(fd_of(parent), name.c_str(), flags);
    }
    if (fd < 0) {
        const int error = errno;
        last_errno = error;
        if (error != ENOENT || create)
            *why = "refusing to use the job store: " + path + ": " +
                   (error == ENOTDIR || error == ELOOP ? "not a folder" : std::strerror(error));
        return kNone;
    }
    return checked_folder(fd, path, why);
}

std::string folder_identity(Folder folder) {
    struct stat st;
    if (fstat(fd_of(folder), &st) != 0)
        return "?";
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::string folder_stamp(Folder folder) {
    // The inode and times of the folder: any change of its entries changes them.
    struct stat st;
    if (fstat(fd_of(folder), &st) != 0)
        return "?";
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%llu:%lld.%09ld:%lld.%09ld",
                  static_cast<unsigned long long>(st.st_ino),
                  static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                  static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
    return stamp;
}

bool sync_folder(Folder folder) {
    return fsync(fd_of(folder)) == 0 || failed();
}

std::vector<std::string> folder_names(Folder folder) {
    std::vector<std::string> names;
    DIR* dir = open_listing(folder);
    if (!dir)
        return names;
    while (dirent* entry = readdir(dir)) {
        if (!is_dot_or_dot_dot(entry->d_name))
            names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

std::vector<std::string> folder_names_by_number(Folder folder) {
    std::vector<std::pair<ino_t, std::string>> found;
    DIR* dir = open_listing(folder);
    if (!dir)
        return {};
    while (dirent* entry = readdir(dir)) {
        if (!is_dot_or_dot_dot(entry->d_name))
            found.emplace_back(entry->d_ino, entry->d_name);
    }
    closedir(dir);
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    names.reserve(found.size());
    for (auto& item : found)
        names.push_back(std::move(item.second));
    return names;
}

void for_each_name(Folder folder, const std::function<void(const char* name)>& each) {
    DIR* dir = open_listing(folder);
    if (!dir)
        return;
    while (dirent* entry = readdir(dir)) {
        if (!is_dot_or_dot_dot(entry->d_name))
            each(entry->d_name);
    }
    closedir(dir);
}

File open_file(Folder folder, const std::string& name, Open how) {
    const int fd =
        openat(fd_of(folder), name.c_str(), open_flags(how) | O_NOFOLLOW | O_CLOEXEC, kPrivateMode);
    return fd >= 0 ? fd : failed_handle();
}

void close_folder(Folder folder) {
    close_file(folder);
}

void close_file(File file) {
    if (file >= 0)
        close(fd_of(file));
}

int read_file(Folder folder, const std::string& name, std::string* text) {
    const File file = open_file(folder, name, Open::kRead);
    if (file < 0)
        return last_errno == ENOENT ? 0 : -1;
    text->clear();
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd_of(file), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            text->append(buffer, static_cast<std::size_t>(n));
    }
    if (n < 0)
        failed();
    close(fd_of(file));
    return n == 0 ? 1 : -1;
}

bool write_all(File file, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd_of(file), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return failed();
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_at(File file, int64_t offset, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = pwrite(fd_of(file), text.data() + done, text.size() - done,
                                 static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return failed();
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int64_t read_at(File file, int64_t offset, void* buffer, std::size_t size) {
    ssize_t n;
    while ((n = pread(fd_of(file), buffer, size, static_cast<off_t>(offset))) < 0 &&
           errno == EINTR) {
    }
    if (n < 0)
        failed();
    return n;
}

bool truncate_file(File file, int64_t size) {
    return ftruncate(fd_of(file), static_cast<off_t>(size)) == 0 || failed();
}

bool sync_file(File file) {
    return fsync(fd_of(file)) == 0 || failed();
}

int64_t file_size(File file) {
    struct stat st;
    if (fstat(fd_of(file), &st) != 0) {
        failed();
        return -1;
    }
    return st.st_size;
}

File open_unnamed(Folder folder) {
    const int fd = openat(fd_of(folder), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kPrivateMode);
    return fd >= 0 ? fd : failed_handle();
}

bool name_unnamed(File file, Folder folder, const std::string& name) {
    // An unnamed file is linked through its /proc entry: linking it by its handle alone
    // (AT_EMPTY_PATH) needs a privilege.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd_of(file));
    return linkat(AT_FDCWD, path, fd_of(folder), name.c_str(), AT_SYMLINK_FOLLOW) == 0 || failed();
}

bool rename_file(Folder from, const std::string& from_name, Folder to, const std::string& to_name) {
    return renameat(fd_of(from), from_name.c_str(), fd_of(to), to_name.c_str()) == 0 || failed();
}

bool exchange_files(Folder a, const std::string& a_name, Folder b, const std::string& b_name) {
    return renameat2(fd_of(a), a_name.c_str(), fd_of(b), b_name.c_str(), RENAME_EXCHANGE) == 0 ||
           failed();
}

bool link_file(Folder from, const std::string& from_name, Folder to, const std::string& to_name) {
    return linkat(fd_of(from), from_name.c_str(), fd_of(to), to_name.c_str(), 0) == 0 || failed();
}

bool remove_file(Folder folder, const std::string& name) {
    return unlinkat(fd_of(folder), name.c_str(), 0) == 0 || failed();
}

bool remove_folder(Folder folder, const std::string& name) {
    return unlinkat(fd_of(folder), name.c_str(), AT_REMOVEDIR) == 0 || failed();
}

bool file_exists(Folder folder, const std::string& name) {
    struct stat st;
    return fstatat(fd_of(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || failed();
}

bool file_mark(Folder folder, const std::string& name, FileMark* mark) {
    struct stat st;
    if (fstatat(fd_of(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return failed();
    mark->number = st.st_ino;
    mark->size = st.st_size;
    mark->modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    mark->changed = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

bool plain_file(File file) {
    struct stat st;
    return fstat(fd_of(file), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

bool lock_file(File file, bool wait) {
    // flock, not fcntl's locks: it belongs to the open file, which a supervisor keeps across its
    // fork, and no close of another descriptor of the same file lets it go.
    int status;
    while ((status = flock(fd_of(file), wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 &&
           errno == EINTR) {
    }
    return status == 0 || failed();
}

void unlock_file(File file) {
    flock(fd_of(file), LOCK_UN);
}

bool append_to_path(const std::string& path, std::string_view text) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateMode);
    if (fd < 0)
        return failed();
    const ssize_t n = write(fd, text.data(), text.size());
    if (n != static_cast<ssize_t>(text.size()))
        failed();
    close(fd);
    return n == static_cast<ssize_t>(text.size());
}

} // namespace os
