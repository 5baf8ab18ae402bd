// The job store as the runner keeps it: <home>/jobs/<state>/<id>.json beside <id>.log. A job
// changes state by moving its record into the next state's folder, so that a reader finds it in
// the state it is in; its log is linked there first, so that the record never stands without its
// log. Every change is made under the store lock, so that a crash leaves each job in one state.
//
// Durability keeps the order every durable store keeps: a file's new content is written and made
// durable (fsync) before any name points at it, whether by a rename of a new file, a link of an
// unnamed one, or an exchange with the home's spare file. So a power cut leaves every record under
// a state folder whole, old or new, and never a name over data that did not reach the disk. Only
// the folders' entries are synced after the lock is let go, before the holder goes on (answers,
// starts an agent or launches a supervisor): what a power loss can take then is a name change
// that nobody has acted on yet. Content known before the lock (a submit's record, a job's end) is
// written and synced before the lock is taken (prepare_record), so that under the lock only its
// name is made; a job's start rewrites nothing (write_supervisor_facts).
//
// What this relies on beyond fsync: that a rename between two folders is whole after a power
// loss, and that changes of names persist in the order they were made, as a journal keeps them
// (ext4, xfs, btrfs). Where they do not, a power loss can leave a record in two folders, which
// settling resolves in favour of the later state.
//
// The home is opened and checked once; every later access goes through the handles of the
// folders that were checked (os.h), never through a path resolved again, so that the store
// checked is the store used whatever happens to the path meanwhile.
//
// A crash can leave something behind only where a change is under way: the records and logs of
// queued and running jobs, which every move starts from, and files in <home>/tmp (half-written
// ones of older runners). Settling therefore never has to look at the folders of finished jobs.
#pragma once

#include "os/os.h"
#include "store/record.h"

#include <functional>
#include <string>
#include <vector>

extern const char* const kStates[]; // "starting" .. "killed", null-ended

// VQ_RUNNER_HOME; else "<LOCALAPPDATA>\velquint\runner"; else, on a system with HOME, the
// private folder $HOME/.velquint/runner; else ".\velquint\runner", as the client finds it.
std::string runner_home();

// Whether the store may be used. The store holds what runs as the user and the secrets it runs
// with, so the home, jobs/, each state folder and tmp/ must be the user's own folders that
// nobody else may write, as ssh and tmux demand of theirs; anything else may have been planted.
enum class StoreStatus { kReady, kAbsent, kRefused };
// Opens and checks the store; with `create`, makes what is missing first. `why` says what is
// wrong when it is refused.
StoreStatus open_store(bool create, std::string* why);

// The open store's home as "<device>:<inode>": which store this is on this machine, whatever
// path reached it.
std::string store_identity();

// The open handles of the store, which a supervisor keeps across its fork.
std::vector<os::File> store_handles();

// The store-wide lock that every change is made under.
class StoreLock {
  public:
    StoreLock();
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    // Lets the lock go without syncing what was changed (the holder syncs it, sync_changes).
    void release();
    // False when the lock could not be taken (out of file handles, say): nothing may be changed.
    bool held() const {
        return held_;
    }

  private:
    os::File lock_file_ = os::kNone;
    bool held_ = false;
    int64_t asked_; // for the lock's measurement (lock_stats.h)
    int64_t taken_;
};

// Whether the last holding of the store lock ended cleanly on this boot. Else a runner process
// died holding it, or the system restarted, and the store may be half-changed: settling then
// repairs all of it. Valid while the lock is held.
bool store_left_clean();
// Said by the holder that has repaired it: the store is left clean again.
void store_repaired();

// Whether the queue's cache (jobs.cpp) is exact: written by a holding of this clean store, with
// no queued record rewritten in place since (write_record of a queued job says it is not).
// Valid while the lock is held.
bool queue_cache_exact();
void set_queue_cache_exact(bool exact);

// The jobs claimed for a supervisor and not yet moved to running, as the holdings keep them in
// the lock file (empty when the last holding did not end cleanly). Valid while the lock is held.
const std::vector<std::string>& claimed_jobs();
void set_claimed_jobs(const std::vector<std::string>& ids);
// How many jobs the last holding left claimed, read without the lock: for a guess alone.
int claims_seen();

// The supervisors that wait for a job, idle (supervisor.h), as the holdings keep them in the lock
// file, each "PID START"; valid while the lock is held. idle_seen: whether the last holding left
// any, read without the lock, for a guess alone.
const std::vector<std::string>& idle_supervisors();
void set_idle_supervisors(const std::vector<std::string>& waiting);
bool idle_seen();

// A socket named `name` in the home, on which this process waits for callers of its own user
// (os::listen_for_caller), and a call to one (os::call_listener); removal of the name.
os::File listen_in_home(const std::string& name);
os::File call_in_home(const std::string& name, int64_t* pid);
void remove_from_home(const std::string& name);

// The state a job is in, or empty when it has no record.
std::string find_state(const std::string& id);

// What reading a record found. Only kDamaged says anything about the record: kError is a
// failure of the moment (no file handle left, say) that must decide nothing.
enum class Load { kOk, kAbsent, kDamaged, kError };
Load load_record(const std::string& state, const std::string& id, Record* record);
bool read_record(const std::string& state, const std::string& id, Record* record);

// A record's content written into an unnamed file of the store and made durable before the
// store lock is taken, so that under the lock only its name is made: create_record and move_job
// use it when the record they are given is exactly the one prepared, and write under the lock
// otherwise. A hint for speed alone, never needed for correctness. Prepared again with the
// same record, it is kept as it is.
struct PreparedRecord {
    std::string text;
    os::File file = os::kNone;
};
void prepare_record(const Record& record, PreparedRecord* prepared);
// Whether `prepared` holds exactly `record`.
bool prepared_holds(const PreparedRecord& prepared, const Record& record);
void discard_prepared(PreparedRecord* prepared);

