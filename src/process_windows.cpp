// Windows: finding a runner tool and starting it with CreateProcess on the built line itself,
// never through cmd.exe, relaying its standard output and waiting for its end, through Ctrl-C.
#include "platform.h"
#include "win_args.h"
#include "win_find.h"
#include "wtf8.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr DWORD kRelayChunk = 8192;
// What the tool's output pipe holds before the tool's writes wait for the relay.
constexpr DWORD kPipeBuffer = 65536;
// CreateProcess takes a command line of at most 32766 UTF-16 units (32767 with its end).
constexpr std::size_t kCommandLineLimit = 32766;
// Tried in this order along PATH. Scripts (.bat, .cmd) would need cmd.exe and are not run.
constexpr const wchar_t* kToolEndings[] = {L".com", L".exe"};

bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The tool's file: along PATH only, never the current folder, so that a file planted in a
// repository cannot stand in for a tool; entries that are not absolute are passed over.
std::wstring find_tool(const std::wstring& name) {
    if (name.empty())
        return {};
    if (name.find_first_of(L"\\/:") != std::wstring::npos)
        return is_file(name) ? name : std::wstring{};
    const wchar_t* path = _wgetenv(L"PATH");
    for (const std::wstring& candidate : path_candidates(
             name, path ? path : L"", {std::begin(kToolEndings), std::end(kToolEndings)})) {
        if (is_file(candidate))
            return candidate;
    }
    return {};
}

HANDLE inheritable(DWORD which) {
    HANDLE source = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (source && source != INVALID_HANDLE_VALUE)
        DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS);
    return copy;
}

// Set by the console control handler for each Ctrl-C or Ctrl-Break; made once, and never closed,
// since a handler may run at any moment until the process ends.
HANDLE console_interrupt = nullptr;

// Ctrl-C and Ctrl-Break reach every process of the console, the tool among them: the tool
// decides what they mean, and the client stays to relay its output and end with its status. The
// handler only tells the relay (see relay_output). Other events (the console closing, a log-off,
// a shut-down) are left to the default, which ends the client.
BOOL WINAPI on_console_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    SetEvent(console_interrupt);
    return TRUE;
}

// A pipe for the tool's output, its read end overlapped so that the relay can wait for a read and
// a Ctrl-C at once, and look into the pipe meanwhile (a synchronous pipe serialises all of that
// behind the pending read). CreatePipe gives no overlapped end, so the pipe is named, for this
// process alone: the first and only instance, local clients only.
bool make_output_pipe(HANDLE* read_end, HANDLE* write_end) {
    static unsigned serial = 0;
    const std::wstring name = L"\\\\.\\pipe\\velquint-cli-pipeline." +
                              std::to_wstring(GetCurrentProcessId()) + L"." +
                              std::to_wstring(GetTickCount64()) + L"." + std::to_wstring(++serial);
    *read_end = CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kPipeBuffer, kPipeBuffer, 0, nullptr);
    if (*read_end == INVALID_HANDLE_VALUE)
        return false;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    *write_end = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (*write_end == INVALID_HANDLE_VALUE) {
        CloseHandle(*read_end);
        return false;
    }
    return true;
}

// True when the tool has exited but something else still holds its output open (a process it
// left behind), with nothing to read now: the relay would wait for as long as that lives.
bool held_up_after_tool(HANDLE tool, HANDLE output) {
    DWORD available = 0;
    return WaitForSingleObject(tool, 0) == WAIT_OBJECT_0 &&
           PeekNamedPipe(output, nullptr, 0, nullptr, &available, nullptr) && available == 0;
}

// Copies the tool's output to ours until it ends. A Ctrl-C is the tool's to act on while it runs;
// once it has exited and only a process it left behind holds the output open, the Ctrl-C acts on
// the client itself, as it would with no handler, so that the client can always be stopped.
void relay_output(HANDLE tool, HANDLE output) {
    char chunk[kRelayChunk];
    OVERLAPPED read = {};
    read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (;;) {
        DWORD got = 0;
        const bool read_now = ReadFile(output, chunk, sizeof chunk, nullptr, &read);
        if (!read_now && GetLastError() != ERROR_IO_PENDING)
            break; // the end of the output (a broken pipe) or a failed read
        const HANDLE waits[] = {read.hEvent, console_interrupt};
        while (!read_now &&
               WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
            ResetEvent(console_interrupt);
            if (held_up_after_tool(tool, output))
                ExitProcess(STATUS_CONTROL_C_EXIT);
        }
        if (!GetOverlappedResult(output, &read, &got, TRUE) || got == 0)
            break;
        write_stdout(chunk, got);
    }
    CloseHandle(read.hEvent);
}

} // namespace

bool tool_line_fits(const char* line) {
    return utf16_length(line) <= kCommandLineLimit;
}

int run_tool_line(const char* line) {
    const std::vector<std::string> args = split_command_line(line);
    const std::wstring tool = find_tool(wide_from_wtf8(args[0]));
    if (tool.empty()) {
        std::fprintf(stderr, "velquint-cli-pipeline: %s: command not found\n", args[0].c_str());
        return kToolNotStarted;
    }

    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!make_output_pipe(&read_end, &write_end)) {
        std::fprintf(stderr, "velquint-cli-pipeline: pipe: error %lu\n", GetLastError());
        return kToolNotStarted;
    }

    // Exactly the tool's three standard handles are passed on, as the POSIX side closes every
    // descriptor above 2: a caller's inheritable handle kept open by a helper the tool starts
    // (a runner's supervisor) would hold the caller's pipe open long after we are gone.
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inheritable(STD_INPUT_HANDLE);
    startup.StartupInfo.hStdOutput = write_end;
    startup.StartupInfo.hStdError = inheritable(STD_ERROR_HANDLE);
    std::vector<HANDLE> passed = {write_end};
    for (HANDLE h : {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdError}) {
        if (h)
            passed.push_back(h);
    }
    SIZE_T attributes_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributes_size);
    std::vector<char> attributes(attributes_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    const bool listed =
        InitializeProcThreadAttributeList(list, 1, 0, &attributes_size) &&
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, passed.data(),
                                  passed.size() * sizeof(HANDLE), nullptr, nullptr);
    startup.lpAttributeList = listed ? list : nullptr;

    // Set up before the tool can see a Ctrl-C, so that the client never ends before it. One
    // pressed while the tool is still being started may miss the tool; the client stays all the
    // same, and a second press reaches it.
    if (!console_interrupt)
        console_interrupt = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_control, TRUE);
    PROCESS_INFORMATION process = {};
    std::wstring command_line = wide_from_wtf8(line); // CreateProcessW may write into it
    const BOOL started = CreateProcessW(tool.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        listed ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr, nullptr,
                                        &startup.StartupInfo, &process);
    const DWORD start_error = GetLastError();
    if (listed)
        DeleteProcThreadAttributeList(list);
    CloseHandle(write_end);
    if (startup.StartupInfo.hStdInput)
        CloseHandle(startup.StartupInfo.hStdInput);
    if (startup.StartupInfo.hStdError)
        CloseHandle(startup.StartupInfo.hStdError);
    if (!started) {
        SetConsoleCtrlHandler(on_console_control, FALSE);
        CloseHandle(read_end);
        std::fprintf(stderr, "velquint-cli-pipeline: CreateProcess %s: error %lu\n",
                     args[0].c_str(), start_error);
        return kToolNotStarted;
    }
    CloseHandle(process.hThread);

    relay_output(process.hProcess, read_end);
    CloseHandle(read_end);

    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = kToolNotStarted;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
