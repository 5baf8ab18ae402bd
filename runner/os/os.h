// The operating system as the runner sees it: everything it asks of the system goes through
// here, and every other file of the runner is the same on every platform. One file per concern
// and platform implements it, CMake picking the platform's: files_posix.cpp and
// files_windows.cpp (the store's files, folders and locks), processes_posix.cpp and
// processes_windows.cpp (who a process is, supervision, the agent), time_posix.cpp and
// time_windows.cpp (the clock and time zones), run_posix.cpp and run_windows.cpp (running a
// program with pipes), output_posix.cpp and output_windows.cpp (standard output, the command
// line the process list shows), process_self_posix.cpp and process_self_windows.cpp (the
// process's start, its program, its current folder, what it may run).
//
// Files and folders are reached by a handle of the folder and a name within it, never by a path
// resolved again: the store is checked once, when it is opened, and the folders checked are the
// folders used.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// ---- Files, folders and locks ----

// An open file: a descriptor, or a Windows HANDLE. kNone when there is none.
using File = intptr_t;
// An open folder of the store, as open_home and open_folder give it.
using Folder = intptr_t;
constexpr intptr_t kNone = -1;

// Why a call failed, as far as a caller decides anything on it.
// kMoment: a failure that may pass (out of handles, memory or space, interrupted), which decides
// nothing about the store.
enum class Failure { kNone, kAbsent, kExists, kBusy, kMoment, kOther };
// What the last failed call of this interface failed of, and its message for a person.
Failure last_failure();
std::string last_error_text();

// Makes `path` and every missing folder above it, private to the user; true when it is a
// folder now. Each folder made is made durable in its parent.
bool make_folders(const std::string& path);

// Opens the home at `path` (a link of the user's may lead there: the folder reached is the one
// checked) and checks it: the user's own folder that nobody else may write. kNone with
// last_failure() kAbsent when it is not there, else kNone with `why` set when refused.
Folder open_home(const std::string& path, std::string* why);

// Opens `name` in `parent` as a folder of the store, never through a link, making it first with
// `create` (made durable in `parent`), and checks it as open_home does. kNone with `why` set when
// refused, or `why` empty and last_failure() kAbsent when it is absent and not to be made.
// `path` names it in messages.
Folder open_folder(Folder parent, const std::string& name, const std::string& path, bool create,
                   std::string* why);

// Lets go of a folder that open_home or open_folder gave (the schedules' folder, opened anew by
// each use); `folder` names nothing after.
void close_folder(Folder folder);

// Which folder this is on this machine, whatever path reached it: "<device>:<inode>" on POSIX.
std::string folder_identity(Folder folder);

// A text that changes with every change of the folder's entries, as far as the system tells.
// "?" when it cannot be read.
std::string folder_stamp(Folder folder);

// Makes the folder's entries durable. False when the sync failed; a system that cannot sync a
// folder (Windows refusing the handle) counts as not synced, not as a failure.
bool sync_folder(Folder folder);

// The names in a folder (no "." or ".."), in the folder's own order.
std::vector<std::string> folder_names(Folder folder);
// The same, in the order of the files' numbers on disk (inode order): a removal of many files in
// that order walks the file system's tables in order.
std::vector<std::string> folder_names_by_number(Folder folder);
// Calls `each` with every name, holding none of them: the walk takes the same memory for a
// million names as for one.
void for_each_name(Folder folder, const std::function<void(const char* name)>& each);

// How a file of the store is opened. Never through a link; made private to the user; on
// Windows shared for reading, writing and deleting, so that a reader never stops a move.
enum class Open {
    kRead,        // an existing file, to read
    kReadWrite,   // read and written, made when missing
    kWrite,       // written from its start, made when missing, not cut
    kTruncate,    // written from its start, made when missing, cut to nothing
    kCreateNew,   // written from its start, made now: fails (kExists) when the name is taken
    kAppend,      // every write at its end, made when missing
    kAppendFresh, // every write at its end, made when missing, cut to nothing
    kAppendOld,   // every write at its end, an existing file only
};
File open_file(Folder folder, const std::string& name, Open how);
// Closes a file; nothing for kNone. (A folder is let go by close_folder.)
void close_file(File file);

