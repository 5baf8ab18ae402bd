// Windows: the environment, paths, clocks and job logs. Texts are UTF-8 inside the client and
// UTF-16 at the system's edge, so that any name survives whatever the ANSI code page is.
#include "platform.h"
#include "wtf8.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

// Gives the client, on Windows, its environment lookups, path tests, clocks and sleeps, and the
// read side of a job log held open by handle. Texts go to the system as UTF-16 made from the
// client's UTF-8 by wide_from_wtf8, and come back through utf8_from_wide. A log is opened once
// with log_open, then read at explicit offsets with log_size and log_read_at, checked against its
// path with log_replaced, and released with log_close. The HANDLE is kept as an integer in
// LogFile::handle between these calls.
std::string utf8_from_wide(const wchar_t* text) {
    const std::wstring_view view(text);
    return wtf8_from_utf16(std::u16string(view.begin(), view.end()));
}

const char* env_lookup(const char* name) {
    // The map keeps each converted value alive after return, so the pointer stays valid until a
    // later lookup of the same name reassigns its slot.
    static std::map<std::string, std::string> values;
    const wchar_t* value = _wgetenv(wide_from_wtf8(name).c_str());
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
    return _wstat64(wide_from_wtf8(path).c_str(), &st) == 0;
}

bool path_is_directory(const char* path) {
    struct _stat64 st;
    return _wstat64(wide_from_wtf8(path).c_str(), &st) == 0 && (st.st_mode & _S_IFDIR) != 0;
}

int64_t clock_seconds() {
    return static_cast<int64_t>(_time64(nullptr));
}

void sleep_milliseconds(int milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds));
}

int64_t monotonic_milliseconds() {
    // GetTickCount64 counts milliseconds since boot and does not step with the wall clock, so
    // deadlines measured with it hold when the clock is changed.
    return static_cast<int64_t>(GetTickCount64());
}

LogOpen log_open(const char* path, LogFile* file) {
    // Shared for writing and deleting, so that the runner can go on appending and moving it.
    HANDLE handle = CreateFileW(wide_from_wtf8(path).c_str(), GENERIC_READ,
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
    // Only a disk file is read: a pipe or device standing at the log's path is refused as
    // unreadable.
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
    // Access 0 with backup semantics opens the path only to read its identity, and works on a
    // folder too; all share modes leave the runner free to write, move or delete it.
    HANDLE named = CreateFileW(wide_from_wtf8(path).c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    uint64_t open_volume = 0, open_index = 0, named_volume = 0, named_index = 0;
    const bool known =
        file_identity(reinterpret_cast<HANDLE>(file.handle), &open_volume, &open_index) &&
        file_identity(named, &named_volume, &named_index);
    CloseHandle(named);
    // When either identity cannot be read, the log counts as not replaced, so the follower keeps
    // the handle it has.
    return known && (open_volume != named_volume || open_index != named_index);
}

int64_t log_size(const LogFile& file) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(file.handle), &size))
        return -1;
    return size.QuadPart;
}

int64_t log_read_at(const LogFile& file, int64_t offset, void* buffer, std::size_t size) {
    OVERLAPPED at = {};
    // The 64-bit offset is split into the halves OVERLAPPED takes: an offset of 2^32 + 5 gives
    // OffsetHigh 1 and Offset 5.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    // A read starting at or past the end fails with ERROR_HANDLE_EOF, which is answered as 0
    // bytes, an end of file.
    if (!ReadFile(reinterpret_cast<HANDLE>(file.handle), buffer, static_cast<DWORD>(size), &got,
                  &at))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return got;
}

int64_t log_send_to_stdout(const LogFile&, int64_t, int64_t) {
    // The -1 makes copy_forward fall back to its own loop of reads and writes.
    return -1; // no kernel copy to a console or pipe here
}

void log_close(const LogFile& file) {
    CloseHandle(reinterpret_cast<HANDLE>(file.handle));
}
