#include "store/store.h"

#include "os/os.h"
#include "store/lock_stats.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const kStates[] = {"starting", "running", "done", "failed", "killed", nullptr};

namespace {

constexpr int kStateCount = 5;
constexpr const char* kRecordEnding = ".json";
constexpr const char* kLogEnding = ".log";
constexpr const char* kTempFolder = "tmp";
constexpr const char* kLockFile = "runner.lock";

// The store's folders, opened once by open_store and used for everything after.
int home_fd = -1;
int jobs_fd = -1;
int temp_fd = -1;
int state_fds[kStateCount] = {-1, -1, -1, -1, -1};

bool ends_with(const std::string& text, const std::string& ending) {
    return text.size() > ending.size() &&
           text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

int state_index(const std::string& state) {
    for (int i = 0; i < kStateCount; ++i) {
        if (state == kStates[i])
            return i;
    }
    return -1;
}

int state_fd(const std::string& state) {
    const int index = state_index(state);
    return index < 0 ? -1 : state_fds[index];
}

std::string record_name(const std::string& id) {
    return id + kRecordEnding;
}

std::string log_name(const std::string& id) {
    return id + kLogEnding;
}

// Every file of the store is opened without following a link: nobody else can write in the
// store's folders, and a link that is there anyway is not written through.
// 1 when read whole, 0 when absent, -1 on any other failure.
int read_file_at(int folder, const std::string& name, std::string* text) {
    const int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    text->clear();
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            text->append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return n == 0 ? 1 : -1;
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// fsync, its time noted for the lock's measurement (lock_stats.h).
int timed_sync(int fd, const char* what) {
    const int64_t start = lock_stats_clock();
    const int status = fsync(fd);
    lock_stats_sync(what, start);
    return status;
}

// What a holding of the store lock changed and has yet to make durable: the folders whose
// entries it changed (each file's content is synced before it is named). Synced together once
// the lock is let go (sync_changes), so that no other runner process waits for these syncs, and
// a folder changed twice in one holding is synced once.
// Counts the changes to the store this process made, and its takings of the lock: what was read
// at one count still holds while it stays. Each state folder's last change, and the last taking,
// are noted too, so that what was read of one folder holds while others change.
int64_t generation = 0;
int64_t taken_at = 0;
int64_t folder_changed_at[kStateCount] = {};

// Notes a change of the entries of `folder`, if it is a state folder.
void note_change(int folder) {
    ++generation;
    for (int i = 0; i < kStateCount; ++i) {
        if (state_fds[i] == folder)
            folder_changed_at[i] = generation;
    }
}

std::vector<int> unsynced_folders;

void note_unsynced_folder(int folder) {
    if (std::find(unsynced_folders.begin(), unsynced_folders.end(), folder) ==
        unsynced_folders.end())
        unsynced_folders.push_back(folder);
}

// Whether this process holds the store lock at the moment.
bool lock_held_here = false;

// The file of the home that the next write fills: see replace_file_at.
constexpr const char* kSpareFile = "spare";

// Opens the spare for writing: a regular file of ours alone, made anew when it is anything else.
int open_spare() {
    int fd = openat(home_fd, kSpareFile, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
        return fd;
    if (fd >= 0)
        close(fd);
    if (unlinkat(home_fd, kSpareFile, 0) != 0 && errno != ENOENT)
        unlinkat(home_fd, kSpareFile, AT_REMOVEDIR);
    return openat(home_fd, kSpareFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Writes `text` whole and durably as `name` in `folder`, so that neither a crash nor a power
// loss ever exposes a half-written or empty file: the text goes into the home's spare file and is
// synced, and only then does the spare change places with the old file in one rename, the old
// file becoming the next spare. So a rewrite makes and removes no file, which a file system may
// pay for dearly (ext4 without a journal looks past every file removed in the last half minute
// to make one). The sync comes first because nothing else orders the data before the name: ext4
// flushes a new file's data when it is renamed over another, but not on an exchange, and any
// other process's fsync commits the exchange. Where there is no old file, or the file system
// cannot exchange, the spare is renamed in, and the next write makes a new one. Leaves the
// folder's sync to the caller.
bool replace_file_at(int folder, const std::string& name, const std::string& text) {
    note_change(folder);
    // The spare is shared by every runner process: only the lock's holder may fill it. Anyone
    // else writes a file of its own in tmp/ and renames it over the old one.
    const bool spare = lock_held_here;
    const std::string own = name + "." + std::to_string(getpid()) + ".tmp";
    const int from = spare ? home_fd : temp_fd;
    const char* const file = spare ? kSpareFile : own.c_str();
    const int fd =
        spare ? open_spare()
              : openat(temp_fd, file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = write_all(fd, text) &&
                         ftruncate(fd, static_cast<off_t>(text.size())) == 0 &&
                         timed_sync(fd, "file") == 0;
    close(fd);
    const bool moved =
        written && ((spare && renameat2(from, file, folder, name.c_str(), RENAME_EXCHANGE) == 0) ||
                    renameat(from, file, folder, name.c_str()) == 0);
    if (!moved && !spare)
        unlinkat(temp_fd, file, 0);
    return moved;
}

// Names a prepared record `name` in `folder`, when it holds exactly `text` and the name is free.
bool place_prepared(PreparedRecord* prepared, const std::string& text, int folder,
                    const std::string& name) {
    if (!prepared || prepared->fd < 0 || prepared->text != text)
        return false;
    // An unnamed file is linked through its /proc entry: linking it by its handle alone
    // (AT_EMPTY_PATH) needs a privilege.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", prepared->fd);
    if (linkat(AT_FDCWD, path, folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return false;
    note_change(folder);
    discard_prepared(prepared); // named once: never again
    return true;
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
void sync_folder(const std::string& path) {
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
        sync_folder(slash == std::string::npos ? "." : path.substr(0, slash));
        return true;
    }
    return errno == EEXIST;
}

// Makes the home and every missing folder above it, private to the user.
bool make_home(const std::string& home) {
    for (std::size_t slash = home.find('/', 1); slash != std::string::npos;
         slash = home.find('/', slash + 1)) {
        if (!make_folder(home.substr(0, slash)))
            return false;
    }
    return make_folder(home);
}

// Opens `name` in `parent` as a folder of the store, making it first with `create`; -1 with
// `why` set (or errno ENOENT and `why` empty when it is absent and not to be made).
int open_folder(int parent, const std::string& name, const std::string& path, bool create,
                std::string* why) {
    // Nothing inside the home may be a link. Made only when it is missing: a folder is there
    // nearly always.
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(parent, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) {
        if (mkdirat(parent, name.c_str(), 0700) == 0) {
            fsync(parent); // so that the new folder lasts a power loss
        } else if (errno != EEXIST) {
            *why = "cannot create the job store: " + path + ": " + std::strerror(errno);
            return -1;
        }
        fd = openat(parent, name.c_str(), flags);
    }
    if (fd < 0) {
        const int error = errno;
        if (error != ENOENT || create)
            *why = "refusing to use the job store: " + path + ": " +
                   (error == ENOTDIR || error == ELOOP ? "not a folder" : std::strerror(error));
        errno = error;
        return -1;
    }
    const std::string problem = folder_problem(fd, path);
    if (!problem.empty()) {
        close(fd);
        *why = "refusing to use the job store: " + problem;
        return -1;
    }
    return fd;
}

} // namespace

// Resolved as the client resolves it, so that both find the same store.
std::string runner_home() {
    const char* home = std::getenv("VQ_RUNNER_HOME");
    if (home && *home)
        return home;
    const char* local = std::getenv("LOCALAPPDATA");
    if (local)
        return std::string(local) + "\\velquint\\runner";
    // A store that moved with the current folder would lose every job: where the system names
    // the user's home, the store lives in it.
    const char* user_home = std::getenv("HOME");
    if (user_home && *user_home)
        return std::string(user_home) + "/.velquint/runner";
    return ".\\velquint\\runner";
}

StoreStatus open_store(bool create, std::string* why) {
    const std::string home = runner_home();
    if (create && !make_home(home)) {
        *why = "cannot create the job store: " + home + ": " + std::strerror(errno);
        return StoreStatus::kRefused;
    }
    // The home may be reached through a link of the user's: it is the folder opened here that is
    // checked and used.
    home_fd = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home_fd < 0) {
        if (errno == ENOENT && !create)
            return StoreStatus::kAbsent;
        *why = "refusing to use the job store: " + home + ": " + std::strerror(errno);
        return StoreStatus::kRefused;
    }
    std::string problem = folder_problem(home_fd, home);
    if (!problem.empty()) {
        *why = "refusing to use the job store: " + problem;
        return StoreStatus::kRefused;
    }
    why->clear();
    jobs_fd = open_folder(home_fd, "jobs", home + "/jobs", create, why);
    if (jobs_fd < 0)
        return why->empty() ? StoreStatus::kAbsent : StoreStatus::kRefused;
    // Within a store that exists, what an older runner did not make yet is made now.
    for (int i = 0; i < kStateCount; ++i) {
        state_fds[i] = open_folder(jobs_fd, kStates[i], home + "/jobs/" + kStates[i], true, why);
        if (state_fds[i] < 0)
            return StoreStatus::kRefused;
    }
    temp_fd = open_folder(home_fd, kTempFolder, home + "/" + kTempFolder, true, why);
    return temp_fd < 0 ? StoreStatus::kRefused : StoreStatus::kReady;
}

namespace {

// What a holding of the lock leaves in the lock file for the next one: "clean", the boot id and
// the stamps of the folders a crash can leave something in (tmp/, running/, starting/); then
// whether the queue's cache is exact ("queue exact": no queued record was rewritten in place
// since the cache was written, jobs.cpp); then the id of each job claimed and not yet moved to
// running, a line each. A holder marks it "taken"
// first, so that one that dies holding the lock leaves it so. The next holder then finds the
// store possibly half-changed, as after the system restarted (another boot id) or after someone
// else put files in those folders (other stamps), and settling repairs all of it. Never synced:
// after a power loss the boot id differs anyway.
constexpr char kClean[] = "clean ";
constexpr char kTaken[] = "taken ";
constexpr std::size_t kMarkLength = sizeof kClean - 1;
constexpr std::size_t kLockStateBytes = 4096;
constexpr char kQueueExact[] = "queue exact";
constexpr char kQueueStale[] = "queue stale";
bool left_clean = false;
bool repaired = false;
bool queue_exact = false;
std::vector<std::string> claims;

// The inode and times of the folders whose entries only the runner changes: any change of their
// entries changes them.
std::string folder_stamps() {
    std::string stamps;
    for (const int fd : {temp_fd, state_fds[0], state_fds[1]}) {
        struct stat st;
        if (fstat(fd, &st) != 0)
            return "?";
        char stamp[96];
        std::snprintf(stamp, sizeof stamp, " %llu:%lld.%09ld:%lld.%09ld",
                      static_cast<unsigned long long>(st.st_ino),
                      static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                      static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
        stamps += stamp;
    }
    return stamps;
}

std::string clean_line() {
    return kClean + os::boot_id() + folder_stamps();
}

// Reads the lock file's state and marks it taken.
void take_lock_state(int fd) {
    char text[kLockStateBytes];
    const ssize_t size = pread(fd, text, sizeof text, 0);
    const std::string content(text, size > 0 ? static_cast<std::size_t>(size) : 0);
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = content.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(content.substr(at, end - at));
    left_clean = lines.size() >= 2 && content.size() < sizeof text && lines[0] == clean_line();
    claims.clear();
    queue_exact = left_clean && lines[1] == kQueueExact;
    if (left_clean)
        claims.assign(lines.begin() + 2, lines.end());
    repaired = false;
    if (size < static_cast<ssize_t>(kMarkLength) ||
        pwrite(fd, kTaken, kMarkLength, 0) != static_cast<ssize_t>(kMarkLength))
        left_clean = false; // cannot be marked: this holder trusts nothing, and repairs
}

// Writes the state for the next holder; a store that was not left clean stays so until a holder
// has repaired it. A state that cannot be written whole is left taken: the next holder repairs.
void leave_lock_state(int fd) {
    if (!left_clean && !repaired)
        return;
    std::string text = clean_line() + "\n" + (queue_exact ? kQueueExact : kQueueStale) + "\n";
    for (const std::string& id : claims)
        text += id + "\n";
    if (text.size() >= kLockStateBytes)
        return;
    if (pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
        if (pwrite(fd, kTaken, kMarkLength, 0) != static_cast<ssize_t>(kMarkLength)) {
        }
    }
}

} // namespace

std::string store_identity() {
    struct stat st;
    if (fstat(home_fd, &st) != 0)
        return "?";
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::vector<int> store_handles() {
    std::vector<int> fds = {home_fd, jobs_fd, temp_fd};
    fds.insert(fds.end(), state_fds, state_fds + kStateCount);
    return fds;
}

StoreLock::StoreLock() {
    asked_ = lock_stats_clock();
    fd_ = openat(home_fd, kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0)
        return;
    int status;
    while ((status = flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    held_ = status == 0;
    taken_ = lock_stats_clock();
    taken_at = ++generation; // others may have changed the store since this process held it
    if (held_)
        take_lock_state(fd_);
    lock_held_here = held_;
}

void StoreLock::release() {
    if (fd_ >= 0) {
        if (held_) {
            lock_held_here = false;
            leave_lock_state(fd_);
            lock_stats_note(asked_, taken_);
            flock(fd_, LOCK_UN);
        }
        close(fd_);
    }
    fd_ = -1;
    held_ = false;
}

bool store_left_clean() {
    return left_clean;
}

const std::vector<std::string>& claimed_jobs() {
    return claims;
}

bool queue_cache_exact() {
    return queue_exact;
}

void set_queue_cache_exact(bool exact) {
    queue_exact = exact;
}

void store_repaired() {
    repaired = true;
}

void set_claimed_jobs(const std::vector<std::string>& ids) {
    claims = ids;
}

StoreLock::~StoreLock() {
    release();
    // Before the holder goes on to answer, start an agent or launch a supervisor.
    sync_changes();
}

std::string find_state(const std::string& id) {
    if (id.empty() || id.find_first_of("/\\") != std::string::npos)
        return {};
    for (const char* const* state = kStates; *state; ++state) {
        if (has_record(*state, id))
            return *state;
    }
    return {};
}

bool has_record(const std::string& state, const std::string& id) {
    struct stat st;
    return fstatat(state_fd(state), record_name(id).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Load load_record(const std::string& state, const std::string& id, Record* record) {
    std::string text;
    const int read = read_file_at(state_fd(state), record_name(id), &text);
    if (read <= 0)
        return read == 0 ? Load::kAbsent : Load::kError;
    return record_from_json(text, record) ? Load::kOk : Load::kDamaged;
}

bool read_record(const std::string& state, const std::string& id, Record* record) {
    return load_record(state, id, record) == Load::kOk;
}

void prepare_record(const Record& record, PreparedRecord* prepared) {
    discard_prepared(prepared);
    // Unnamed, so that tmp/'s entries, which tell a crash (folder_stamps), stay as they are.
    const int fd = open_temp_file();
    if (fd < 0)
        return;
    std::string text = record_to_json(record) + "\n";
    if (!write_all(fd, text) || timed_sync(fd, "file") != 0) {
        close(fd);
        return;
    }
    prepared->text = std::move(text);
    prepared->fd = fd;
}

void discard_prepared(PreparedRecord* prepared) {
    if (prepared->fd >= 0)
        close(prepared->fd);
    prepared->fd = -1;
    prepared->text.clear();
}

bool create_record(const std::string& state, const Record& record, PreparedRecord* prepared) {
    const int folder = state_fd(state);
    const std::string name = record_name(record.id);
    const std::string text = record_to_json(record) + "\n";
    if (!place_prepared(prepared, text, folder, name) && !replace_file_at(folder, name, text))
        return false;
    note_unsynced_folder(folder);
    return true;
}

bool write_record(const std::string& state, const Record& record) {
    if (state == kStates[0])
        queue_exact = false; // a queued record rewritten in place: its cache entry is old
    if (!replace_file_at(state_fd(state), record_name(record.id), record_to_json(record) + "\n"))
        return false;
    note_unsynced_folder(state_fd(state));
    return true;
}

bool move_job(const std::string& from, const std::string& to, const Record& record,
              PreparedRecord* prepared) {
    const int from_fd = state_fd(from);
    const int to_fd = state_fd(to);
    const std::string record_file = record_name(record.id);
    const std::string log_file = log_name(record.id);
    const std::string text = record_to_json(record) + "\n";
    note_change(from_fd);
    note_change(to_fd);
    unlinkat(to_fd, log_file.c_str(), 0); // a leftover of an earlier life of the same id
    const bool had_log = linkat(from_fd, log_file.c_str(), to_fd, log_file.c_str(), 0) == 0;
    // The new content replaces the old where it is, by a rename of the prepared file (named
    // first beside it, a leftover that settling clears if a crash stops here) or through the
    // spare; then one rename moves the record across.
    const std::string prepared_name = "." + record_file + ".tmp";
    bool replaced = place_prepared(prepared, text, from_fd, prepared_name);
    if (replaced && renameat(from_fd, prepared_name.c_str(), from_fd, record_file.c_str()) != 0) {
        unlinkat(from_fd, prepared_name.c_str(), 0);
        replaced = false;
    }
    if (from == kStates[0])
        queue_exact = false; // its content changes where it is, whether the rename follows
    const bool moved = (replaced || replace_file_at(from_fd, record_file, text)) &&
                       renameat(from_fd, record_file.c_str(), to_fd, record_file.c_str()) == 0;
    if (!moved) {
        if (had_log)
            unlinkat(to_fd, log_file.c_str(), 0);
        return false;
    }
    if (had_log)
        unlinkat(from_fd, log_file.c_str(), 0);
    // The sync of the new folder makes the rename durable where the file system journals it
    // whole (ext4, xfs); elsewhere a power loss may leave the record in both folders, which the
    // next runner tool resolves in favour of the later state.
    note_unsynced_folder(to_fd);
    return true;
}

bool remove_job(const std::string& state, const std::string& id) {
    const int fd = state_fd(state);
    note_change(fd);
    unlinkat(fd, log_name(id).c_str(), 0);
    return unlinkat(fd, record_name(id).c_str(), 0) == 0;
}

void remove_record(const std::string& state, const std::string& id) {
    note_change(state_fd(state));
    unlinkat(state_fd(state), record_name(id).c_str(), 0);
}

int open_log(const std::string& state, const std::string& id, int flags) {
    if (flags & O_CREAT)
        note_change(state_fd(state));
    return openat(state_fd(state), log_name(id).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void append_log(const std::string& state, const std::string& id, const std::string& line) {
    const int fd = open_log(state, id, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0)
        return;
    if (!write_all(fd, line + "\n")) {
        // Nothing more to do: the log is the only place such a note could go.
    }
    close(fd);
}

namespace {

std::vector<std::string> folder_names(int folder) {
    std::vector<std::string> names;
    // A handle of its own, since the listing closes it.
    const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0)
            close(fd);
        return names;
    }
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

} // namespace

int64_t folder_generation(const std::string& state) {
    const int index = state_index(state);
    return index < 0 ? generation : std::max(taken_at, folder_changed_at[index]);
}

int64_t lock_generation() {
    return taken_at;
}

std::vector<std::string> state_names(const std::string& state) {
    return folder_names(state_fd(state));
}

bool record_mark(const std::string& state, const std::string& id, FileMark* mark) {
    struct stat st;
    if (fstatat(state_fd(state), record_name(id).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    mark->inode = st.st_ino;
    mark->size = st.st_size;
    mark->modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    mark->changed = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

bool write_home_scratch(const std::string& name, const std::string& text) {
    // In place, never renamed over: a rename over a file makes the file system write the new
    // one's data at once (ext4), which a cache need not wait for.
    ++generation;
    const int fd = openat(home_fd, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written =
        pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
        ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    close(fd);
    return written;
}

std::vector<std::string> list_state_by_inode(const std::string& state) {
    std::vector<std::pair<ino_t, std::string>> found;
    const int fd = openat(state_fd(state), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0)
            close(fd);
        return {};
    }
    const std::string ending = kRecordEnding;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name[0] != '.' && ends_with(name, ending))
            found.emplace_back(entry->d_ino, name.substr(0, name.size() - ending.size()));
    }
    closedir(dir);
    std::sort(found.begin(), found.end());
    std::vector<std::string> ids;
    ids.reserve(found.size());
    for (auto& item : found)
        ids.push_back(std::move(item.second));
    return ids;
}

std::vector<std::string> list_state(const std::string& state) {
    std::vector<std::string> ids;
    const std::string ending = kRecordEnding;
    for (const std::string& name : folder_names(state_fd(state))) {
        if (name[0] != '.' && ends_with(name, ending))
            ids.push_back(name.substr(0, name.size() - ending.size()));
    }
    return ids;
}

void for_each_record(const std::string& state, const std::function<void(const char* id)>& each) {
    // A handle of its own, since the walk closes it.
    const int fd = openat(state_fd(state), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0)
            close(fd);
        return;
    }
    const std::size_t ending = std::strlen(kRecordEnding);
    char id[NAME_MAX + 1];
    while (dirent* entry = readdir(dir)) {
        const std::size_t length = std::strlen(entry->d_name);
        if (entry->d_name[0] == '.' || length <= ending ||
            std::strcmp(entry->d_name + length - ending, kRecordEnding) != 0)
            continue;
        std::memcpy(id, entry->d_name, length - ending);
        id[length - ending] = '\0';
        each(id);
    }
    closedir(dir);
}

int open_temp_file() {
    return openat(temp_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

void remove_leftover(const std::string& state, const std::string& name) {
    note_change(state_fd(state));
    const std::string log = kLogEnding;
    if (name[0] != '.' && ends_with(name, log)) {
        const std::string id = name.substr(0, name.size() - log.size());
        const std::string home_state = find_state(id);
        // Fails, rightly, when the record has its log beside it already.
        if (!home_state.empty() &&
            linkat(state_fd(state), name.c_str(), state_fd(home_state), name.c_str(), 0) == 0)
            sync_state(home_state);
    }
    unlinkat(state_fd(state), name.c_str(), 0);
}

void clear_temp() {
    ++generation;
    for (const std::string& name : folder_names(temp_fd))
        unlinkat(temp_fd, name.c_str(), 0);
}

void sync_state(const std::string& state) {
    note_unsynced_folder(state_fd(state));
}

bool sync_changes() {
    int error = 0;
    for (const int folder : unsynced_folders) {
        if (timed_sync(folder, "folder") != 0)
            error = errno;
    }
    unsynced_folders.clear();
    errno = error;
    return error == 0;
}

void forget_changes() {
    unsynced_folders.clear();
}

bool read_home_file(const std::string& name, std::string* text) {
    return read_file_at(home_fd, name, text) == 1;
}

bool write_home_file(const std::string& name, const std::string& text) {
    if (!replace_file_at(home_fd, name, text))
        return false;
    fsync(home_fd);
    return true;
}

bool remove_home_file(const std::string& name) {
    if (unlinkat(home_fd, name.c_str(), 0) != 0)
        return errno == ENOENT;
    fsync(home_fd);
    return true;
}

bool home_file_exists(const std::string& name) {
    struct stat st;
    return fstatat(home_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string home_file_path(const std::string& name) {
    return runner_home() + "/" + name;
}

int open_home_folder(const std::string& name, bool create, std::string* why) {
    why->clear();
    return open_folder(home_fd, name, runner_home() + "/" + name, create, why);
}

std::vector<std::string> folder_files(int folder, const std::string& ending) {
    std::vector<std::string> names;
    for (const std::string& name : folder_names(folder)) {
        if (name[0] != '.' && ends_with(name, ending))
            names.push_back(name);
    }
    return names;
}

bool read_folder_file(int folder, const std::string& name, std::string* text) {
    return read_file_at(folder, name, text) == 1;
}

bool write_folder_file(int folder, const std::string& name, const std::string& text) {
    if (!replace_file_at(folder, name, text))
        return false;
    fsync(folder);
    return true;
}

bool remove_folder_file(int folder, const std::string& name) {
    if (unlinkat(folder, name.c_str(), 0) != 0)
        return false;
    fsync(folder);
    return true;
}

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t now_nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
