// Windows: change notifications of the job store.
#include "platform.h"
#include "wtf8.h"

#include <windows.h>

#include <string>
#include <vector>

// ReadDirectoryChangesW on each state folder: the changes name the file, so that a waiter wakes
// for its own job's names only. Appends to a log show as changes of its size or write time;
// since those may come late, a follower keeps a short floor here (watch_complete is false).
struct StoreWatch {
    // pending is true only while ReadDirectoryChangesW has accepted a read. A folder whose handle
    // opened but whose read was refused keeps its handle, so watch_retry skips it and watch_wait
    // no longer waits on it.
    struct Folder {
        std::wstring path;
        HANDLE handle = INVALID_HANDLE_VALUE;
        OVERLAPPED overlapped = {};
        // DWORD alignment lets the FILE_NOTIFY_INFORMATION records in the buffer be read in place
        // through a cast.
        alignas(DWORD) char buffer[16384];
        bool pending = false;
    };
    // Pointers, not values: a read in progress writes into a folder's OVERLAPPED and buffer, which
    // must not move while it runs.
    std::vector<Folder*> folders;
    std::vector<std::wstring> names;
    bool file_wanted = false;
};

namespace {

// Created, renamed and deleted names, plus changes of size and write time, which are how appends
// to a log show.
constexpr DWORD kWatchedChanges =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

void issue_read(StoreWatch::Folder* folder) {
    // Non-recursive and overlapped: the call returns at once, and on completion the kernel fills
    // buffer and signals overlapped.hEvent.
    folder->pending =
        ReadDirectoryChangesW(folder->handle, folder->buffer, sizeof folder->buffer, FALSE,
                              kWatchedChanges, nullptr, &folder->overlapped, nullptr) != 0;
}

// True when the completed read names a watched name, or lost some changes.
bool names_a_watched_name(const StoreWatch* watch, const StoreWatch::Folder* folder, DWORD bytes) {
    if (bytes == 0)
        return true; // too many changes for the buffer: look again
    // Walks the records by NextEntryOffset. FileNameLength is in bytes and the name is not
    // terminated, so its length in wide characters is passed, and the comparison ignores case.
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
        entry->path = wide_from_wtf8(folder);
        watch->folders.push_back(entry);
    }
    for (const std::string& name : names)
        watch->names.push_back(wide_from_wtf8(name));
    // Opens the folders that exist now; a missing one keeps INVALID_HANDLE_VALUE, and a later
    // watch_retry call tries it again.
    watch_retry(watch);
    return watch;
}

bool watch_retry(StoreWatch* watch) {
    bool added = false;
    for (StoreWatch::Folder* folder : watch->folders) {
        if (folder->handle != INVALID_HANDLE_VALUE)
            continue;
        folder->handle =
            CreateFileW(folder->path.c_str(), FILE_LIST_DIRECTORY,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        if (folder->handle == INVALID_HANDLE_VALUE)
            continue;
        // A manual-reset event, so watch_wait resets it itself after taking a result.
        folder->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        issue_read(folder);
        added = true;
    }
    return added;
}

void watch_file(StoreWatch* watch, const char*) {
    // Nothing is added; the flag only makes watch_complete false.
    watch->file_wanted = true; // its folder is watched already
}

void watch_output(StoreWatch*) {
    // A pipe's reader leaving is told by the next write only.
}

int watch_arrived(const StoreWatch*) {
    return -1; // not told here: the looks decide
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
        // With no read pending nothing can signal, so the time left is slept out (a second when
        // unbounded) and the wait reports false, as on a timeout.
        if (events.empty()) {
            Sleep(left == INFINITE ? 1000 : left);
            return false;
        }
        const DWORD which =
            WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, left);
        // Any other result, such as WAIT_FAILED, ends the wait as if it timed out.
        if (which == WAIT_TIMEOUT || which >= WAIT_OBJECT_0 + events.size())
            return false;
        StoreWatch::Folder* folder = owners[which - WAIT_OBJECT_0];
        DWORD bytes = 0;
        // Non-blocking. A failed read counts as seen, so the caller looks again rather than
        // missing a change.
        const bool done = GetOverlappedResult(folder->handle, &folder->overlapped, &bytes, FALSE);
        ResetEvent(folder->overlapped.hEvent);
        const bool seen = !done || names_a_watched_name(watch, folder, bytes);
        // The next read reuses the buffer, so it is issued only after the changes were checked.
        issue_read(folder);
        if (seen)
            return true;
    }
}

void watch_stop(StoreWatch* watch) {
    for (StoreWatch::Folder* folder : watch->folders) {
        if (folder->handle != INVALID_HANDLE_VALUE) {
            if (folder->pending) {
                // Cancels the outstanding read and waits for it to finish, so the kernel no longer
                // writes into the buffer when the folder is deleted.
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