// Writes a new job's record whole and durably, then names it in the folder; the folder is
// synced once the lock is let go.
bool create_record(const std::string& state, const Record& record,
                   PreparedRecord* prepared = nullptr);

// Replaces the record in its folder atomically and durably: its new content synced first, so
// that a power loss leaves the old content or the new, never an empty record, then put in its
// place in one step; the folder is synced once the lock is let go.
bool write_record(const std::string& state, const Record& record);

// Moves a job from one state to the next with `record` as its new content. The content replaces
// the old where it is, made durable before it is named, so that wherever a crash or a power loss
// stops the move the record is whole, with its old content or its new; the move is one rename,
// so that a reader sees the record leave one folder as it arrives in the next. The new folder's
// entries are synced once the lock is let go.
bool move_job(const std::string& from, const std::string& to, const Record& record,
              PreparedRecord* prepared = nullptr);

// Moves a job from one state to the next as it is, its record's content unchanged: one rename,
// with nothing to sync first.
bool move_job_as_is(const std::string& from, const std::string& to, const std::string& id);

// The facts of a running job's supervisor (its pid, the pid's start, the boot, the job's start)
// are kept in a file beside the record rather than in it: they mean something only until the
// system restarts, so the file is never synced, and is read as none when a crash or a power loss
// tore it. Written under the lock before the record's move to running, it leaves running with
// the record; load_record of a running record that names no supervisor fills them in from it.
// So a job starts with no record rewritten and nothing synced but, for a job that a submit did
// not claim, its move.
bool write_supervisor_facts(const Record& job);

// True when the job's record lies in `state`.
bool has_record(const std::string& state, const std::string& id);

// Removes the job's record from `state` alone: the old half of a move that a crash left.
void remove_record(const std::string& state, const std::string& id);

// Removes a finished job: its log first, so that a crash in between leaves a job without a
// log, which the next removal takes, and never a log without its job.
bool remove_job(const std::string& state, const std::string& id);

// Opens the job's log as `how` says, never through a symbolic link; os::kNone on failure.
os::File open_log(const std::string& state, const std::string& id, os::Open how);

// Appends a line to the job's log.
void append_log(const std::string& state, const std::string& id, const std::string& line);

// The ids of the jobs in one state.
std::vector<std::string> list_state(const std::string& state);

// The same, in the order of the records' inode numbers: a removal of many files in that order
// walks the file system's tables in order, as rm does, and is many times quicker on a disk.
std::vector<std::string> list_state_by_inode(const std::string& state);

// Changes with every change this process makes to the entries of one state folder and with
// every taking of the lock, so that what was read of the folder while it stays the same may be
// used again, whatever happens to the other folders.
int64_t folder_generation(const std::string& state);
// Changes with every taking of the lock alone.
int64_t lock_generation();

// Every name in a state folder: records, logs and anything else.
std::vector<std::string> state_names(const std::string& state);

// What a record's file is at the moment. Every write of it, by the runner (a new file renamed
// over it) or by anyone else (its size or times), changes the mark, so that a record read once
// need not be read again while its mark stays.
using FileMark = os::FileMark;
bool record_mark(const std::string& state, const std::string& id, FileMark* mark);

// Calls `each` with the id of every record in `state`, in the folder's order, holding none of
// them: the walk takes the same memory for a million jobs as for one.
void for_each_record(const std::string& state, const std::function<void(const char* id)>& each);

// A file of the store's with no name, for what a tool holds for a moment; os::kNone when none
// can be made. It is gone once closed.
os::File open_temp_file();

// Removes a leftover `name` of a state folder; when it is the log of a job whose record lies in
// another state without one, it is linked there first.
void remove_leftover(const std::string& state, const std::string& name);

// Removes every half-written file that a crash left in tmp/.
void clear_temp();

// Makes the entries of a state folder durable once the lock is let go.
void sync_state(const std::string& state);

// Syncs the folders whose entries the holding of the store lock changed (every file's content is
// durable before it is named). StoreLock's end calls it, after letting the lock go. False when a
// sync failed (os::last_error_text() says why): those changes may not last a power loss.
bool sync_changes();

// Leaves the folders the holding changed to the file system's own pace: for changes that a
// power loss may take without harm, and for a child whose parent syncs them.
void forget_changes();

// Small files of the home itself (the kept limit, the registration), written whole and
// durably; the name is shown as a path for answers.
bool read_home_file(const std::string& name, std::string* text);
// A scratch file of the home: written in place and never synced, so that a crash may leave it
// torn or lose it: what it holds is only ever a cache, which must tell a torn one itself.
bool write_home_scratch(const std::string& name, const std::string& text);
bool write_home_file(const std::string& name, const std::string& text);
bool remove_home_file(const std::string& name);
bool home_file_exists(const std::string& name);
std::string home_file_path(const std::string& name);

// A folder of the home beside jobs/ (schedules/), opened and checked as the store's own
// folders are, made first with `create`: a handle for the caller to close (os::close_file), or
// os::kNone with `why` set when refused (empty when it is absent and not to be made). Its files
// are written as records are: whole, and durably.
os::Folder open_home_folder(const std::string& name, bool create, std::string* why);
std::vector<std::string> folder_files(os::Folder folder, const std::string& ending);
bool read_folder_file(os::Folder folder, const std::string& name, std::string* text);
bool write_folder_file(os::Folder folder, const std::string& name, const std::string& text);
bool remove_folder_file(os::Folder folder, const std::string& name);