// Reads the whole of `name` in `folder`: 1 when read, 0 when absent, -1 on any other failure.
int read_file(Folder folder, const std::string& name, std::string* text);

bool write_all(File file, std::string_view text);
bool write_at(File file, int64_t offset, std::string_view text);
// Bytes read at `offset`, 0 at the end, -1 on failure.
int64_t read_at(File file, int64_t offset, void* buffer, std::size_t size);
// Not through a file opened to append alone (Windows).
bool truncate_file(File file, int64_t size);
// Makes the file's content durable (fsync, FlushFileBuffers).
bool sync_file(File file);
// The file's size, or -1.
int64_t file_size(File file);

// A file of `folder` with no name (O_TMPFILE): gone once closed unless named. kNone where the
// system has none (Windows, NFS): callers then write a named file.
File open_unnamed(Folder folder);
// Gives an unnamed file the name `name` in `folder`, which must be free.
bool name_unnamed(File file, Folder folder, const std::string& name);

// Renames `from_name` in `from` to `to_name` in `to`, replacing what is there, in one step:
// whoever looks finds the old file or the new one, never none. On Windows a target that a
// reader holds open is tried again for a moment.
bool rename_file(Folder from, const std::string& from_name, Folder to, const std::string& to_name);
// Makes the two names change places in one step; false where the system cannot (then the
// caller renames).
bool exchange_files(Folder a, const std::string& a_name, Folder b, const std::string& b_name);
// Gives the file `from_name` in `from` the further name `to_name` in `to`, which must be free.
bool link_file(Folder from, const std::string& from_name, Folder to, const std::string& to_name);
// Removes the name; false when it could not, with last_failure() kAbsent when it was not there.
bool remove_file(Folder folder, const std::string& name);
// Removes a folder's name that is itself a folder (what stands where a file should).
bool remove_folder(Folder folder, const std::string& name);
// True when `name` exists in `folder` (not followed when it is a link).
bool file_exists(Folder folder, const std::string& name);

// What a file is at the moment: every write of it, by a new file renamed over it or in place,
// changes the mark.
struct FileMark {
    uint64_t number = 0; // inode, or Windows file index
    int64_t size = -1;
    int64_t modified = 0; // nanoseconds since the epoch
    int64_t changed = 0;
    bool operator==(const FileMark&) const = default;
};
bool file_mark(Folder folder, const std::string& name, FileMark* mark);
// True when it is a regular file with one name alone.
bool plain_file(File file);

// An exclusive lock of the whole file, for as long as the handle stays open or until
// unlock_file; waits for it with `wait`, else fails at once with last_failure() kBusy when
// another handle holds it. On Windows it locks one byte far past any end, never the bytes a
// reader reads (a Windows lock is mandatory). Windows locks only a file opened to read or to
// write, not one opened to append alone (kAppend, kAppendOld), though wine does.
bool lock_file(File file, bool wait);
void unlock_file(File file);

// Appends `text` to the file at `path` (a file the user names, not one of the store: links are
// followed) in one write, making it when missing, so that the lines of processes that append
// one after another never mix.
bool append_to_path(const std::string& path, std::string_view text);

// ---- Processes and supervision ----

// This boot of the system: it changes when the system restarts.
std::string boot_id();
int64_t own_pid();
// When the process `pid` started, in the system's own units, or -1 when it is gone: with the
// pid, who a process is, since pids are reused.
int64_t process_start(int64_t pid);
// True while the process `pid` that started at `start` lives.
bool process_living(int64_t pid, int64_t start);

// Asks the supervisor `pid` (that started at `start`) of the job `marker` names to end the job:
// a SIGTERM on POSIX, after which it ends the job's processes with a grace; on Windows the job's
// kill event (named from `marker`) is set and its job object ended at once (no grace can reach a
// detached process), the supervisor counting its agent's end as a kill by that event. False
// when that supervisor is not there.
bool ask_supervisor_to_end(int64_t pid, int64_t start, const std::string& marker);

// Ends what a lost supervisor left of the job `marker` names (NAME=VALUE, in the environment of
// each of its processes on POSIX; the name of its job object on Windows). True once none of its
// processes is left; false when some are, or when that cannot be told.
bool end_lost_processes(const std::string& marker);

