// Windows: who a process is (its pid and its creation time), the supervisor as a detached
// process of this program, and the agent in a job object that ends every process the agent
// starts, also when the supervisor dies.
//
// A job's job object and its kill event are named from the job's marker, so that a kill tool
// and a settling tool reach them by name alone. A kill sets the event first, then ends the job
// object: the supervisor, waking with its agent ended, finds the event set and counts the end
// as a kill. No grace: console control events do not reach a detached process.
#include "os/os.h"

#include "win_args.h"
#include "win_find.h"
#include "wtf8.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace os {
namespace {

constexpr int kAgentNotStarted = 127;
// What the processes of a job that is ended get as their exit code: a console program's on
// Ctrl-C (STATUS_CONTROL_C_EXIT), the nearest Windows has to a SIGTERM.
constexpr UINT kEndedExitCode = 0xC000013A;
// How long a launcher waits for its supervisor to say that it runs.
constexpr DWORD kHandshakeMilliseconds = 30000;
// How long the end of a job's processes is waited for: the supervisor's own job, a lost one's.
constexpr DWORD kEndWaitMilliseconds = 30000;
constexpr DWORD kLostWaitMilliseconds = 2000;
// How often the waits look again: soon at first, since most processes end at once, then less
// often.
constexpr DWORD kPollFirstMilliseconds = 1;
constexpr DWORD kPollLastMilliseconds = 50;
// The longest single wait for an agent under a time limit, well below INFINITE.
constexpr ULONGLONG kLongestWaitPart = 0x7FFFFFFF;
// Object names are at most MAX_PATH characters: a longer marker is cut and a hash of the whole
// added.
constexpr std::size_t kNameKept = 180;
constexpr const wchar_t* kJobPrefix = L"Local\\velquint-job-";
constexpr const wchar_t* kKillPrefix = L"Local\\velquint-kill-";
// What Windows runs as a program, in the order it tries them; scripts only through cmd.exe.
const std::vector<std::wstring> kProgramEndings = {L".com", L".exe", L".bat", L".cmd"};
const std::vector<std::wstring> kScriptEndings = {L".bat", L".cmd"};

// The job this process supervises: made by start_agent, kept for the process's life.
struct Job {
    HANDLE job = nullptr;     // the job object, which ends its processes once closed
    HANDLE kill = nullptr;    // set by a kill before it ends the job object
    HANDLE agent = nullptr;   // the agent's process
    bool not_started = false; // the agent counts as exited with 127
    std::string marker;       // the job's marker, which names the two objects
};
Job g_job;

std::string narrow(const std::wstring& text) {
    return wtf8_from_utf16(
        std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// The system's word for `error`, in the words the POSIX runner uses where there are such.
std::string error_text(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
        return "No such file or directory";
    case ERROR_ACCESS_DENIED:
        return "Permission denied";
    case ERROR_DIRECTORY:
        return "Not a directory";
    case ERROR_BAD_EXE_FORMAT:
        return "Exec format error";
    default:
        break;
    }
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length ? std::wstring(text, length) : std::wstring();
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L'.' || message.back() == L' '))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(error) : narrow(message);
}

// The name of the job object or kill event of the job `marker` names: the marker with each byte
// but letters, digits and "-._=@" written as %XX, so that two markers never share a name.
std::wstring object_name(const wchar_t* prefix, const std::string& marker) {
    constexpr const char* kHex = "0123456789ABCDEF";
    std::string name;
    for (const char c : marker) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') ||
            std::string_view("-._=@").find(c) != std::string::npos) {
            name += c;
        } else {
            name += '%';
            name += kHex[byte >> 4];
            name += kHex[byte & 0xF];
        }
    }
    if (name.size() > kNameKept) {
        uint64_t hash = 14695981039346656037ULL; // FNV-1a
        for (const char c : marker)
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
        name = name.substr(0, kNameKept) + "#" + hex;
    }
    return prefix + wide_from_wtf8(name);
}

// The job's marker: the last NAME=VALUE of the agent's environment.
std::string marker_of(const AgentStart& start) {
    return start.environment.empty() ? std::string() : start.environment.back();
}

HANDLE inheritable_copy(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

HANDLE open_null(bool inheritable) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, inheritable ? TRUE : FALSE};
    const HANDLE null =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return null == INVALID_HANDLE_VALUE ? nullptr : null;
}

