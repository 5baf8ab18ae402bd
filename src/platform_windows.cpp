// Windows side of the platform layer. Texts are UTF-8 inside the client and UTF-16 at the
// system's edge, so that any name or argument survives whatever the ANSI code page is. A tool is
// started with CreateProcess on the built line itself, never through cmd.exe.
#include "platform.h"
#include "win_args.h"
#include "wtf8.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <fcntl.h>
#include <io.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <vector>

namespace {

constexpr DWORD kRelayChunk = 8192;
// CreateProcess takes a command line of at most 32766 UTF-16 units (32767 with its end).
constexpr std::size_t kCommandLineLimit = 32766;
// Tried in this order along PATH. Scripts (.bat, .cmd) would need cmd.exe and are not run.
constexpr const wchar_t* kToolEndings[] = {L".com", L".exe"};
// How long a write to a full non-blocking pipe waits before it tries again.
constexpr DWORD kFullPipeWaitMilliseconds = 1;

std::wstring to_wide(std::string_view text) {
    const std::u16string wide = utf16_from_wtf8(text);
    return std::wstring(wide.begin(), wide.end());
}

} // namespace

std::string utf8_from_wide(const wchar_t* text) {
    const std::wstring_view view(text);
    return wtf8_from_utf16(std::u16string(view.begin(), view.end()));
}

namespace {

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

char path_separator(const char* home) {
    // A "\\?\" path goes to the file system as it stands: only "\" separates there.
    return std::strncmp(home, "\\\\?\\", 4) == 0 ? '\\' : '/';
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

int64_t monotonic_milliseconds() {
    return static_cast<int64_t>(GetTickCount64());
}

namespace {

// The first failure of a write to standard output, other than a reader gone (empty: none).
std::string stdout_error;
// Once standard output has failed, further writes are not tried.
bool stdout_given_up = false;
// On a console: the start of a character whose end has not been written yet.
std::string console_pending;

void note_stdout_failure(DWORD error) {
    stdout_given_up = true;
    if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || !stdout_error.empty())
        return; // the reader went away: nobody is left who wanted the bytes
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    stdout_error = text ? utf8_from_wide(text) : "error " + std::to_string(error);
    if (text)
        LocalFree(text);
    while (!stdout_error.empty() && (stdout_error.back() == '\n' || stdout_error.back() == '\r'))
        stdout_error.pop_back();
}

// Writes every byte, waiting a moment whenever a non-blocking pipe takes none.
void write_bytes(HANDLE out, const char* p, std::size_t size) {
    while (size > 0 && !stdout_given_up) {
        DWORD written = 0;
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        if (!WriteFile(out, p, chunk, &written, nullptr)) {
            note_stdout_failure(GetLastError());
            return;
        }
        if (written == 0) {
            Sleep(kFullPipeWaitMilliseconds); // a full PIPE_NOWAIT pipe: no error, no room
            continue;
        }
        p += written;
        size -= written;
    }
}

// How many bytes at the end of `text` begin a UTF-8 character that is not finished yet.
std::size_t unfinished_tail(const std::string& text) {
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto c = static_cast<unsigned char>(text[text.size() - back]);
        if ((c & 0xC0) == 0x80)
            continue; // a continuation byte: look further back
        const std::size_t needed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return needed > back ? back : 0;
    }
    return 0;
}

// A console reads bytes in its own code page: text that is UTF-8 goes to it as UTF-16, so that
// it shows as written; anything else goes as bytes, as to a file.
void write_console(HANDLE out, const char* data, std::size_t size) {
    std::string text = console_pending + std::string(data, size);
    const std::size_t held = unfinished_tail(text);
    console_pending = text.substr(text.size() - held);
    text.resize(text.size() - held);
    const std::u16string wide = utf16_from_wtf8(text);
    if (wtf8_from_utf16(wide) != text) {
        write_bytes(out, text.data(), text.size());
        return;
    }
    for (std::size_t done = 0; done < wide.size() && !stdout_given_up;) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16384));
        if (!WriteConsoleW(out, wide.data() + done, chunk, &written, nullptr) || written == 0) {
            note_stdout_failure(GetLastError());
            return;
        }
        done += written;
    }
}

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

} // namespace

void write_stdout(const void* data, std::size_t size) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (is_console(out))
        write_console(out, static_cast<const char*>(data), size);
    else
        write_bytes(out, static_cast<const char*>(data), size);
}

bool stdout_gone() {
    return stdout_given_up;
}

std::string finish_stdout() {
    if (!console_pending.empty()) {
        const std::string rest = console_pending;
        console_pending.clear();
        write_bytes(GetStdHandle(STD_OUTPUT_HANDLE), rest.data(), rest.size());
    }
    return stdout_error;
}

LogOpen log_open(const char* path, LogFile* file) {
    // Shared for writing and deleting, so that the runner can go on appending and moving it.
    HANDLE handle = CreateFileW(to_wide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return LogOpen::kMissing;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_INVALID_NAME:
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_DIRECTORY:
            return LogOpen::kUnreadable;
        default:
            return LogOpen::kFailed;
        }
    }
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return LogOpen::kUnreadable;
    }
    file->handle = reinterpret_cast<intptr_t>(handle);
    return LogOpen::kOpened;
}

namespace {

// The file's identity: its volume and its index there.
bool file_identity(HANDLE handle, uint64_t* volume, uint64_t* index) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
        return false;
    *volume = info.dwVolumeSerialNumber;
    *index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

} // namespace