// What this process does once it answered and only launches supervisors: lets the caller's
// pipes go, so that a caller reading to their end has the answer at once. On POSIX it first
// takes the supervisors' process name, so that the supervisors it forks carry that name from
// their first instant (a job's supervisor never takes them for processes of its job).
void let_caller_go();

// Launches the supervisor of job `id`, handing it `log` (the job's log, to append to) and
// `lock` (that log's lock, taken), which it holds for its life: a fork that calls `supervise`
// and exits with its status on POSIX, a detached process of this program
// ("velquint-runner --supervise-local ID LOG HANDSHAKE") on Windows, which asks for the lock on a
// handle of its own before this process lets its own go (see supervise_local_main). Either way
// the caller closes its own `log` and `lock` after. False when none could be started: the lock is
// free once the caller closes it, and the job is launched again by the next runner tool.
using SuperviseFunction = int (*)(const std::string& id, File log, File lock);
bool launch_supervisor(const std::string& id, File log, File lock, SuperviseFunction supervise);
// A supervisor that waits for a job once its own have ended, so that the next job needs no
// process started for it (POSIX; on Windows each of these fails, and a supervisor is launched
// as before). It listens on a socket named `name` in `home` (listen_for_caller: kNone when it
// cannot) and takes one caller of its own user within `milliseconds` (wait_for_caller; 0: only
// one that has called already); a launcher calls it (call_listener), learning its pid from the
// system, not from what the socket's name says, and hands it its job on the call (hand_off),
// which the supervisor takes (take_handoff): `text`, with `log` and `lock` as launch_supervisor
// hands them (the caller closes its own after). False from the handoff's two sides when the
// other side is gone first.
File listen_for_caller(Folder home, const std::string& name);
bool wait_for_caller(File listener, int milliseconds, File* call);
File call_listener(Folder home, const std::string& name, int64_t* pid);
bool hand_off(File call, const std::string& text, File log, File lock);
bool take_handoff(File call, std::string* text, File* log, File* lock);

// What "velquint-runner --supervise-local ID LOG HANDSHAKE" runs on Windows: `arguments` are the
// three words after the option (the job's id, the numbers of the log's and the handshake's
// inherited handles). It opens a handle of its own on the log, tells the launcher through the
// handshake, waits for the log's lock on that handle (the launcher lets its own go on the
// word), and returns what `supervise` returns; 2 for arguments it cannot use (and on POSIX,
// where a supervisor is a fork, a line on standard error). The job store is open already.
int supervise_local_main(const std::vector<std::string>& arguments, SuperviseFunction supervise);

// Makes this process a job's supervisor: its own session, nothing of its caller's open but
// `keep`, standard streams on the null device, the process list showing `title`, every
// process the job starts its own to end (subreaper, job object), VQ_RUNNER_MAX_JOBS gone from
// its environment (a supervisor's limit is what the store keeps, never what the tool that
// launched it was given). On POSIX a kill (SIGTERM) and children ending are blocked from here
// on, taken by wait_for_agent and end_job_processes, never delivered; SIGHUP and SIGINT are
// ignored.
void become_supervisor(const std::string& title, const std::vector<File>& keep);

// What starting an agent needs: all of it made before the start.
struct AgentStart {
    std::string folder;                   // the repository folder, where it runs
    std::string agent;                    // the program as submitted
    std::vector<std::string> arguments;   // behind the program's name, split by the rule its
                                          // record names (POSIX)
    std::string command_tail;             // the arguments as one command line tail (Windows)
    std::vector<std::string> environment; // NAME=VALUE, in order; the job's marker last
    std::string path;                     // the job's PATH, where the agent is looked for
    bool has_path = false;                // false: the job has no PATH (the system's default
                                          // search then; an empty PATH is another thing)
    int64_t umask = 022;
};
// Starts the agent with standard output and error appended to `log`, nothing else of ours
// open, every signal at its default and none blocked. On Windows it runs in a job object named
// from the job's marker (the last of `environment`), made here and held for the supervisor's
// life: closed, it ends every process of the job. When the folder or the program cannot be used
// the log says why and the agent counts as having exited with 127. False when no process could
// be started at all. The caller's `log` stays open, its own to close.
bool start_agent(const AgentStart& start, File log);

