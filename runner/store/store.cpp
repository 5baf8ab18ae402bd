#include "store/store.h"

#include "os/os.h"
#include "store/lock_stats.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

const char* const kStates[] = {"starting", "running", "done", "failed", "killed", nullptr};

namespace {

constexpr int kStateCount = 5;
constexpr const char* kRecordEnding = ".json";
constexpr const char* kLogEnding = ".log";
constexpr const char* kFactsEnding = ".run";
constexpr const char* kTempFolder = "tmp";
constexpr const char* kLockFile = "runner.lock";

// The store's folders, opened once by open_store and used for everything after.
os::Folder home_folder = os::kNone;
os::Folder jobs_folder = os::kNone;
os::Folder temp_folder = os::kNone;
os::Folder state_folders[kStateCount] = {os::kNone, os::kNone, os::kNone, os::kNone, os::kNone};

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

os::Folder state_folder(const std::string& state) {
    const int index = state_index(state);
    return index < 0 ? os::kNone : state_folders[index];
}

std::string record_name(const std::string& id) {
    return id + kRecordEnding;
}

std::string log_name(const std::string& id) {
    return id + kLogEnding;
}

// The file beside a running job's record that tells who supervises it (write_supervisor_facts).
std::string facts_name(const std::string& id) {
    return "." + id + kFactsEnding;
}

// The supervisor's facts as their file holds them: "<pid> <pid_start> <started> <boot>\n".
std::string facts_text(const Record& job) {
    return std::to_string(job.pid) + " " + std::to_string(job.pid_start) + " " +
           std::to_string(job.started) + " " + job.boot + "\n";
}

// Fills in the supervisor's facts of a running record from its file, when the record has none
// and the file is whole; a torn one (a crash while it was written, a power loss) is none.
void add_supervisor_facts(Record* job) {
    std::string text;
    if (job->pid != 0 || os::read_file(state_folder("running"), facts_name(job->id), &text) != 1)
        return;
    Record facts;
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    for (int64_t* number : {&facts.pid, &facts.pid_start, &facts.started}) {
        const auto [next, error] = std::from_chars(at, end, *number);
        if (error != std::errc() || next == end || *next != ' ')
            return;
        at = next + 1;
    }
    const char* const line_end = std::find(at, end, '\n');
    if (line_end == at || line_end + 1 != end || facts.pid <= 1 ||
        std::find(at, line_end, ' ') != line_end)
        return;
    job->pid = facts.pid;
    job->pid_start = facts.pid_start;
    job->started = facts.started;
    job->boot.assign(at, line_end);
}

// A file's sync, its time noted for the lock's measurement (lock_stats.h).
bool timed_sync(os::File file) {
    const int64_t start = lock_stats_clock();
    const bool synced = os::sync_file(file);
    lock_stats_sync("file", start);
    return synced;
}

// A folder's sync, timed the same way.
bool timed_folder_sync(os::Folder folder) {
    const int64_t start = lock_stats_clock();
    const bool synced = os::sync_folder(folder);
    lock_stats_sync("folder", start);
    return synced;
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
void note_change(os::Folder folder) {
    ++generation;
    for (int i = 0; i < kStateCount; ++i) {
        if (state_folders[i] == folder)
            folder_changed_at[i] = generation;
    }
}

std::vector<os::Folder> unsynced_folders;

void note_unsynced_folder(os::Folder folder) {
    if (std::find(unsynced_folders.begin(), unsynced_folders.end(), folder) ==
        unsynced_folders.end())
        unsynced_folders.push_back(folder);
}

// Whether this process holds the store lock at the moment.
bool lock_held_here = false;

// The file of the home that the next write fills: see replace_file_at.
constexpr const char* kSpareFile = "spare";

// Opens the spare for writing: a regular file of ours alone, made anew when it is anything else.
os::File open_spare() {
    const os::File file = os::open_file(home_folder, kSpareFile, os::Open::kWrite);
    if (file != os::kNone && os::plain_file(file))
        return file;
    os::close_file(file);
    if (!os::remove_file(home_folder, kSpareFile) && os::last_failure() != os::Failure::kAbsent)
        os::remove_folder(home_folder, kSpareFile);
    return os::open_file(home_folder, kSpareFile, os::Open::kCreateNew);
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
bool replace_file_at(os::Folder folder, const std::string& name, const std::string& text) {
    note_change(folder);
    // The spare is shared by every runner process: only the lock's holder may fill it. Anyone
    // else writes a file of its own in tmp/ and renames it over the old one.
    const bool spare = lock_held_here;
    const os::Folder from = spare ? home_folder : temp_folder;
    const std::string file =
        spare ? kSpareFile : name + "." + std::to_string(os::own_pid()) + ".tmp";
    const os::File out =
        spare ? open_spare() : os::open_file(temp_folder, file, os::Open::kTruncate);
    if (out == os::kNone)
        return false;
    const bool written = os::write_all(out, text) &&
                         os::truncate_file(out, static_cast<int64_t>(text.size())) &&
                         timed_sync(out);
    os::close_file(out);
    const bool moved = written && ((spare && os::exchange_files(from, file, folder, name)) ||
                                   os::rename_file(from, file, folder, name));
    if (!moved && !spare)
        os::remove_file(temp_folder, file);
    return moved;
}

// Names a prepared record `name` in `folder`, when it holds exactly `text` and the name is free.
bool place_prepared(PreparedRecord* prepared, const std::string& text, os::Folder folder,
                    const std::string& name) {
    if (!prepared || prepared->file == os::kNone || prepared->text != text)
        return false;
    if (!os::name_unnamed(prepared->file, folder, name))
        return false;
    note_change(folder);
    discard_prepared(prepared); // named once: never again
    return true;
}

} // namespace

// Resolved as the client resolves it, so that both find the same store.
std::string runner_home() {
    const char* home = os::variable("VQ_RUNNER_HOME");
    if (home && *home)
        return home;
    const char* local = os::variable("LOCALAPPDATA");
    if (local)
        return std::string(local) + "\\velquint\\runner";
    // A store that moved with the current folder would lose every job: where the system names
    // the user's home, the store lives in it.
    const char* user_home = os::variable("HOME");
    if (user_home && *user_home)
        return std::string(user_home) + "/.velquint/runner";
    return ".\\velquint\\runner";
}

StoreStatus open_store(bool create, std::string* why) {
    const std::string home = runner_home();
    if (create && !os::make_folders(home)) {
        *why = "cannot create the job store: " + home + ": " + os::last_error_text();
        return StoreStatus::kRefused;
    }
    // The home may be reached through a link of the user's: it is the folder opened here that is
    // checked and used.
    home_folder = os::open_home(home, why);
    if (home_folder == os::kNone && os::last_failure() == os::Failure::kAbsent && !create) {
        why->clear();
        return StoreStatus::kAbsent;
    }
    if (home_folder == os::kNone)
        return StoreStatus::kRefused;
    why->clear();
    jobs_folder = os::open_folder(home_folder, "jobs", home + "/jobs", create, why);
    if (jobs_folder == os::kNone)
        return why->empty() ? StoreStatus::kAbsent : StoreStatus::kRefused;
    // Within a store that exists, what an older runner did not make yet is made now.
    for (int i = 0; i < kStateCount; ++i) {
        state_folders[i] =
            os::open_folder(jobs_folder, kStates[i], home + "/jobs/" + kStates[i], true, why);
        if (state_folders[i] == os::kNone)
            return StoreStatus::kRefused;
    }
    temp_folder = os::open_folder(home_folder, kTempFolder, home + "/" + kTempFolder, true, why);
    return temp_folder == os::kNone ? StoreStatus::kRefused : StoreStatus::kReady;
}

namespace {

// What a holding of the lock leaves in the lock file for the next one: "clean", the boot id and
// the stamps of the folders a crash can leave something in (tmp/, running/, starting/); then
// whether the queue's cache is exact ("queue exact": no queued record was rewritten in place
// since the cache was written, jobs.cpp); then the id of each job claimed and not yet moved to
// running, a line each; then each supervisor waiting for a job (supervisor.h), "idle PID START". A
// holder marks it "taken"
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
constexpr char kIdle[] = "idle ";
bool left_clean = false;
bool repaired = false;
bool queue_exact = false;
std::vector<std::string> claims;
std::vector<std::string> idle;

bool idle_line(const std::string& line) {
    return line.compare(0, sizeof kIdle - 1, kIdle) == 0;
}

// The stamps of the folders whose entries only the runner changes: any change of their entries
// changes them.
std::string folder_stamps() {
    std::string stamps;
    for (const os::Folder folder : {temp_folder, state_folders[0], state_folders[1]}) {
        const std::string stamp = os::folder_stamp(folder);
        if (stamp == "?")
            return stamp;
        stamps += " " + stamp;
    }
    return stamps;
}

std::string clean_line() {
    return kClean + os::boot_id() + folder_stamps();
}

// The whole lines of a lock file's state.
std::vector<std::string> state_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// Reads the lock file's state and marks it taken.
void take_lock_state(os::File file) {
    char text[kLockStateBytes];
    const int64_t size = os::read_at(file, 0, text, sizeof text);
    const std::string content(text, size > 0 ? static_cast<std::size_t>(size) : 0);
    const std::vector<std::string> lines = state_lines(content);
    left_clean = lines.size() >= 2 && content.size() < sizeof text && lines[0] == clean_line();
    claims.clear();
    idle.clear();
    queue_exact = left_clean && lines[1] == kQueueExact;
    for (std::size_t i = 2; left_clean && i < lines.size(); ++i) {
        if (idle_line(lines[i]))
            idle.push_back(lines[i].substr(sizeof kIdle - 1));
        else
            claims.push_back(lines[i]);
    }
    repaired = false;
    if (size < static_cast<int64_t>(kMarkLength) ||
        !os::write_at(file, 0, std::string_view(kTaken, kMarkLength)))
        left_clean = false; // cannot be marked: this holder trusts nothing, and repairs
}

// Writes the state for the next holder; a store that was not left clean stays so until a holder
// has repaired it. A state that cannot be written whole is left taken: the next holder repairs.
void leave_lock_state(os::File file) {
    if (!left_clean && !repaired)
        return;
    std::string text = clean_line() + "\n" + (queue_exact ? kQueueExact : kQueueStale) + "\n";
    for (const std::string& id : claims)
        text += id + "\n";
    for (const std::string& waiting : idle)
        text += kIdle + waiting + "\n";
    if (text.size() >= kLockStateBytes)
        return;
    if (!os::write_at(file, 0, text) ||
        !os::truncate_file(file, static_cast<int64_t>(text.size()))) {
        if (!os::write_at(file, 0, std::string_view(kTaken, kMarkLength))) {
        }
    }
}

} // namespace

std::string store_identity() {
    return os::folder_identity(home_folder);
}

std::vector<os::File> store_handles() {
    std::vector<os::File> fds = {home_folder, jobs_folder, temp_folder};
    fds.insert(fds.end(), state_folders, state_folders + kStateCount);
    return fds;
}

StoreLock::StoreLock() {
    asked_ = lock_stats_clock();
    lock_file_ = os::open_file(home_folder, kLockFile, os::Open::kReadWrite);
    if (lock_file_ == os::kNone)
        return;
    held_ = os::lock_file(lock_file_, true);
    taken_ = lock_stats_clock();
    taken_at = ++generation; // others may have changed the store since this process held it
    if (held_)
        take_lock_state(lock_file_);
    lock_held_here = held_;
}

void StoreLock::release() {
    if (lock_file_ != os::kNone) {
        if (held_) {
            lock_held_here = false;
            leave_lock_state(lock_file_);
            lock_stats_note(asked_, taken_);
            os::unlock_file(lock_file_);
        }
        os::close_file(lock_file_);
    }
    lock_file_ = os::kNone;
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

namespace {

// The lines of the lock file's state past its first two, read without the lock: a state being
// written may be torn, which only makes a guess worse. One marked taken is the last holder's
// under a holder's mark (`taken`: whether that mark may stand for one).
std::vector<std::string> lock_lines_seen(bool taken) {
    std::string text;
    if (os::read_file(home_folder, kLockFile, &text) != 1 ||
        (text.compare(0, kMarkLength, kClean) != 0 &&
         (!taken || text.compare(0, kMarkLength, kTaken) != 0)))
        return {};
    std::vector<std::string> lines = state_lines(text);
    lines.erase(lines.begin(), lines.begin() + std::min<std::size_t>(2, lines.size()));
    return lines;
}

} // namespace

int claims_seen() {
    // One left taken lists nothing for sure.
    const std::vector<std::string> lines = lock_lines_seen(false);
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [](const std::string& line) { return !idle_line(line); }));
}

const std::vector<std::string>& idle_supervisors() {
    return idle;
}

void set_idle_supervisors(const std::vector<std::string>& waiting) {
    idle = waiting;
}

bool idle_seen() {
    // A holder holds the lock now, most likely, while many want it: a supervisor it lists may
    // still wait, and is worth a holding more than a process forked for nothing.
    const std::vector<std::string> lines = lock_lines_seen(true);
    return std::any_of(lines.begin(), lines.end(), idle_line);
}

os::File listen_in_home(const std::string& name) {
    return os::listen_for_caller(home_folder, name);
}

os::File call_in_home(const std::string& name, int64_t* pid) {
    return os::call_listener(home_folder, name, pid);
}

void remove_from_home(const std::string& name) {
    os::remove_file(home_folder, name);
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
    return os::file_exists(state_folder(state), record_name(id));
}

Load load_record(const std::string& state, const std::string& id, Record* record) {
    std::string text;
    const int read = os::read_file(state_folder(state), record_name(id), &text);
    if (read <= 0)
        return read == 0 ? Load::kAbsent : Load::kError;
    if (!record_from_json(text, record))
        return Load::kDamaged;
    if (state == kStates[1])
        add_supervisor_facts(record);
    return Load::kOk;
}

bool read_record(const std::string& state, const std::string& id, Record* record) {
    return load_record(state, id, record) == Load::kOk;
}

void prepare_record(const Record& record, PreparedRecord* prepared) {
    std::string text = record_to_json(record) + "\n";
    if (prepared->file != os::kNone && prepared->text == text)
        return; // prepared so already
    discard_prepared(prepared);
    // Unnamed, so that tmp/'s entries, which tell a crash (folder_stamps), stay as they are.
    const os::File file = open_temp_file();
    if (file == os::kNone)
        return;
    if (!os::write_all(file, text) || !timed_sync(file)) {
        os::close_file(file);
        return;
    }
    prepared->text = std::move(text);
    prepared->file = file;
}

bool prepared_holds(const PreparedRecord& prepared, const Record& record) {
    return prepared.file != os::kNone && prepared.text == record_to_json(record) + "\n";
}

void discard_prepared(PreparedRecord* prepared) {
    os::close_file(prepared->file);
    prepared->file = os::kNone;
    prepared->text.clear();
}

bool create_record(const std::string& state, const Record& record, PreparedRecord* prepared) {
    const os::Folder folder = state_folder(state);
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
    if (!replace_file_at(state_folder(state), record_name(record.id),
                         record_to_json(record) + "\n"))
        return false;
    note_unsynced_folder(state_folder(state));
    return true;
}

bool move_job_as_is(const std::string& from, const std::string& to, const std::string& id) {
    // The log is linked into the new folder first, so that the record never stands without it;
    // the old log goes last. A move out of running takes the supervisor's facts with it.
    const os::Folder from_folder = state_folder(from);
    const os::Folder to_folder = state_folder(to);
    const std::string record_file = record_name(id);
    const std::string log_file = log_name(id);
    note_change(from_folder);
    note_change(to_folder);
    os::remove_file(to_folder, log_file); // a leftover of an earlier life of the same id
    const bool had_log = os::link_file(from_folder, log_file, to_folder, log_file);
    if (!os::rename_file(from_folder, record_file, to_folder, record_file)) {
        if (had_log)
            os::remove_file(to_folder, log_file);
        return false;
    }
    if (had_log)
        os::remove_file(from_folder, log_file);
    if (from == kStates[1])
        os::remove_file(from_folder, facts_name(id));
    // The sync of the new folder makes the rename durable where the file system journals it
    // whole (ext4, xfs); elsewhere a power loss may leave the record in both folders, which the
    // next runner tool resolves in favour of the later state.
    note_unsynced_folder(to_folder);
    return true;
}

bool move_job(const std::string& from, const std::string& to, const Record& record,
              PreparedRecord* prepared) {
    // The new content replaces the old where it is; then one rename moves the record across.
    const os::Folder from_folder = state_folder(from);
    note_change(from_folder);
    if (from == kStates[0])
        queue_exact = false; // its content changes where it is, whether the rename follows
    const std::string name = record_name(record.id);
    const std::string text = record_to_json(record) + "\n";
    // The prepared file is named beside the record first, and the old record keeps a second
    // name until the move is made: leftovers that settling clears if a crash stops here. So
    // the file system frees the old record's file once the job has moved, not on the way.
    const std::string prepared_name = "." + name + ".tmp";
    const std::string old_name = "." + name + ".old.tmp";
    bool replaced = place_prepared(prepared, text, from_folder, prepared_name);
    const bool kept_old = replaced && os::link_file(from_folder, name, from_folder, old_name);
    if (replaced && !os::rename_file(from_folder, prepared_name, from_folder, name)) {
        os::remove_file(from_folder, prepared_name);
        replaced = false;
    }
    const bool moved = (replaced || replace_file_at(from_folder, name, text)) &&
                       move_job_as_is(from, to, record.id);
    if (kept_old)
        os::remove_file(from_folder, old_name);
    return moved;
}

bool write_supervisor_facts(const Record& job) {
    const os::Folder folder = state_folder(kStates[1]);
    note_change(folder);
    const os::File file = os::open_file(folder, facts_name(job.id), os::Open::kTruncate);
    if (file == os::kNone)
        return false;
    const bool written = os::write_all(file, facts_text(job));
    os::close_file(file);
    return written;
}

bool remove_job(const std::string& state, const std::string& id) {
    const os::Folder folder = state_folder(state);
    note_change(folder);
    os::remove_file(folder, log_name(id));
    return os::remove_file(folder, record_name(id));
}

void remove_record(const std::string& state, const std::string& id) {
    note_change(state_folder(state));
    os::remove_file(state_folder(state), record_name(id));
    if (state == kStates[1])
        os::remove_file(state_folder(state), facts_name(id));
}

os::File open_log(const std::string& state, const std::string& id, os::Open how) {
    if (how != os::Open::kRead && how != os::Open::kAppendOld)
        note_change(state_folder(state)); // it may be made
    return os::open_file(state_folder(state), log_name(id), how);
}

void append_log(const std::string& state, const std::string& id, const std::string& line) {
    const os::File file = open_log(state, id, os::Open::kAppend);
    if (file == os::kNone)
        return;
    if (!os::write_all(file, line + "\n")) {
        // Nothing more to do: the log is the only place such a note could go.
    }
    os::close_file(file);
}

int64_t folder_generation(const std::string& state) {
    const int index = state_index(state);
    return index < 0 ? generation : std::max(taken_at, folder_changed_at[index]);
}

int64_t lock_generation() {
    return taken_at;
}

std::vector<std::string> state_names(const std::string& state) {
    return os::folder_names(state_folder(state));
}

bool record_mark(const std::string& state, const std::string& id, FileMark* mark) {
    return os::file_mark(state_folder(state), record_name(id), mark);
}

bool write_home_scratch(const std::string& name, const std::string& text) {
    // In place, never renamed over: a rename over a file makes the file system write the new
    // one's data at once (ext4), which a cache need not wait for.
    ++generation;
    const os::File file = os::open_file(home_folder, name, os::Open::kWrite);
    if (file == os::kNone)
        return false;
    const bool written =
        os::write_at(file, 0, text) && os::truncate_file(file, static_cast<int64_t>(text.size()));
    os::close_file(file);
    return written;
}

// The ids of the records among `names`, in their order.
std::vector<std::string> record_ids(const std::vector<std::string>& names) {
    std::vector<std::string> ids;
    const std::string ending = kRecordEnding;
    for (const std::string& name : names) {
        if (name[0] != '.' && ends_with(name, ending))
            ids.push_back(name.substr(0, name.size() - ending.size()));
    }
    return ids;
}

std::vector<std::string> list_state_by_inode(const std::string& state) {
    return record_ids(os::folder_names_by_number(state_folder(state)));
}

std::vector<std::string> list_state(const std::string& state) {
    return record_ids(os::folder_names(state_folder(state)));
}

void for_each_record(const std::string& state, const std::function<void(const char* id)>& each) {
    const std::size_t ending = std::strlen(kRecordEnding);
    std::string id; // one buffer for every name: the walk holds none of them
    os::for_each_name(state_folder(state), [&](const char* name) {
        const std::size_t length = std::strlen(name);
        if (name[0] == '.' || length <= ending ||
            std::strcmp(name + length - ending, kRecordEnding) != 0)
            return;
        id.assign(name, length - ending);
        each(id.c_str());
    });
}

os::File open_temp_file() {
    return os::open_unnamed(temp_folder);
}

void remove_leftover(const std::string& state, const std::string& name) {
    note_change(state_folder(state));
    const std::string log = kLogEnding;
    if (name[0] != '.' && ends_with(name, log)) {
        const std::string id = name.substr(0, name.size() - log.size());
        const std::string home_state = find_state(id);
        // Fails, rightly, when the record has its log beside it already.
        if (!home_state.empty() &&
            os::link_file(state_folder(state), name, state_folder(home_state), name))
            sync_state(home_state);
    }
    os::remove_file(state_folder(state), name);
}

void clear_temp() {
    note_change(temp_folder);
    for (const std::string& name : os::folder_names(temp_folder))
        os::remove_file(temp_folder, name);
}

void sync_state(const std::string& state) {
    note_unsynced_folder(state_folder(state));
}

bool sync_changes() {
    bool synced = true;
    for (const os::Folder folder : unsynced_folders) {
        if (!timed_folder_sync(folder))
            synced = false; // os::last_error_text() tells of the last that failed
    }
    unsynced_folders.clear();
    return synced;
}

void forget_changes() {
    unsynced_folders.clear();
}

bool read_home_file(const std::string& name, std::string* text) {
    return os::read_file(home_folder, name, text) == 1;
}

bool write_home_file(const std::string& name, const std::string& text) {
    if (!replace_file_at(home_folder, name, text))
        return false;
    os::sync_folder(home_folder);
    return true;
}

bool remove_home_file(const std::string& name) {
    if (!os::remove_file(home_folder, name))
        return os::last_failure() == os::Failure::kAbsent;
    os::sync_folder(home_folder);
    return true;
}

bool home_file_exists(const std::string& name) {
    return os::file_exists(home_folder, name);
}

std::string home_file_path(const std::string& name) {
    return runner_home() + "/" + name;
}

os::Folder open_home_folder(const std::string& name, bool create, std::string* why) {
    why->clear();
    return os::open_folder(home_folder, name, runner_home() + "/" + name, create, why);
}

std::vector<std::string> folder_files(os::Folder folder, const std::string& ending) {
    std::vector<std::string> names;
    for (const std::string& name : os::folder_names(folder)) {
        if (name[0] != '.' && ends_with(name, ending))
            names.push_back(name);
    }
    return names;
}

bool read_folder_file(os::Folder folder, const std::string& name, std::string* text) {
    return os::read_file(folder, name, text) == 1;
}

bool write_folder_file(os::Folder folder, const std::string& name, const std::string& text) {
    if (!replace_file_at(folder, name, text))
        return false;
    os::sync_folder(folder);
    return true;
}

bool remove_folder_file(os::Folder folder, const std::string& name) {
    if (!os::remove_file(folder, name))
        return false;
    os::sync_folder(folder);
    return true;
}