// Points the C runtime's descriptor `fd` and the standard handle `which` at the null device, so
// that whatever they held (a caller's pipe) is let go.
void to_null(int fd, DWORD which) {
    const int null_fd = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (null_fd < 0)
        return;
    _dup2(null_fd, fd);
    _close(null_fd);
    SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

// A list of handles that a new process inherits, and no other.
class HandleList {
  public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        buffer_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
        ready_ =
            InitializeProcThreadAttributeList(list, 1, 0, &size) &&
            UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                      handles_.size() * sizeof(HANDLE), nullptr, nullptr);
        if (ready_)
            list_ = list;
    }
    ~HandleList() {
        if (list_)
            DeleteProcThreadAttributeList(list_);
    }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST list() const {
        return list_;
    }

  private:
    std::vector<HANDLE> handles_;
    std::vector<char> buffer_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool ready_ = false;
};

std::wstring system_folder() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(folder, length)
                                           : L"C:\\Windows\\System32";
}

std::wstring windows_folder() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemWindowsDirectoryW(folder, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(folder, length) : L"C:\\Windows";
}

std::wstring own_program_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), path.size());
        if (length == 0)
            return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The agent's file as Windows finds a program: one named with a folder as it stands (relative to
// the job's folder), else along the job's PATH alone, never the current folder first; a name
// without a program's ending is tried with each.
std::wstring find_agent(const std::wstring& agent, const std::wstring& folder,
                        const std::wstring& path) {
    if (agent.empty())
        return {};
    std::vector<std::wstring> candidates;
    if (agent.find_first_of(L"\\/:") != std::wstring::npos) {
        const std::wstring file = is_absolute_path(agent) ? agent : folder + L"\\" + agent;
        candidates.push_back(file);
        if (!has_ending(file, kProgramEndings)) {
            for (const std::wstring& ending : kProgramEndings)
                candidates.push_back(file + ending);
        }
    } else {
        const std::wstring search = path.empty() ? system_folder() + L";" + windows_folder() : path;
        candidates = path_candidates(
            agent, search,
            has_ending(agent, kProgramEndings) ? std::vector<std::wstring>{L""} : kProgramEndings);
    }
    for (const std::wstring& candidate : candidates) {
        if (is_file(candidate))
            return candidate;
    }
    return {};
}

// The agent's environment as CreateProcessW takes it: each name once (Windows names are one
// whatever their case), the value given last winning, so that the marker, last, is never
// changed; sorted by name, case-insensitively, as Windows keeps an environment.
std::wstring environment_block(const std::vector<std::string>& environment) {
    std::vector<std::wstring> pairs;
    auto name_of = [](const std::wstring& pair) { return pair.substr(0, pair.find(L'=')); };
    auto same_name = [](const std::wstring& a, const std::wstring& b) {
        return CompareStringOrdinal(a.data(), a.size(), b.data(), b.size(), TRUE) == CSTR_EQUAL;
    };
    for (const std::string& text : environment) {
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos || equals == 0)
            continue;
        const std::wstring pair = wide_from_wtf8(text);
        const std::wstring name = name_of(pair);
        auto found = std::find_if(pairs.begin(), pairs.end(), [&](const std::wstring& p) {
            return same_name(name_of(p), name);
        });
        if (found != pairs.end())
            *found = pair;
        else
            pairs.push_back(pair);
    }
    std::stable_sort(pairs.begin(), pairs.end(), [&](const std::wstring& a, const std::wstring& b) {
        const std::wstring x = name_of(a);
        const std::wstring y = name_of(b);
        return CompareStringOrdinal(x.data(), x.size(), y.data(), y.size(), TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const std::wstring& pair : pairs) {
        block += pair;
        block += L'\0';
    }
    if (pairs.empty())
        block += L'\0';
    block += L'\0';
    return block;
}

void write_line(HANDLE log, const std::string& line) {
    DWORD written = 0;
    WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// The agent could not be started: the log says why, and it counts as having exited with 127.
bool not_started(HANDLE log, const std::string& line) {
    write_line(log, "velquint-runner: " + line + "\n");
    g_job.not_started = true;
    return true;
}

// Makes the job object, named from the marker, that ends all of its processes once the last
// handle of it is closed: when the supervisor ends, however it ends.
bool make_job(const std::string& marker) {
    g_job.job = CreateJobObjectW(nullptr, object_name(kJobPrefix, marker).c_str());
    if (!g_job.job)
        return false;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    // A process the job starts may leave it only by asking to (CREATE_BREAKAWAY_FROM_JOB), as
    // the supervisor of a job that an agent submits does: another job's, not this one's to end.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!SetInformationJobObject(g_job.job, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
        return false;
    g_job.kill = CreateEventW(nullptr, TRUE, FALSE, object_name(kKillPrefix, marker).c_str());
    return g_job.kill != nullptr;
}

// The number of processes in `job`, or -1 when it cannot be told.
int64_t processes_in(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                   sizeof accounting, nullptr))
        return -1;
    return accounting.ActiveProcesses;
}

