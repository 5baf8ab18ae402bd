// Windows: finding a runner tool and starting it with CreateProcess on the built line itself,
// never through cmd.exe, relaying its standard output and waiting for its end.
#include "platform.h"
#include "win_args.h"
#include "wtf8.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

namespace {

constexpr DWORD kRelayChunk = 8192;
// CreateProcess takes a command line of at most 32766 UTF-16 units (32767 with its end).
constexpr std::size_t kCommandLineLimit = 32766;
// Tried in this order along PATH. Scripts (.bat, .cmd) would need cmd.exe and are not run.
constexpr const wchar_t* kToolEndings[] = {L".com", L".exe"};

bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A drive and a separator ("C:\"), or a UNC path ("\\server\share"). Anything else, "."
// or "bin" or "\tools" among them, depends on where the caller stands.
bool is_absolute(const std::wstring& dir) {
    const bool drive = dir.size() >= 3 && iswalpha(dir[0]) && dir[1] == L':' &&
                       (dir[2] == L'\\' || dir[2] == L'/');
    const bool unc = dir.size() >= 3 && (dir[0] == L'\\' || dir[0] == L'/') &&
                     (dir[1] == L'\\' || dir[1] == L'/');
    return drive || unc;
}

// The entries of PATH as cmd.exe reads them: ";" separates, except inside double quotes, which
// group and are then removed.
std::vector<std::wstring> path_entries(const std::wstring& path) {
    std::vector<std::wstring> entries(1);
    bool quoted = false;
    for (const wchar_t c : path) {
        if (c == L'"')
            quoted = !quoted;
        else if (c == L';' && !quoted)
            entries.emplace_back();
        else
            entries.back() += c;
    }
    return entries;
}

// The tool's file: along PATH only, never the current folder, so that a file planted in a
// repository cannot stand in for a tool; entries that are not absolute are passed over.
std::wstring find_tool(const std::wstring& name) {
    if (name.empty())
        return {};
    if (name.find_first_of(L"\\/:") != std::wstring::npos)
        return is_file(name) ? name : std::wstring{};
    const wchar_t* path = _wgetenv(L"PATH");
    for (std::wstring dir : path_entries(path ? path : L"")) {
        if (!is_absolute(dir))
            continue;
        if (dir.back() != L'\\' && dir.back() != L'/')
            dir += L'\\';
        for (const wchar_t* ending : kToolEndings) {
            const std::wstring candidate = dir + name + ending;
            if (is_file(candidate))
                return candidate;
        }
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

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        std::fprintf(stderr, "velquint-cli-pipeline: CreatePipe: error %lu\n", GetLastError());
        return kToolNotStarted;
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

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
        CloseHandle(read_end);
        std::fprintf(stderr, "velquint-cli-pipeline: CreateProcess %s: error %lu\n",
                     args[0].c_str(), start_error);
        return kToolNotStarted;
    }
    CloseHandle(process.hThread);

    char chunk[kRelayChunk];
    DWORD got = 0;
    while (ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0)
        write_stdout(chunk, got);
    CloseHandle(read_end);

    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = kToolNotStarted;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
