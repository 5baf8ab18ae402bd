// The runner's processes and supervision on Windows (runner/os/processes_windows.cpp), run
// under wine by the Windows stage: real processes, a real job object, real files in a temporary
// folder. The program is its own agent, grandchild and supervisor, chosen by its first argument.
// Every wait polls with a deadline; a watchdog ends a run that hangs.
#include "os/os.h"
#include "win_find.h"
#include "wtf8.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr DWORD kDeadlineMilliseconds = 20000;
constexpr DWORD kWatchdogMilliseconds = 120000;
constexpr DWORD kPollMilliseconds = 10;
// How long a sleeping agent or grandchild lives unless it is ended: far longer than any check.
constexpr DWORD kSleepMilliseconds = 100000;
constexpr int64_t kEndedExitCode = 0xC000013A;
// The lock the runner takes on a log: one byte far past any end (the store's files layer owns
// it; this test links the processes layer alone).
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

int failures = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
    std::fflush(stdout);
    if (!ok)
        ++failures;
}

std::string narrow(const std::wstring& text) {
    return wtf8_from_utf16(
        std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::string own_path() {
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    return narrow(std::wstring(path, length));
}

std::string read_text(const std::string& path) {
    const HANDLE file = CreateFileW(wide_from_wtf8(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    std::string text;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0)
        text.append(chunk, got);
    CloseHandle(file);
    return text;
}

// Written under another name and moved, so that a reader never sees half of it.
void write_text(const std::string& path, const std::string& text) {
    const std::wstring temporary = wide_from_wtf8(path + ".tmp");
    const HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    MoveFileExW(temporary.c_str(), wide_from_wtf8(path).c_str(), MOVEFILE_REPLACE_EXISTING);
}

bool exists(const std::string& path) {
    return GetFileAttributesW(wide_from_wtf8(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

template <typename Condition> bool poll_until(Condition condition) {
    const ULONGLONG deadline = GetTickCount64() + kDeadlineMilliseconds;
    while (!condition()) {
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(kPollMilliseconds);
    }
    return true;
}

// Starts this program with `arguments`, inheriting nothing; its process handle, or null. One
// that `breaks_away` leaves the job object it would be in, as a supervisor does.
HANDLE start_self(const std::string& arguments, bool breaks_away = false) {
    std::wstring line = wide_from_wtf8("\"" + own_path() + "\" " + arguments);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                        breaks_away ? CREATE_BREAKAWAY_FROM_JOB : 0, nullptr, nullptr, &startup,
                        &process))
        return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

DWORD wait_exit(HANDLE process) {
    DWORD code = 0xFFFFFFFF;
    if (WaitForSingleObject(process, kDeadlineMilliseconds) == WAIT_OBJECT_0)
        GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return code;
}

os::File open_log(const std::string& path) {
    const HANDLE file = CreateFileW(wide_from_wtf8(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? os::kNone : reinterpret_cast<os::File>(file);
}

os::File open_for_lock(const std::string& path) {
    const HANDLE file = CreateFileW(wide_from_wtf8(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? os::kNone : reinterpret_cast<os::File>(file);
}

// A process as the agents write it: "<pid> <start>".
struct Process {
    int64_t pid = 0;
    int64_t start = 0;
};

// The agent and its grandchild, as an agent run with --spawn wrote them, and its marker.
struct Spawned {
    Process agent;
    Process grandchild;
    std::string marker;
};

bool read_spawned(const std::string& path, Spawned* spawned) {
    std::istringstream in(read_text(path));
    return static_cast<bool>(in >> spawned->agent.pid >> spawned->agent.start >>
                             spawned->grandchild.pid >> spawned->grandchild.start >>
                             spawned->marker);
}

bool gone(const Process& process) {
    return !os::process_living(process.pid, process.start);
}

std::string temp_folder() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    const std::string folder = narrow(base) + "vq-os-processes-" +
                               std::to_string(GetCurrentProcessId()) + "-" +
                               std::to_string(GetTickCount64());
    CreateDirectoryW(wide_from_wtf8(folder).c_str(), nullptr);
    return folder;
}

std::string environment_value(const char* name) {
    wchar_t value[32768];
    const DWORD length = GetEnvironmentVariableW(wide_from_wtf8(name).c_str(), value, 32768);
    return length > 0 && length < 32768 ? narrow(std::wstring(value, length)) : std::string();
}

// What every agent of the tests is given: enough of ours for a program to start, a variable the
// job's own settings would name as the marker (in another case), and the marker last.
os::AgentStart agent_start(const std::string& folder, const std::string& agent,
                           const std::string& tail, const std::string& marker) {
    os::AgentStart start;
    start.folder = folder;
    start.agent = agent;
    start.command_tail = tail;
    start.environment = {"SystemRoot=" + environment_value("SystemRoot"),
                         "PATH=" + environment_value("PATH"), "vq_runner_job=planted", marker};
    start.path = environment_value("PATH");
    return start;
}

// ---- The program's other parts: agent, grandchild, supervisor ----

// An agent: starts a grandchild that sleeps (out of the job where it `breaks_away`), writes both
// and its marker to `file`, then sleeps too or (`exit_now`) ends.
int spawn(const std::string& file, bool exit_now, bool breaks_away) {
    HANDLE grandchild = start_self("--sleep", breaks_away);
    if (!grandchild)
        return 3;
    const int64_t pid = GetProcessId(grandchild);
    write_text(file, std::to_string(os::own_pid()) + " " +
                         std::to_string(os::process_start(os::own_pid())) + " " +
                         std::to_string(pid) + " " + std::to_string(os::process_start(pid)) +
                         " VQ_RUNNER_JOB=" + environment_value("VQ_RUNNER_JOB") + "\n");
    CloseHandle(grandchild);
    if (!exit_now)
        Sleep(kSleepMilliseconds);
    return 0;
}

// A supervisor as the runner's is: its agent spawns, and it waits for it.
int supervise_for_test(const std::string& folder, const std::string& marker,
                       const std::string& log_path, const std::string& file) {
    os::become_supervisor("test", {});
    const os::File log = open_log(log_path);
    if (!os::start_agent(agent_start(folder, own_path(), "--spawn \"" + file + "\"", marker), log))
        return 3;
    os::AgentEnd end;
    os::wait_for_agent(&end);
    os::end_job_processes(&end, 0);
    return 0;
}

// The supervise function that launch_supervisor's child runs: says in the log that it runs,
// then waits for the test's word to end.
int supervise_until_stopped(const std::string& id, os::File log, os::File) {
    const std::string line = "supervising " + id + "\n";
    DWORD written = 0;
    WriteFile(reinterpret_cast<HANDLE>(log), line.data(), static_cast<DWORD>(line.size()), &written,
              nullptr);
    const std::string stop = environment_value("VQ_TEST_STOP");
    const ULONGLONG deadline = GetTickCount64() + kSleepMilliseconds;
    while (!exists(stop) && GetTickCount64() < deadline)
        Sleep(kPollMilliseconds);
    return 0;
}

// ---- The checks ----

void check_identity(const std::string& folder) {
    const int64_t start = os::process_start(os::own_pid());
    check(start > 0 && start == os::process_start(os::own_pid()),
          "a process's start is known and the same at each look");
    check(os::process_living(os::own_pid(), start), "a living process is living");
    check(!os::process_living(os::own_pid(), start + 1),
          "the same pid with another start is another process");
    const std::string file = folder + "\\boot";
    const DWORD code = wait_exit(start_self("--boot-id \"" + file + "\""));
    check(code == 0 && read_text(file) == os::boot_id() && os::boot_id() != "?",
          "the boot id is the same in another process (" + os::boot_id() + ")");
    // An ended process whose handle is still held keeps its number, but is gone.
    const HANDLE child = start_self("--exit");
    WaitForSingleObject(child, kDeadlineMilliseconds);
    check(os::process_start(GetProcessId(child)) == -1, "an ended process has no start");
    CloseHandle(child);
}

void check_grandchild_ends_with_job(const std::string& folder) {
    const std::string file = folder + "\\grand";
    const std::string marker = "VQ_RUNNER_JOB=grand@test-" + std::to_string(os::own_pid());
    const os::File log = open_log(folder + "\\grand.log");
    check(os::start_agent(
              agent_start(folder, own_path(), "--spawn-and-exit \"" + file + "\"", marker), log),
          "an agent starts");
    os::AgentEnd end;
    os::wait_for_agent(&end);
    check(end.ended && end.code == 0 && !end.killed, "its end is seen, exit 0, not killed");
    Spawned spawned;
    check(read_spawned(file, &spawned) && !gone(spawned.grandchild),
          "its grandchild outlives it until the job's end");
    check(spawned.marker == marker,
          "the marker reaches the agent, over a variable of the same name in another case");
    os::end_job_processes(&end, 0);
    check(gone(spawned.grandchild) && gone(spawned.agent),
          "after the job's end, agent and grandchild are gone");
    check(os::end_lost_processes(marker), "nothing is left to end for that marker");
    os::close_file(log);
}

void check_breakaway_leaves_the_job(const std::string& folder) {
    const std::string file = folder + "\\away";
    const std::string marker = "VQ_RUNNER_JOB=away@test-" + std::to_string(os::own_pid());
    const os::File log = open_log(folder + "\\away.log");
    os::start_agent(agent_start(folder, own_path(), "--spawn-breakaway \"" + file + "\"", marker),
                    log);
    os::AgentEnd end;
    os::wait_for_agent(&end);
    os::end_job_processes(&end, 0);
    Spawned spawned;
    check(read_spawned(file, &spawned) && gone(spawned.agent) && !gone(spawned.grandchild),
          "a process that leaves the job on purpose (a supervisor an agent launched) outlives it");
    if (const HANDLE away = OpenProcess(PROCESS_TERMINATE, FALSE, spawned.grandchild.pid)) {
        TerminateProcess(away, 0);
        CloseHandle(away);
    }
    os::close_file(log);
}

void check_kill_from_another_process(const std::string& folder) {
    const std::string file = folder + "\\killed";
    const std::string marker = "VQ_RUNNER_JOB=killed@test-" + std::to_string(os::own_pid());
    const os::File log = open_log(folder + "\\killed.log");
    check(os::start_agent(agent_start(folder, own_path(), "--spawn \"" + file + "\"", marker), log),
          "a sleeping agent starts");
    Spawned spawned;
    check(poll_until([&] { return read_spawned(file, &spawned); }), "it started a grandchild");
    const int64_t self = os::own_pid();
    const DWORD asked =
        wait_exit(start_self("--ask-end " + std::to_string(self) + " " +
                             std::to_string(os::process_start(self)) + " " + marker));
    check(asked == 0, "another process asks the supervisor to end the job");
    os::AgentEnd end;
    os::wait_for_agent(&end); // the watchdog ends the test if the kill never comes
    check(end.killed && end.ended && end.code == static_cast<int>(kEndedExitCode),
          "the supervisor sees its agent end by a kill");
    os::end_job_processes(&end, 0);
    check(gone(spawned.grandchild) && gone(spawned.agent), "agent and grandchild are gone");
    const DWORD stale =
        wait_exit(start_self("--ask-end " + std::to_string(self) + " " +
                             std::to_string(os::process_start(self) + 1) + " " + marker));
    check(stale == 1, "a supervisor whose start differs is not asked");
    os::close_file(log);
}

// A time limit: the wait returns with the agent still running, and the job's end takes it and
// its grandchild. Another attempt of the same job keeps its kill event, so that a kill asked
// between two attempts ends the next one at once.
void check_time_limit_and_next_attempt(const std::string& folder) {
    const std::string file = folder + "\\limited";
    const std::string marker = "VQ_RUNNER_JOB=limited@test-" + std::to_string(os::own_pid());
    const os::File log = open_log(folder + "\\limited.log");
    check(os::start_agent(agent_start(folder, own_path(), "--spawn \"" + file + "\"", marker), log),
          "an agent under a time limit starts");
    Spawned spawned;
    check(poll_until([&] { return read_spawned(file, &spawned); }), "it started a grandchild");
    os::AgentEnd end;
    os::wait_for_agent(&end, 1); // far shorter than the agent's sleep
    check(end.timed_out && !end.ended && !end.killed, "the wait ends at its limit");
    os::end_job_processes(&end, 0);
    check(end.ended && gone(spawned.grandchild) && gone(spawned.agent),
          "the job's end takes the agent and its grandchild");
    const int64_t self = os::own_pid();
    const DWORD asked =
        wait_exit(start_self("--ask-end " + std::to_string(self) + " " +
                             std::to_string(os::process_start(self)) + " " + marker));
    check(asked == 0, "a kill is asked between two attempts");
    check(os::start_agent(agent_start(folder, own_path(), "--sleep", marker), log),
          "the next attempt starts");
    os::AgentEnd next;
    os::wait_for_agent(&next); // the watchdog ends the test if the kill was lost
    check(next.killed, "the next attempt sees the kill asked before it started");
    os::end_job_processes(&next, 0);
    os::close_file(log);
}

void check_supervisor_killed_from_outside(const std::string& folder) {
    const std::string file = folder + "\\lost";
    const std::string marker = "VQ_RUNNER_JOB=lost@test-" + std::to_string(os::own_pid());
    const HANDLE supervisor = start_self("--supervise \"" + folder + "\" " + marker + " \"" +
                                         folder + "\\lost.log\" \"" + file + "\"");
    Spawned spawned;
    check(supervisor && poll_until([&] { return read_spawned(file, &spawned); }),
          "a supervisor's agent started a grandchild");
    TerminateProcess(supervisor, 9);
    WaitForSingleObject(supervisor, kDeadlineMilliseconds);
    CloseHandle(supervisor);
    check(poll_until([&] { return gone(spawned.agent) && gone(spawned.grandchild); }),
          "the supervisor killed from outside takes agent and grandchild with it");
    check(os::end_lost_processes(marker), "a settling tool finds nothing left of the job");
}

// A submit tool as the runner's: holds the log's lock, answers, launches the supervisor and
// ends. It keeps its caller's pipe (no let_caller_go), so that the supervisor is seen to hold
// nothing of it.
int launch_for_test(const std::string& log_path) {
    const os::File log = open_log(log_path);
    const os::File lock = open_for_lock(log_path);
    if (!os::lock_file(lock, false))
        return 3;
    const std::string answer = "answer\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), answer.data(), static_cast<DWORD>(answer.size()),
              &written, nullptr);
    const bool launched = os::launch_supervisor("job-1", log, lock, supervise_until_stopped);
    os::close_file(lock);
    os::close_file(log);
    return launched ? 0 : 4;
}

// Reads `pipe` to its end: what it held, or "(no end)" when it stays open past the deadline.
std::string read_to_end(HANDLE pipe) {
    std::string text;
    const ULONGLONG deadline = GetTickCount64() + kDeadlineMilliseconds;
    while (GetTickCount64() < deadline) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
            return text; // every writer has let it go
        if (available == 0) {
            Sleep(kPollMilliseconds);
            continue;
        }
        char chunk[256];
        DWORD got = 0;
        if (!ReadFile(pipe, chunk, sizeof chunk, &got, nullptr))
            return text;
        text.append(chunk, got);
    }
    return "(no end)";
}

// Starts this program with `arguments`, its standard output a pipe of ours (as the client gives
// a runner tool), its errors to a file (wine gives every process the caller's standard error).
HANDLE start_self_piped(const std::string& arguments, const std::string& errors_path,
                        HANDLE* read_end) {
    HANDLE write_end = nullptr;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    CreatePipe(read_end, &write_end, &inherit, 0);
    SetHandleInformation(*read_end, HANDLE_FLAG_INHERIT, 0);
    const HANDLE errors =
        CreateFileW(wide_from_wtf8(errors_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::wstring line = wide_from_wtf8("\"" + own_path() + "\" " + arguments);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = errors;
    PROCESS_INFORMATION process = {};
    const bool started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    CloseHandle(write_end);
    CloseHandle(errors);
    if (!started)
        return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

void check_let_caller_go(const std::string& folder) {
    HANDLE read_end = nullptr;
    const HANDLE tool = start_self_piped("--let-go", folder + "\\let-go.err", &read_end);
    const std::string answer = read_to_end(read_end);
    CloseHandle(read_end);
    check(answer == "answer\n" && WaitForSingleObject(tool, 0) == WAIT_TIMEOUT,
          "a tool that lets its caller go ends its caller's pipe while it goes on: " + answer);
    TerminateProcess(tool, 0);
    CloseHandle(tool);
}

void check_launch_hands_the_lock_over(const std::string& folder) {
    const std::string log_path = folder + "\\launched.log";
    const std::string stop = folder + "\\stop";
    SetEnvironmentVariableW(L"VQ_TEST_STOP", wide_from_wtf8(stop).c_str());
    HANDLE read_end = nullptr;
    const ULONGLONG before = GetTickCount64();
    const HANDLE launcher =
        start_self_piped("--launch \"" + log_path + "\"", folder + "\\launch.err", &read_end);
    check(launcher != nullptr, "a launcher starts");
    if (!launcher)
        return;
    const std::string answer = read_to_end(read_end);
    std::printf("  (the caller's pipe ended after %llu ms)\n", GetTickCount64() - before);
    CloseHandle(read_end);
    check(
        answer == "answer\n",
        "the caller has the answer and the end of its pipe, which the supervisor does not hold: " +
            answer);
    check(wait_exit(launcher) == 0, "the launcher launched a supervisor and ended");
    check(poll_until([&] { return read_text(log_path) == "supervising job-1\n"; }),
          "the supervisor runs, writing to the log it inherited");
    const os::File probe = open_for_lock(log_path);
    check(!os::lock_file(probe, false),
          "the supervisor holds the log's lock, its launcher gone, its caller's pipe let go");
    write_text(stop, "");
    check(poll_until([&] { return os::lock_file(probe, false); }),
          "the lock is free once the supervisor has ended");
    os::close_file(probe);
}

// Runs `agent` with `tail` in `repo` with the job's PATH `path`: the log, and the end.
std::string run_agent(const std::string& repo, const std::string& agent, const std::string& tail,
                      const std::string& path, const std::string& log_path, os::AgentEnd* end) {
    os::AgentStart start =
        agent_start(repo, agent, tail, "VQ_RUNNER_JOB=path@test-" + std::to_string(os::own_pid()));
    start.path = path;
    const os::File log = open_log(log_path);
    os::start_agent(start, log);
    os::wait_for_agent(end);
    os::end_job_processes(end, 0);
    os::close_file(log);
    return read_text(log_path);
}

// Runs `program` with `arguments` through cmd.exe on the line batch_command_line makes: what
// it wrote to its standard output.
std::string run_through_cmd(const std::string& program, const std::vector<std::string>& arguments,
                            const std::string& output_path) {
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    const std::string cmd = narrow(system) + "\\cmd.exe";
    std::string line;
    std::string why;
    if (!batch_command_line(cmd, program, arguments, &line, &why))
        return "refused: " + why;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    const HANDLE output =
        CreateFileW(wide_from_wtf8(output_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION process = {};
    std::wstring command_line = wide_from_wtf8(line);
    if (CreateProcessW(wide_from_wtf8(cmd).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
        CloseHandle(process.hThread);
        wait_exit(process.hProcess);
    }
    CloseHandle(output);
    return read_text(output_path);
}

void check_finding_the_agent(const std::string& folder) {
    const std::string repo = folder + "\\repo";
    const std::string bin = folder + "\\bin";
    CreateDirectoryW(wide_from_wtf8(repo).c_str(), nullptr);
    CreateDirectoryW(wide_from_wtf8(bin).c_str(), nullptr);
    // A program planted in the repository, which is also the current folder, under the name
    // the job asks for: never run, though Windows would try the current folder first.
    CopyFileW(wide_from_wtf8(own_path()).c_str(), wide_from_wtf8(repo + "\\vqprobe.exe").c_str(),
              FALSE);
    write_text(bin + "\\vqprobe.cmd", "@echo off\r\necho from path %1 %2\r\n");
    SetCurrentDirectoryW(wide_from_wtf8(repo).c_str());

    // Percent signs are shown below, with a program behind cmd.exe: wine's cmd.exe, unlike
    // Windows's, expands the variables in a batch file's arguments again where the file uses
    // them.
    os::AgentEnd end;
    std::string log = run_agent(repo, "vqprobe", "\"a&b|c>d\" x^y(z)", ".;bin;" + bin,
                                folder + "\\found.log", &end);
    check(end.ended && end.code == 0 && log == "from path \"a&b|c>d\" \"x^y(z)\"\r\n",
          "a .cmd along PATH runs through cmd.exe, not the planted program, its metacharacters "
          "literal: " +
              log);
    const std::string printed = run_through_cmd(
        repo + "\\vqprobe.exe", {"--print", "50%PATH%x", "a&b|c>d", "^!x!"}, folder + "\\cmd.log");
    check(printed == "50%PATH%x\na&b|c>d\n^!x!\n",
          "cmd.exe passes percent signs and metacharacters on unexpanded: " + printed);

    end = {};
    log = run_agent(repo, "vqprobe", "\"a\nb\"", bin, folder + "\\newline.log", &end);
    check(end.ended && end.code == 127 &&
              log == "velquint-runner: cannot start agent vqprobe: argument 1 holds a line break, "
                     "which cmd.exe cannot pass to a batch file\n",
          "a line break for a batch file is refused: " + log);

    end = {};
    log = run_agent(repo, "vqprobe", "", ".;bin", folder + "\\relative.log", &end);
    check(end.ended && end.code == 127 &&
              log == "velquint-runner: cannot start agent vqprobe: No such file or directory\n",
          "PATH entries relative to the current folder are not searched: " + log);

    end = {};
    log = run_agent(folder + "\\gone", "vqprobe", "", bin, folder + "\\gone.log", &end);
    check(end.ended && end.code == 127 &&
              log == "velquint-runner: cannot enter repository " + folder +
                         "\\gone: No such file or directory\n",
          "a missing folder is said in the log: " + log);

    end = {};
    log = run_agent(repo, ".\\vqprobe", "--print \"x y\"", bin, folder + "\\relpath.log", &end);
    check(end.ended && end.code == 0 && log == "x y\n",
          "an agent named with a folder is taken from the job's folder: " + log);
}

DWORD WINAPI watchdog(void*) {
    Sleep(kWatchdogMilliseconds);
    std::printf("FAILED: the test did not end in time\n");
    std::fflush(stdout);
    ExitProcess(3);
}

} // namespace

// The store's lock as the files layer takes it, for this test alone.
namespace os {
bool lock_file(File file, bool wait) {
    OVERLAPPED where = {};
    where.OffsetHigh = kLockOffsetHigh;
    return LockFileEx(reinterpret_cast<HANDLE>(file),
                      LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY), 0, 1, 0,
                      &where);
}
void close_file(File file) {
    if (file != kNone)
        CloseHandle(reinterpret_cast<HANDLE>(file));
}
} // namespace os

int wmain(int argc, wchar_t** wide_argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(narrow(wide_argv[i]));
    const std::string mode = args.empty() ? "" : args[0];
    if (mode == "--sleep") {
        Sleep(kSleepMilliseconds);
        return 0;
    }
    if (mode == "--exit")
        return 0;
    if (mode == "--print") {
        // Written as they are: the C runtime's text mode would add a carriage return.
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string line = args[i] + "\n";
            DWORD written = 0;
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()),
                      &written, nullptr);
        }
        return 0;
    }
    if ((mode == "--spawn" || mode == "--spawn-and-exit" || mode == "--spawn-breakaway") &&
        args.size() == 2)
        return spawn(args[1], mode != "--spawn", mode == "--spawn-breakaway");
    if (mode == "--boot-id" && args.size() == 2) {
        write_text(args[1], os::boot_id());
        return 0;
    }
    if (mode == "--ask-end" && args.size() == 4)
        return os::ask_supervisor_to_end(std::stoll(args[1]), std::stoll(args[2]), args[3]) ? 0 : 1;
    if (mode == "--supervise" && args.size() == 5)
        return supervise_for_test(args[1], args[2], args[3], args[4]);
    if (mode == "--let-go") {
        const std::string answer = "answer\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), answer.data(), static_cast<DWORD>(answer.size()),
                  &written, nullptr);
        os::let_caller_go();
        Sleep(kSleepMilliseconds);
        return 0;
    }
    if (mode == "--launch" && args.size() == 2)
        return launch_for_test(args[1]);
    if (mode == "--supervise-local")
        return os::supervise_local_main({args.begin() + 1, args.end()}, supervise_until_stopped);

    CreateThread(nullptr, 0, watchdog, nullptr, 0, nullptr);
    const std::string folder = temp_folder();
    check_identity(folder);
    check_grandchild_ends_with_job(folder);
    check_breakaway_leaves_the_job(folder);
    check_kill_from_another_process(folder);
    check_time_limit_and_next_attempt(folder);
    check_supervisor_killed_from_outside(folder);
    check_let_caller_go(folder);
    check_launch_hands_the_lock_over(folder);
    check_finding_the_agent(folder);
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
