// Windows side of the platform layer. Texts are UTF-8 inside the client and UTF-16 at the
// system's edge, so that any name or argument survives whatever the ANSI code page is. A tool is
// started with CreateProcess on the built line itself, never through cmd.exe.
#include "platform.h"
#include "win_args.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace {

constexpr DWORD kRelayChunk = 8192;
// CreateProcess refuses a command line of 32767 characters or more; the submit line may hold
// 32767, so the longest one loses its last character here, the way the line itself is cut.
constexpr std::size_t kCommandLineLimit = 32766;
// Tried in this order along PATH. Scripts (.bat, .cmd) would need cmd.exe and are not run.
constexpr const wchar_t* kToolEndings[] = {L".com", L".exe"};

std::wstring to_wide(const char* text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1)
        MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), n);
    return wide;
}

} // namespace

std::string utf8_from_wide(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), n, nullptr, nullptr);
    return narrow;
}

namespace {

bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The tool's file: along PATH only, never the current folder first, so that a file planted in
// a repository cannot stand in for a tool.
std::wstring find_tool(const std::wstring& name) {
    if (name.empty())
        return {};
    if (name.find_first_of(L"\\/:") != std::wstring::npos)
        return is_file(name) ? name : std::wstring{};
    const wchar_t* path = _wgetenv(L"PATH");
    const std::wstring entries = path ? path : L"";
    std::size_t start = 0;
    while (start <= entries.size()) {
        std::size_t end = entries.find(L';', start);
        if (end == std::wstring::npos)
            end = entries.size();
        std::wstring dir = entries.substr(start, end - start);
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
            dir = dir.substr(1, dir.size() - 2);
        if (!dir.empty()) {
            if (dir.back() != L'\\' && dir.back() != L'/')
                dir += L'\\';
            for (const wchar_t* ending : kToolEndings) {
                const std::wstring candidate = dir + name + ending;
                if (is_file(candidate))
                    return candidate;
            }
        }
        start = end + 1;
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

void platform_init() {
    // Relayed output and printed logs are bytes, not text: no newline translation.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

const char* env_lookup(const char* name) {
    static std::map<std::string, std::string> values;
    const wchar_t* value = _wgetenv(to_wide(name).c_str());
    if (!value)
        return nullptr;
    std::string& slot = values[name];
    slot = utf8_from_wide(value);
    return slot.c_str();
}

bool path_exists(const char* path) {
    struct _stat64 st;
    return _wstat64(to_wide(path).c_str(), &st) == 0;
}

bool path_is_directory(const char* path) {
    struct _stat64 st;
    return _wstat64(to_wide(path).c_str(), &st) == 0 && (st.st_mode & _S_IFDIR) != 0;
}

int64_t clock_seconds() {
    return static_cast<int64_t>(_time64(nullptr));
}

void sleep_milliseconds(int milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds));
}

void write_stdout(const void* data, std::size_t size) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD written = 0;
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        if (!WriteFile(out, p, chunk, &written, nullptr) || written == 0)
            return;
        p += written;
        size -= written;
    }
}

bool log_open(const char* path, LogFile* file) {
    // Shared for writing and deleting, so that the runner can go on appending and moving it.
    HANDLE handle = CreateFileW(to_wide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return false;
    }
    file->handle = reinterpret_cast<intptr_t>(handle);
    return true;
}

int64_t log_size(const LogFile& file) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(file.handle), &size))
        return 0;
    return size.QuadPart;
}

int64_t log_read_at(const LogFile& file, int64_t offset, void* buffer, std::size_t size) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(file.handle), buffer, static_cast<DWORD>(size), &got,
                  &at))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return got;
}

int64_t log_send_to_stdout(const LogFile&, int64_t, int64_t) {
    return -1; // no kernel copy to a console or pipe here
}

void log_close(const LogFile& file) {
    CloseHandle(reinterpret_cast<HANDLE>(file.handle));
}

int run_tool_line(const char* line) {
    const std::vector<std::string> args = split_command_line(line);
    const std::wstring tool = find_tool(to_wide(args[0].c_str()));
    if (tool.empty()) {
        std::fprintf(stderr, "velquint-cli-pipeline: %s: command not found\n", args[0].c_str());
        return kToolNotStarted;
    }

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0))
        return kToolNotStarted;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0); // only the tool's end is passed on

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritable(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = inheritable(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    std::wstring command_line = to_wide(line); // CreateProcessW may write into it
    if (command_line.size() > kCommandLineLimit)
        command_line.resize(kCommandLineLimit);
    const BOOL started = CreateProcessW(tool.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        0, nullptr, nullptr, &startup, &process);
    CloseHandle(write_end);
    if (startup.hStdInput)
        CloseHandle(startup.hStdInput);
    if (startup.hStdError)
        CloseHandle(startup.hStdError);
    if (!started) {
        CloseHandle(read_end);
        std::fprintf(stderr, "velquint-cli-pipeline: %s: cannot be started\n", args[0].c_str());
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