// Waits until `job` has no process left, for `milliseconds` at most; noting a kill meanwhile in
// `end`, when there is one. True once none is left.
bool wait_until_empty(HANDLE job, DWORD milliseconds, AgentEnd* end) {
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    DWORD pause = kPollFirstMilliseconds;
    for (;;) {
        if (processes_in(job) == 0)
            return true;
        if (GetTickCount64() >= deadline)
            return false;
        if (end && g_job.kill && WaitForSingleObject(g_job.kill, 0) == WAIT_OBJECT_0)
            end->killed = true;
        Sleep(pause);
        pause = std::min(pause * 2, kPollLastMilliseconds);
    }
}

void note_agent_end(AgentEnd* end) {
    DWORD code = 0;
    if (end->ended || !g_job.agent || WaitForSingleObject(g_job.agent, 0) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(g_job.agent, &code))
        return;
    end->ended = true;
    end->code = static_cast<int>(code);
    end->signal = 0;
}

// The time of day as the system kept it at its boot.
struct TimeOfDay {
    LARGE_INTEGER boot_time;
    LARGE_INTEGER current_time;
    LARGE_INTEGER time_zone_bias;
    ULONG time_zone_id;
    ULONG reserved;
    ULONGLONG boot_time_bias;
    ULONGLONG sleep_time_bias;
};
constexpr int kSystemTimeOfDayInformation = 3;

} // namespace

std::string boot_id() {
    using Query = LONG(WINAPI*)(int, void*, ULONG, ULONG*);
    static std::string id;
    if (!id.empty())
        return id;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
        ntdll ? GetProcAddress(ntdll, "NtQuerySystemInformation") : nullptr));
    TimeOfDay time = {};
    ULONG length = 0;
    if (!query || query(kSystemTimeOfDayInformation, &time, sizeof time, &length) < 0)
        return "?";
    // The system moves its boot time with every change of the clock, and keeps the sum of those
    // moves as the bias: without it, the boot time is the one it had at the boot.
    id = std::to_string(time.boot_time.QuadPart - static_cast<LONGLONG>(time.boot_time_bias));
    return id;
}

int64_t own_pid() {
    return GetCurrentProcessId();
}

int64_t process_start(int64_t pid) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                       static_cast<DWORD>(pid));
    if (!process) {
        // Another user's process lives, but is no process of ours: its start stays unknown.
        return GetLastError() == ERROR_ACCESS_DENIED ? 0 : -1;
    }
    FILETIME created;
    FILETIME exited;
    FILETIME kernel;
    FILETIME user;
    int64_t start = -1;
    // One that has ended is gone, though a handle of it keeps its number taken.
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
        GetProcessTimes(process, &created, &exited, &kernel, &user))
        start = static_cast<int64_t>((static_cast<uint64_t>(created.dwHighDateTime) << 32) |
                                     created.dwLowDateTime);
    CloseHandle(process);
    return start;
}

bool process_living(int64_t pid, int64_t start) {
    return start > 0 && process_start(pid) == start;
}

bool ask_supervisor_to_end(int64_t pid, int64_t start, const std::string& marker) {
    if (!process_living(pid, start))
        return false;
    // The event first, so that the supervisor, seeing its agent end, knows it for a kill. A
    // supervisor that has not made them yet is asked again by the kill tool.
    if (const HANDLE kill =
            OpenEventW(EVENT_MODIFY_STATE, FALSE, object_name(kKillPrefix, marker).c_str())) {
        SetEvent(kill);
        CloseHandle(kill);
    }
    if (const HANDLE job =
            OpenJobObjectW(JOB_OBJECT_TERMINATE, FALSE, object_name(kJobPrefix, marker).c_str())) {
        TerminateJobObject(job, kEndedExitCode);
        CloseHandle(job);
    }
    return true;
}