bool log_replaced(const LogFile& file, const char* path) {
    HANDLE named = CreateFileW(to_wide(path).c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    uint64_t open_volume = 0, open_index = 0, named_volume = 0, named_index = 0;
    const bool known =
        file_identity(reinterpret_cast<HANDLE>(file.handle), &open_volume, &open_index) &&
        file_identity(named, &named_volume, &named_index);
    CloseHandle(named);
    return known && (open_volume != named_volume || open_index != named_index);
}

// ReadDirectoryChangesW on each state folder: the changes name the file, so that a waiter wakes
// for its own job's names only. Appends to a log show as changes of its size or write time;
// since those may come late, a follower keeps a short floor here (watch_complete is false).
struct StoreWatch {
    struct Folder {
        std::wstring path;
        HANDLE handle = INVALID_HANDLE_VALUE;
        OVERLAPPED overlapped = {};
        alignas(DWORD) char buffer[16384];
        bool pending = false;
    };
    std::vector<Folder*> folders;
    std::vector<std::wstring> names;
    bool file_wanted = false;
};

namespace {

constexpr DWORD kWatchedChanges =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

void issue_read(StoreWatch::Folder* folder) {
    folder->pending =
        ReadDirectoryChangesW(folder->handle, folder->buffer, sizeof folder->buffer, FALSE,
                              kWatchedChanges, nullptr, &folder->overlapped, nullptr) != 0;
}

// True when the completed read names a watched name, or lost some changes.
bool names_a_watched_name(const StoreWatch* watch, const StoreWatch::Folder* folder, DWORD bytes) {
    if (bytes == 0)
        return true; // too many changes for the buffer: look again
    for (DWORD at = 0;;) {
        const auto* change = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(folder->buffer + at);
        const int length = static_cast<int>(change->FileNameLength / sizeof(wchar_t));
        for (const std::wstring& name : watch->names) {
            if (CompareStringOrdinal(change->FileName, length, name.c_str(),
                                     static_cast<int>(name.size()), TRUE) == CSTR_EQUAL)
                return true;
        }
        if (change->NextEntryOffset == 0)
            return false;
        at += change->NextEntryOffset;
    }
}

} // namespace

StoreWatch* watch_start(const std::vector<std::string>& folders,
                        const std::vector<std::string>& names) {
    auto* watch = new StoreWatch;
    for (const std::string& folder : folders) {
        auto* entry = new StoreWatch::Folder;
        entry->path = to_wide(folder);
        watch->folders.push_back(entry);
    }
    for (const std::string& name : names)
        watch->names.push_back(to_wide(name));
    watch_retry(watch);
    return watch;
}

void watch_retry(StoreWatch* watch) {
    for (StoreWatch::Folder* folder : watch->folders) {
        if (folder->handle != INVALID_HANDLE_VALUE)
            continue;
        folder->handle =
            CreateFileW(folder->path.c_str(), FILE_LIST_DIRECTORY,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        if (folder->handle == INVALID_HANDLE_VALUE)
            continue;
        folder->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        issue_read(folder);
    }
}

void watch_file(StoreWatch* watch, const char*) {
    watch->file_wanted = true; // its folder is watched already
}

bool watch_complete(const StoreWatch* watch) {
    if (watch->file_wanted)
        return false;
    for (const StoreWatch::Folder* folder : watch->folders) {
        if (!folder->pending)
            return false;
    }
    return true;
}

bool watch_wait(StoreWatch* watch, int milliseconds) {
    const int64_t deadline = monotonic_milliseconds() + milliseconds;
    for (;;) {
        std::vector<HANDLE> events;
        std::vector<StoreWatch::Folder*> owners;
        for (StoreWatch::Folder* folder : watch->folders) {
            if (folder->pending) {
                events.push_back(folder->overlapped.hEvent);
                owners.push_back(folder);
            }
        }
        DWORD left = INFINITE;
        if (milliseconds >= 0) {
            const int64_t remaining = deadline - monotonic_milliseconds();
            if (remaining <= 0)
                return false;
            left = static_cast<DWORD>(remaining);
        }
        if (events.empty()) {
            Sleep(left == INFINITE ? 1000 : left);
            return false;
        }
        const DWORD which =
            WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, left);
        if (which == WAIT_TIMEOUT || which >= WAIT_OBJECT_0 + events.size())
            return false;
        StoreWatch::Folder* folder = owners[which - WAIT_OBJECT_0];
        DWORD bytes = 0;
        const bool done = GetOverlappedResult(folder->handle, &folder->overlapped, &bytes, FALSE);
        ResetEvent(folder->overlapped.hEvent);
        const bool seen = !done || names_a_watched_name(watch, folder, bytes);
        issue_read(folder);
        if (seen)
            return true;
    }
}

void watch_stop(StoreWatch* watch) {
    for (StoreWatch::Folder* folder : watch->folders) {
        if (folder->handle != INVALID_HANDLE_VALUE) {
            if (folder->pending) {
                CancelIoEx(folder->handle, &folder->overlapped);
                DWORD bytes = 0;
                GetOverlappedResult(folder->handle, &folder->overlapped, &bytes, TRUE);
            }
            CloseHandle(folder->overlapped.hEvent);
            CloseHandle(folder->handle);
        }
        delete folder;
    }
    delete watch;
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

bool tool_line_fits(const char* line) {
    return utf16_length(line) <= kCommandLineLimit;
}

int run_tool_line(const char* line) {
    const std::vector<std::string> args = split_command_line(line);
    const std::wstring tool = find_tool(to_wide(args[0]));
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
    std::wstring command_line = to_wide(line); // CreateProcessW may write into it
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