// Empty when the agent of `start` can be started as start_agent would start it; else why not, for
// a submit to refuse it at once.
std::string agent_problem(const AgentStart& start);

// Whether environment variables are named alike whatever the case of their names (Windows).
#ifdef _WIN32
constexpr bool kVariableNamesIgnoreCase = true;
#else
constexpr bool kVariableNamesIgnoreCase = false;
#endif

// How the agent ended, as the supervisor saw it.
struct AgentEnd {
    bool ended = false;      // its status was seen
    int code = -1;           // its exit status; 128 + N when signal N ended it
    int signal = 0;          // the signal that ended it (POSIX), else 0
    std::string signal_name; // that signal's name ("SIGKILL") where the system knows it
    bool killed = false;     // a kill asked the supervisor to end the job
    bool timed_out = false;  // the wait's limit came first (the agent still runs)
};
// Waits for the agent that start_agent started to end, or for a kill to ask first; with a
// limit (milliseconds, 0 for none), returns with `timed_out` set once the limit is over and
// neither came, the agent left running for end_job_processes to end.
void wait_for_agent(AgentEnd* end, int64_t limit_milliseconds = 0);
// Ends every process the job has left (a grace, then by force; at once on Windows) and waits
// until none is left, noting the agent's end or a kill where one comes meanwhile. Called also
// when no agent was started.
void end_job_processes(AgentEnd* end, int grace_seconds);
// True when the supervisor was asked to end from outside meanwhile (SIGTERM pending), so that
// an end it did not ask for can be told (the Slurm backend's).
bool end_asked_from_outside();
// Forgets an end asked of the supervisor for the job it has just recorded ended, before it
// supervises another: a kill asks under the store lock, so under it every such ask has come.
void forget_end_asked();

// ---- Time and zones ----

// The clock, in seconds and nanoseconds since the epoch. On Windows, VQ_RUNNER_NOW (seconds
// since the epoch) sets it for tests: it reads that instant when the process first asks, and runs
// on from there, as the tests' faketime does for the POSIX runner (which ignores the variable).
int64_t now_seconds();
int64_t now_nanoseconds();
int64_t monotonic_milliseconds();
void sleep_milliseconds(int64_t milliseconds);

// A reading of the wall clock of a time zone.
struct WallClock {
    int year, month, day, hour, minute, second, weekday; // month 1..12, weekday 0 = Sunday
    int is_dst;                                          // as the C library's tm_isdst
    long offset; // seconds east of UTC, daylight saving included
};

// Sets the zone the wall clock is read in for as long as it lives, and then puts the process's
// own back. `zone` is a TZ value as submitter_zone gives it; empty: the system's own zone.
// Setting a zone costs a reading of its rules (POSIX): a search of many clock readings sets it
// once.
class ZoneScope {
  public:
    explicit ZoneScope(const std::string& zone);
    ~ZoneScope();
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

  private:
    bool had_ = false;
    std::string old_;
};

// The wall clock at `t` in the zone set (localtime), and the instant of wall clock `c` there, as
// the C library's mktime takes it, with `c.is_dst` as its hint (year to minute and second are
// read). On Windows a TZ value is read by the C runtime's rule, the system's zone through the
// system.
WallClock wall_clock(int64_t t);
int64_t instant_of(const WallClock& c);
// The same, each in a zone of its own.
WallClock wall_clock_in(const std::string& zone, int64_t t);
int64_t instant_in(const std::string& zone, const WallClock& c);

// The time zone of whoever runs this process, to be kept with a schedule; empty when it is the
// system's own and cannot be named. POSIX: TZ when set ("UTC0" for an empty one, as the C
// library reads it), else the zone /etc/localtime links to. Windows: TZ when set and not empty,
// else empty.
std::string submitter_zone();
// Whether the C library reads `zone` as the zone it names, rather than taking it for UTC (or,
// on Windows, for a zone of some other offset) without a word. POSIX: a file of the zone
// database or a POSIX TZ rule. Windows: the C runtime's own form, a name of three letters, an
// offset and a daylight-saving name perhaps ("UTC0", "EST5EDT", "JST-9"), the change dates
// being the United States' rule.
bool zone_known(const std::string& zone);
// What zone_known takes, as a refusal of a TZ says it ("neither ... nor ...").
std::string known_zone_forms();