bool end_lost_processes(const std::string& marker) {
    // A lost supervisor's job object ended its processes as it closed; one still there (its
    // end in progress, or held open by a tool) is ended here.
    const HANDLE job = OpenJobObjectW(JOB_OBJECT_TERMINATE | JOB_OBJECT_QUERY, FALSE,
                                      object_name(kJobPrefix, marker).c_str());
    if (!job)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    TerminateJobObject(job, kEndedExitCode);
    const bool none = wait_until_empty(job, kLostWaitMilliseconds, nullptr);
    CloseHandle(job);
    return none;
}

void let_caller_go() {
    std::fflush(stdout);
    std::fflush(stderr);
    to_null(1, STD_OUTPUT_HANDLE);
    to_null(2, STD_ERROR_HANDLE);
}

// A supervisor here is a program started afresh for each job it is launched for: none waits
// for one.
File listen_for_caller(Folder, const std::string&) {
    return kNone;
}

bool wait_for_caller(File, int, File*) {
    return false;
}

File call_listener(Folder, const std::string&, int64_t*) {
    return kNone;
}

bool hand_off(File, const std::string&, File, File) {
    return false;
}

bool take_handoff(File, std::string*, File*, File*) {
    return false;
}

bool launch_supervisor(const std::string& id, File log, File lock, SuperviseFunction) {
    (void)lock; // held until the supervisor says it waits for a lock of its own
    const std::wstring program = own_program_path();
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (program.empty() || !CreatePipe(&read_end, &write_end, nullptr, 0))
        return false;
    const HANDLE child_write = inheritable_copy(write_end);
    CloseHandle(write_end);
    const HANDLE child_log = inheritable_copy(reinterpret_cast<HANDLE>(log));
    const HANDLE null = open_null(true);
    bool started = false;
    PROCESS_INFORMATION process = {};
    if (child_write && child_log && null) {
        // The handles' numbers are the same in the child, which inherits them.
        const std::string line = "\"" + narrow(program) + "\" --supervise-local " +
                                 quote_argument(id) + " " +
                                 std::to_string(reinterpret_cast<uintptr_t>(child_log)) + " " +
                                 std::to_string(reinterpret_cast<uintptr_t>(child_write));
        std::wstring command_line = wide_from_wtf8(line);
        HandleList handles({child_log, child_write, null});
        STARTUPINFOEXW startup = {};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = null;
        startup.StartupInfo.hStdOutput = null;
        startup.StartupInfo.hStdError = null;
        startup.lpAttributeList = handles.list();
        // Detached, in a group of its own, out of the caller's job where that job lets it go:
        // nothing that ends the caller ends the supervisor. Its folder is the system's, so that
        // it keeps no folder of the user's in use.
        const std::wstring folder = system_folder();
        DWORD flags = EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP |
                      CREATE_UNICODE_ENVIRONMENT | CREATE_BREAKAWAY_FROM_JOB;
        if (handles.list()) {
            started =
                CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                               nullptr, folder.c_str(), &startup.StartupInfo, &process);
            if (!started && GetLastError() == ERROR_ACCESS_DENIED) {
                flags &= ~CREATE_BREAKAWAY_FROM_JOB; // a job that keeps its processes
                started =
                    CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                   flags, nullptr, folder.c_str(), &startup.StartupInfo, &process);
            }
        }
    }
    for (const HANDLE handle : {child_write, child_log, null}) {
        if (handle)
            CloseHandle(handle);
    }
    if (!started) {
        CloseHandle(read_end);
        return false;
    }
    CloseHandle(process.hThread);
    // Its byte says that it has a handle of its own on the log and asks for the lock; then the
    // caller lets its own lock go. Its end without the byte is a supervisor that never ran.
    const ULONGLONG deadline = GetTickCount64() + kHandshakeMilliseconds;
    bool answered = false;
    bool ended = false;
    DWORD pause = kPollFirstMilliseconds;
    while (!answered && !ended && GetTickCount64() < deadline) {
        DWORD available = 0;
        if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) {
            ended = true; // its end of the pipe is closed
        } else if (available > 0) {
            answered = true;
        } else {
            WaitForSingleObject(process.hProcess, pause);
            pause = std::min(pause * 2, kPollLastMilliseconds);
        }
    }
    // One that takes longer than the wait may still run: it takes the lock and checks the
    // record as any supervisor does.
    const bool living = WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT;
    CloseHandle(process.hProcess);
    CloseHandle(read_end);
    return answered || living;
}

int supervise_local_main(const std::vector<std::string>& arguments, SuperviseFunction supervise) {
    if (arguments.size() != 3)
        return 2;
    const std::string& id = arguments[0];
    const HANDLE log = reinterpret_cast<HANDLE>(std::strtoull(arguments[1].c_str(), nullptr, 10));
    const HANDLE handshake =
        reinterpret_cast<HANDLE>(std::strtoull(arguments[2].c_str(), nullptr, 10));
    DWORD flags = 0;
    if (!GetHandleInformation(log, &flags) || !GetHandleInformation(handshake, &flags))
        return 2;
    // A lock of its own, on a handle of its own: a Windows lock belongs to the handle and the
    // process that took it, so the launcher's cannot be handed on. The launcher lets its lock go
    // on the byte; the lock waited for here is taken then. A tool that looks in between finds
    // the lock free and may launch a second supervisor for the job: whichever takes the lock
    // first starts the job, and the other, once it has the lock, finds the job started.
    const HANDLE lock =
        ReOpenFile(log, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    DWORD written = 0;
    const bool told =
        lock != INVALID_HANDLE_VALUE && WriteFile(handshake, "1", 1, &written, nullptr);
    CloseHandle(handshake);
    if (!told || !lock_file(reinterpret_cast<File>(lock), true))
        return 1; // its launcher's lock goes with it, and the next runner tool queues the job again
    return supervise(id, reinterpret_cast<File>(log), reinterpret_cast<File>(lock));
}

void become_supervisor(const std::string&, const std::vector<File>&) {
    // Nothing of the caller's is open here but what the launcher listed: the title is the
    // command line it was started with, and its job object is made with the agent (it is named
    // from the job's marker).
    to_null(0, STD_INPUT_HANDLE);
    to_null(1, STD_OUTPUT_HANDLE);
    to_null(2, STD_ERROR_HANDLE);
    // No dialog box that nobody can answer, for the supervisor or (inherited) for the agent: a
    // crash ends the process instead of leaving it waiting.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetConsoleCtrlHandler(nullptr, TRUE);
    // The limit is what the store keeps, not what the tool that launched this one was given.
    _wputenv_s(L"VQ_RUNNER_MAX_JOBS", L"");
    SetEnvironmentVariableW(L"VQ_RUNNER_MAX_JOBS", nullptr);
}

bool start_agent(const AgentStart& start, File log_file) {
    const HANDLE log = reinterpret_cast<HANDLE>(log_file);
    if (g_job.job && g_job.kill && g_job.marker == marker_of(start)) {
        // Another attempt of the same job: its job object (empty now) and its kill event stay,
        // so that a kill that set the event between the attempts ends this one too.
        if (g_job.agent)
            CloseHandle(g_job.agent);
        g_job.agent = nullptr;
        g_job.not_started = false;
    } else {
        for (const HANDLE handle : {g_job.agent, g_job.kill, g_job.job}) {
            if (handle)
                CloseHandle(handle); // a job before this one (the tests start several)
        }
        g_job = Job{};
        g_job.marker = marker_of(start);
    }
    if (!g_job.job && !make_job(marker_of(start))) {
        write_line(log, "velquint-runner: cannot make the job object: " +
                            error_text(GetLastError()) + "\n");
        return false;
    }
    const std::wstring folder = wide_from_wtf8(start.folder);
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        const std::string why = attributes == INVALID_FILE_ATTRIBUTES ? error_text(GetLastError())
                                                                      : error_text(ERROR_DIRECTORY);
        return not_started(log, "cannot enter repository " + start.folder + ": " + why);
    }
    const std::wstring program =
        find_agent(wide_from_wtf8(start.agent), folder, wide_from_wtf8(start.path));
    if (program.empty())
        return not_started(log, "cannot start agent " + start.agent + ": " +
                                    error_text(ERROR_FILE_NOT_FOUND));

    // A program splits the tail of its command line itself; a batch file's is split here, as a
    // program would, and each argument passed on through cmd.exe unchanged, or refused.
    std::wstring application = program;
    std::string line = "\"" + narrow(program) + "\"";
    if (!start.command_tail.empty())
        line += " " + start.command_tail;
    if (has_ending(program, kScriptEndings)) {
        std::vector<std::string> arguments = split_command_line("x " + start.command_tail);
        arguments.erase(arguments.begin());
        application = system_folder() + L"\\cmd.exe";
        std::string why;
        if (!batch_command_line(narrow(application), narrow(program), arguments, &line, &why))
            return not_started(log, "cannot start agent " + start.agent + ": " + why);
    }
    std::wstring command_line = wide_from_wtf8(line);
    std::wstring environment = environment_block(start.environment);

    const HANDLE null = open_null(true);
    const HANDLE output = inheritable_copy(log);
    bool started = false;
    DWORD start_error = ERROR_NOT_ENOUGH_MEMORY;
    PROCESS_INFORMATION process = {};
    if (null && output) {
        HandleList handles({null, output});
        STARTUPINFOEXW startup = {};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = null;
        startup.StartupInfo.hStdOutput = output;
        startup.StartupInfo.hStdError = output;
        startup.lpAttributeList = handles.list();
        // Suspended until it is in the job, so that nothing it starts escapes the job.
        started =
            handles.list() &&
            CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                           EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED |
                               CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                           environment.data(), folder.c_str(), &startup.StartupInfo, &process);
        start_error = GetLastError();
    }
    for (const HANDLE handle : {null, output}) {
        if (handle)
            CloseHandle(handle);
    }
    if (!started) {
        if (start_error == ERROR_DIRECTORY)
            return not_started(log, "cannot enter repository " + start.folder + ": " +
                                        error_text(start_error));
        return not_started(log,
                           "cannot start agent " + start.agent + ": " + error_text(start_error));
    }
    if (!AssignProcessToJobObject(g_job.job, process.hProcess)) {
        const DWORD error = GetLastError();
        TerminateProcess(process.hProcess, kAgentNotStarted);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return not_started(log, "cannot start agent " + start.agent +
                                    " in its job object: " + error_text(error));
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    g_job.agent = process.hProcess;
    return true;
}