// ---- Running a program ----

// Runs `argv` (argv[0] found along PATH, never in the current folder first; no shell), giving it
// `input` and collecting its standard output in `output` and, where `errors` is given, its
// standard error there; on Windows argv[0] is a program (.com, .exe) and the arguments are
// quoted by the Windows convention. Its exit status, 128 + N for signal N, or -1 when it could not
// be started, with `errors` then saying why.
int run_program(const std::vector<std::string>& argv, const std::string& input, std::string* output,
                std::string* errors = nullptr);

// ---- The process itself ----

// Sets the process up as every runner tool starts: binary standard streams, signals the runner
// does not want (SIGPIPE) ignored, the umask of its caller returned (for the job) and a private
// one set for the store.
int64_t init_process();
// The name this program was started under, from main's argv[0]: what picks the tool. On Windows
// without its folder and without ".exe" in any case.
std::string program_name(const char* argv0);
// The program's own entry (tools/main.cpp), which the platform's entry point calls
// (entry_posix.cpp: main; entry_windows.cpp: wmain, the arguments made UTF-8).
int program_main(int argc, char** argv);
// Writes all of `size` bytes to standard output.
void write_stdout(const void* data, std::size_t size);
// Writes `line` and a newline to standard output.
void print_line(std::string line);
// {"ok":false,"error":"<error>"} with the error text escaped.
void print_error(std::string_view error);
// Remembers where the system keeps this process's command line (main's argv), so that
// set_title can rewrite it: a supervisor must not go on showing the -e values of the tool that
// started it. Nothing on Windows, where a detached supervisor has a command line of its own.
void remember_command_line(int argc, char** argv);
void set_title(const std::string& text);

// The absolute path of this program, for a crontab line or a task; empty when it cannot tell.
std::string own_program();
// The current folder as the user named it (PWD where it is this folder), absolute.
std::string current_folder();
// `path` made absolute and normal, as the folder it names; empty when it is not a folder.
std::string absolute_folder(const std::string& path);
// True when `path` is a file the user may run (on Windows: a regular file).
bool runnable(const std::string& path);
// Sets a variable of this process's environment, which the processes it starts inherit.
bool set_variable(const std::string& name, const std::string& value);
// A variable of this process's environment, or nullptr when it is not set: as getenv, but as
// UTF-8 on Windows too (WTF-8), where getenv gives the ANSI code page's lossy form. Valid until
// the next call for the same name.
const char* variable(const char* name);
// This process's whole environment, NAME=VALUE each, in its order (as UTF-8, WTF-8 on Windows).
std::vector<std::string> environment();

// Work run beside the calling thread, so that a wait of its (a sync) overlaps another (the
// agent's run): `work(data)` runs in a thread of its own, or at once in the caller when no
// thread can be made. finish_task waits for it; every task started must be finished.
using Task = intptr_t;
Task start_task(void (*work)(void*), void* data);
void finish_task(Task task);

// The home folder that the system's user database gives this user (POSIX: the password file);
// empty when it does not name the user, and on Windows.
std::string user_home();

// A lock of the user's, one for all of the user's runner homes: the file `name` in the user's
// own folder of the runner (~/.velquint, of user_home, else of HOME), held for as long as this
// lives, waited for up to `wait_milliseconds`. Not taken, nor timed out, where that folder cannot
// be made (a user without a home; Windows, where nothing needs it yet).
class UserLock {
  public:
    UserLock(const std::string& name, int64_t wait_milliseconds);
    ~UserLock();
    UserLock(const UserLock&) = delete;
    UserLock& operator=(const UserLock&) = delete;
    // Another holder kept it all the while.
    bool timed_out() const {
        return timed_out_;
    }
    const std::string& path() const {
        return path_;
    }

  private:
    intptr_t handle_ = -1;
    bool timed_out_ = false;
    std::string path_;
};

} // namespace os