void wait_for_agent(AgentEnd* end, int64_t limit_milliseconds) {
    if (g_job.not_started) {
        end->ended = true;
        end->code = kAgentNotStarted;
        end->signal = 0;
        return;
    }
    if (!g_job.agent)
        return;
    const HANDLE waits[] = {g_job.agent, g_job.kill};
    // A limit longer than one wait takes (49 days) is waited for in parts.
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limit_milliseconds);
    for (;;) {
        DWORD part = INFINITE;
        if (limit_milliseconds > 0) {
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) {
                end->timed_out = true;
                return;
            }
            part = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, kLongestWaitPart));
        }
        const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, part);
        if (woke == WAIT_FAILED)
            return; // lost track of the agent
        if (woke != WAIT_TIMEOUT)
            break;
    }
    if (WaitForSingleObject(g_job.kill, 0) == WAIT_OBJECT_0)
        end->killed = true;
    note_agent_end(end);
}

void end_job_processes(AgentEnd* end, int) {
    if (!g_job.job)
        return;
    // No grace: nothing but the end of the process reaches a detached one.
    if (processes_in(g_job.job) != 0)
        TerminateJobObject(g_job.job, kEndedExitCode);
    wait_until_empty(g_job.job, kEndWaitMilliseconds, end);
    if (g_job.agent && !end->ended)
        WaitForSingleObject(g_job.agent, kEndWaitMilliseconds);
    note_agent_end(end);
}

bool end_asked_from_outside() {
    return false; // a kill is the kill event, which wait_for_agent and end_job_processes see
}

void forget_end_asked() {
    // A kill sets the event of its own job alone (named by the job's marker).
}

std::string agent_problem(const AgentStart& start) {
    const std::wstring folder = wide_from_wtf8(start.folder);
    if (!find_agent(wide_from_wtf8(start.agent), folder, wide_from_wtf8(start.path)).empty())
        return {};
    if (start.agent.find_first_of("\\/:") != std::string::npos)
        return "agent " + start.agent + " is not a program file";
    return "cannot find agent " + start.agent + " along the job's PATH";
}

} // namespace os
