// Windows: the store's files, folders and locks. Names are UTF-8 (WTF-8) inside the runner and
// UTF-16 at the system's edge. Windows has no openat: a folder of the store is the path it was
// opened at, with a handle of it held open for the process's life, shared for reading and
// writing but not for deleting, so that nobody renames or removes a checked folder while the
// runner uses it; every name is joined to that path.
#include "os/os.h"
#include "wtf8.h"

#include <windows.h>

#include <accctrl.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cwchar>
#include <deque>
#include <utility>

namespace os {

namespace {

// Every store file is shared for reading, writing and deleting: a reader (the client following
// a log) never stops the runner from appending to it, linking it elsewhere or removing it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A held folder is not shared for deleting: nobody may rename or remove it meanwhile.
constexpr DWORD kShareFolder = FILE_SHARE_READ | FILE_SHARE_WRITE;
// What a held folder's handle may do: list it, read its attributes and its security.
constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL;
// A rename over a file that a reader holds open fails (access denied, or a sharing violation)
// until the reader lets go: the runner's own readers hold a record for a moment only.
constexpr ULONGLONG kRenameRetryMilliseconds = 1000;
constexpr DWORD kRenameRetryPauseMilliseconds = 5;
// The byte a lock takes: far past any end, so that it never covers a byte anyone reads (a
// Windows byte-range lock is mandatory: it would make the client's reads fail).
constexpr ULONGLONG kLockOffset = ULONGLONG{1} << 62;
constexpr std::size_t kReadBlock = 64 * 1024;
// The most one ReadFile or WriteFile is asked to move (its count is 32 bits).
constexpr DWORD kLargestTransfer = 1 << 30;
constexpr std::size_t kListingBuffer = 64 * 1024;
// File times count 100 ns from 1601; the Unix epoch is this many of them later.
constexpr int64_t kEpochTicks = 116444736000000000;
constexpr int64_t kNanosecondsPerTick = 100;
// Rights on a folder that let whoever holds them change its entries or its security.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                     DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

thread_local Failure failure = Failure::kNone;
thread_local DWORD failure_code = 0;

Failure failure_of(DWORD code) {
    switch (code) {
    case ERROR_SUCCESS:
        return Failure::kNone;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return Failure::kAbsent;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return Failure::kExists;
    case ERROR_LOCK_VIOLATION:
    case ERROR_SHARING_VIOLATION:
        return Failure::kBusy;
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return Failure::kMoment;
    default:
        return Failure::kOther;
    }
}

void fail(DWORD code) {
    failure_code = code;
    failure = failure_of(code);
}

// Notes the calling thread's last error as the failure; returns false for the caller to pass on.
bool fail_last() {
    fail(GetLastError());
    return false;
}

std::string narrow(const wchar_t* text, std::size_t length) {
    return wtf8_from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

std::string error_text(DWORD code) {
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text = length > 0 ? narrow(message, length) : "";
    LocalFree(message);
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' '))
        text.pop_back();
    return text.empty() ? "error " + std::to_string(code) : text;
}

bool starts_with(const std::wstring& text, const wchar_t* start) {
    return text.rfind(start, 0) == 0;
}

// `path` made absolute and normal, in the long-path form ("\\?\C:\...", "\\?\UNC\server\...")
// that takes no length limit and goes to the file system as it stands. Empty when it cannot be.
std::wstring long_path(const std::string& path) {
    const std::wstring wide = wide_from_wtf8(path);
    if (wide.empty() || starts_with(wide, L"\\\\?\\"))
        return wide;
    const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return {};
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size)
        return {};
    full.resize(length);
    if (starts_with(full, L"\\\\.\\"))
        return full; // a device: as it stands
    if (starts_with(full, L"\\\\"))
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The folders opened, a Folder being an index here. The store's folders are held for the
// process's life; a folder closed keeps its place, empty, so that its number never names
// another.
struct HeldFolder {
    std::wstring path;
    HANDLE handle;
};
// Windows threads: the C++ library of this tool chain has no std::mutex.
SRWLOCK folders_lock = SRWLOCK_INIT;
std::deque<HeldFolder> folders;

Folder hold_folder(std::wstring path, HANDLE handle) {
    AcquireSRWLockExclusive(&folders_lock);
    folders.push_back({std::move(path), handle});
    const Folder folder = static_cast<Folder>(folders.size() - 1);
    ReleaseSRWLockExclusive(&folders_lock);
    return folder;
}

bool held(Folder folder, HeldFolder* out) {
    AcquireSRWLockShared(&folders_lock);
    const bool known = folder >= 0 && static_cast<std::size_t>(folder) < folders.size() &&
                       folders[static_cast<std::size_t>(folder)].handle != INVALID_HANDLE_VALUE;
    if (known)
        *out = folders[static_cast<std::size_t>(folder)];
    ReleaseSRWLockShared(&folders_lock);
    if (!known)
        fail(ERROR_INVALID_HANDLE);
    return known;
}

// The path of `name` in `folder`. A name is one name: a separator, a stream (":"), "." or ".."
// would reach outside the folder, and is refused.
bool join(Folder folder, const std::string& name, std::wstring* path) {
    HeldFolder held_folder;
    if (!held(folder, &held_folder))
        return false;
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos) {
        fail(ERROR_INVALID_NAME);
        return false;
    }
    *path = held_folder.path + L"\\" + wide_from_wtf8(name);
    return true;
}

// ---- Who the user is, and what is theirs ----

// The process's user and the security descriptors that give only that user any access: one for
// folders (inherited by what is made in them) and one for files. The owner is set to the user
// too, since an elevated process would otherwise make Administrators the owner.
struct Private {
    std::vector<BYTE> user; // the user's SID
    PSECURITY_DESCRIPTOR folder = nullptr;
    PSECURITY_DESCRIPTOR file = nullptr;
};

Private make_private() {
    Private made;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return made;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
        const BYTE* bytes = static_cast<const BYTE*>(sid);
        made.user.assign(bytes, bytes + GetLengthSid(sid));
        wchar_t* text = nullptr;
        if (ConvertSidToStringSidW(sid, &text)) {
            // Protected (P): nothing inherited from above is added; OICI: what is made in the
            // folder inherits the same.
            const std::wstring user = text;
            LocalFree(text);
            ConvertStringSecurityDescriptorToSecurityDescriptorW(
                (L"O:" + user + L"D:P(A;OICI;FA;;;" + user + L")").c_str(), SDDL_REVISION_1,
                &made.folder, nullptr);
            ConvertStringSecurityDescriptorToSecurityDescriptorW(
                (L"O:" + user + L"D:P(A;;FA;;;" + user + L")").c_str(), SDDL_REVISION_1, &made.file,
                nullptr);
        }
    }
    CloseHandle(token);
    return made;
}

const Private& private_security() {
    static const Private made = make_private();
    return made;
}

PSID user_sid() {
    const Private& p = private_security();
    return p.user.empty() ? nullptr : const_cast<BYTE*>(p.user.data());
}

// Security attributes that make a new folder or file the user's alone (null: the defaults,
// where the user could not be told).
SECURITY_ATTRIBUTES private_attributes(bool folder) {
    const Private& p = private_security();
    SECURITY_ATTRIBUTES attributes = {};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = folder ? p.folder : p.file;
    attributes.bInheritHandle = FALSE;
    return attributes;
}

// Who besides the user may hold the right to change a folder of theirs: the system itself and
// the machine's administrators, who may anyway.
bool trusted(PSID sid) {
    const PSID user = user_sid();
    return (user && EqualSid(sid, user)) || IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// True when an entry of `dacl` lets someone else change the folder. No list at all lets
// everyone. An entry only inherited by what is made inside (inherit-only) gives nothing on the
// folder itself, and what the runner makes inside carries its own private list.
bool others_may_write(PACL dacl) {
    if (!dacl)
        return true;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry))
            return true;
        const auto* header = static_cast<ACE_HEADER*>(entry);
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0)
            continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
            header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
            continue;
        // Both types share this layout: the mask, then the SID.
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & kWriteRights) != 0 && !trusted(&allowed->SidStart))
            return true;
    }
    return false;
}

// Empty when the open `handle` is a folder (not a link) that the user owns and nobody else may
// write; else what is wrong with it, for a message. As the POSIX runner refuses a store that is
// not the user's or that its group or others may write.
// Wine keeps no security of its own: it shows the Unix owner (the user when it is wine's own
// user, else Anonymous Logon) and a list made from the Unix mode (the user's bits, Everyone's
// from the others' bits, SYSTEM always; the group's not at all), and a list set is made a mode.
// So there another Unix user's folder and one that others may write are refused, and a folder
// that only its group may write is not seen as such.
std::string folder_problem(HANDLE handle, const std::string& path) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
        return path + ": " + error_text(GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return path + ": not a folder";
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = GetSecurityInfo(handle, SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &descriptor);
    if (read != ERROR_SUCCESS)
        return path + ": " + error_text(read);
    std::string problem;
    const PSID user = user_sid();
    if (!owner || !user || !EqualSid(owner, user))
        problem = path + " belongs to another user";
    else if (others_may_write(dacl))
        problem = path + " may be written by other users";
    LocalFree(descriptor);
    return problem;
}

// ---- Folders ----

// Opens the folder at `path` to hold: never through a link unless `follow`.
HANDLE open_folder_handle(const std::wstring& path, bool follow) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return CreateFileW(path.c_str(), kFolderAccess, kShareFolder, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

// Flushes the folder at `path`: true when flushed or when the system refuses a handle to flush
// it by (then it counts as not flushed, as a system that cannot sync a folder does).
bool flush_folder_path(const std::wstring& path) {
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_ACCESS_DENIED || fail_last();
    const bool flushed = FlushFileBuffers(handle) || fail_last();
    CloseHandle(handle);
    return flushed;
}

// The folder that holds `path` ("\\?\C:\a\b" gives "\\?\C:\a"); empty at a root.
std::wstring parent_of(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos || slash == 0)
        return {};
    std::wstring parent = path.substr(0, slash);
    // "\\?\C:" and "\\?\UNC\server" are no folders to make or flush.
    if (parent.size() <= 6 ||
        (starts_with(parent, L"\\\\?\\UNC\\") && parent.find(L'\\', 8) == std::wstring::npos))
        return {};
    return parent;
}

bool is_folder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The final path of a held folder, so that names joined to it reach the folder checked even
// when a link of the user's led there; `path` where the system cannot tell.
std::wstring final_path(HANDLE handle, const std::wstring& path) {
    std::wstring final(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(
            handle, final.data(), static_cast<DWORD>(final.size()), VOLUME_NAME_DOS);
        if (length == 0)
            return path;
        if (length < final.size()) {
            final.resize(length);
            return final;
        }
        final.resize(length);
    }
}

// What a listing gives: each name of the folder at `path` but "." and "..", in its order.
// False when the folder cannot be listed.
template <typename Each> bool list_folder(const std::wstring& path, Each each) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE)
        return fail_last();
    do {
        const wchar_t* name = found.cFileName;
        if (std::wcscmp(name, L".") != 0 && std::wcscmp(name, L"..") != 0)
            each(narrow(name, std::wcslen(name)));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return true;
}

// ---- Files ----

HANDLE file_handle(File file) {
    return reinterpret_cast<HANDLE>(file);
}

OVERLAPPED at_offset(ULONGLONG offset) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// 100 ns ticks since 1601 as nanoseconds since the Unix epoch.
int64_t unix_nanoseconds(LARGE_INTEGER ticks) {
    return (ticks.QuadPart - kEpochTicks) * kNanosecondsPerTick;
}

} // namespace

Failure last_failure() {
    return failure;
}

std::string last_error_text() {
    return error_text(failure_code);
}

bool make_folders(const std::string& path) {
    const std::wstring full = long_path(path);
    if (full.empty())
        return fail_last();
    // The missing folders, from `full` up to the first that is there; then made top down.
    std::vector<std::wstring> missing;
    for (std::wstring folder = full; !folder.empty() && !is_folder(folder);
         folder = parent_of(folder))
        missing.push_back(folder);
    SECURITY_ATTRIBUTES attributes = private_attributes(true);
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        if (CreateDirectoryW(folder->c_str(), &attributes)) {
            const std::wstring parent = parent_of(*folder);
            if (!parent.empty())
                flush_folder_path(parent);
        } else if (GetLastError() != ERROR_ALREADY_EXISTS || !is_folder(*folder)) {
            return fail_last();
        }
    }
    return true;
}

Folder open_home(const std::string& path, std::string* why) {
    const std::wstring full = long_path(path);
    // A link of the user's may lead to the home: the folder reached is the one checked and held.
    HANDLE handle = full.empty() ? INVALID_HANDLE_VALUE : open_folder_handle(full, true);
    if (handle == INVALID_HANDLE_VALUE) {
        fail(full.empty() ? ERROR_INVALID_NAME : GetLastError());
        if (failure != Failure::kAbsent)
            *why = "refusing to use the job store: " + path + ": " + last_error_text();
        return kNone;
    }
    const std::string problem = folder_problem(handle, path);
    if (!problem.empty()) {
        CloseHandle(handle);
        fail(ERROR_ACCESS_DENIED);
        *why = "refusing to use the job store: " + problem;
        return kNone;
    }
    return hold_folder(final_path(handle, full), handle);
}

Folder open_folder(Folder parent, const std::string& name, const std::string& path, bool create,
                   std::string* why) {
    std::wstring full;
    if (!join(parent, name, &full)) {
        *why = "refusing to use the job store: " + path + ": " + last_error_text();
        return kNone;
    }
    HANDLE handle = open_folder_handle(full, false);
    if (handle == INVALID_HANDLE_VALUE && failure_of(GetLastError()) == Failure::kAbsent &&
        create) {
        SECURITY_ATTRIBUTES attributes = private_attributes(true);
        if (CreateDirectoryW(full.c_str(), &attributes)) {
            sync_folder(parent); // so that the new folder lasts a power loss
        } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
            fail_last();
            *why = "cannot create the job store: " + path + ": " + last_error_text();
            return kNone;
        }
        handle = open_folder_handle(full, false);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        fail_last();
        if (failure != Failure::kAbsent || create)
            *why = "refusing to use the job store: " + path + ": " +
                   (failure_code == ERROR_DIRECTORY ? "not a folder" : last_error_text());
        return kNone;
    }
    // Opened as the link itself, a link shows as one on the handle. Wine opens what a folder
    // link leads to and shows the link only by its name: that is looked at too.
    const DWORD attributes = GetFileAttributesW(full.c_str());
    std::string problem =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
            ? path + ": not a folder"
            : folder_problem(handle, path);
    if (!problem.empty()) {
        CloseHandle(handle);
        fail(ERROR_ACCESS_DENIED);
        *why = "refusing to use the job store: " + problem;
        return kNone;
    }
    return hold_folder(std::move(full), handle);
}

void close_folder(Folder folder) {
    AcquireSRWLockExclusive(&folders_lock);
    if (folder >= 0 && static_cast<std::size_t>(folder) < folders.size()) {
        HeldFolder& closing = folders[static_cast<std::size_t>(folder)];
        if (closing.handle != INVALID_HANDLE_VALUE)
            CloseHandle(closing.handle);
        closing = {std::wstring(), INVALID_HANDLE_VALUE};
    }
    ReleaseSRWLockExclusive(&folders_lock);
}

std::string folder_identity(Folder folder) {
    HeldFolder held_folder;
    BY_HANDLE_FILE_INFORMATION info;
    if (!held(folder, &held_folder) || !GetFileInformationByHandle(held_folder.handle, &info))
        return "?";
    const uint64_t index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(index);
}

std::string folder_stamp(Folder folder) {
    HeldFolder held_folder;
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    if (!held(folder, &held_folder) || !GetFileInformationByHandle(held_folder.handle, &info) ||
        !GetFileInformationByHandleEx(held_folder.handle, FileBasicInfo, &basic, sizeof basic))
        return "?";
    const uint64_t index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return std::to_string(index) + ":" + std::to_string(basic.LastWriteTime.QuadPart) + ":" +
           std::to_string(basic.ChangeTime.QuadPart);
}

bool sync_folder(Folder folder) {
    HeldFolder held_folder;
    return held(folder, &held_folder) && flush_folder_path(held_folder.path);
}

std::vector<std::string> folder_names(Folder folder) {
    std::vector<std::string> names;
    HeldFolder held_folder;
    if (held(folder, &held_folder))
        list_folder(held_folder.path, [&](std::string name) { names.push_back(std::move(name)); });
    return names;
}

std::vector<std::string> folder_names_by_number(Folder folder) {
    HeldFolder held_folder;
    if (!held(folder, &held_folder))
        return {};
    // A handle of its own: a listing's place is kept in the handle.
    HANDLE handle = CreateFileW(held_folder.path.c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        fail_last();
        return {};
    }
    std::vector<std::pair<int64_t, std::string>> found;
    std::vector<unsigned char> buffer(kListingBuffer);
    while (GetFileInformationByHandleEx(handle, FileIdBothDirectoryInfo, buffer.data(),
                                        static_cast<DWORD>(buffer.size()))) {
        for (std::size_t at = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + at);
            std::string name = narrow(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != "." && name != "..")
                found.emplace_back(entry->FileId.QuadPart, std::move(name));
            if (entry->NextEntryOffset == 0)
                break;
            at += entry->NextEntryOffset;
        }
    }
    if (GetLastError() != ERROR_NO_MORE_FILES)
        fail_last();
    CloseHandle(handle);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return static_cast<uint64_t>(a.first) < static_cast<uint64_t>(b.first);
    });
    std::vector<std::string> names;
    names.reserve(found.size());
    for (auto& item : found)
        names.push_back(std::move(item.second));
    return names;
}

void for_each_name(Folder folder, const std::function<void(const char* name)>& each) {
    HeldFolder held_folder;
    if (held(folder, &held_folder))
        list_folder(held_folder.path, [&](const std::string& name) { each(name.c_str()); });
}

File open_file(Folder folder, const std::string& name, Open how) {
    if (how == Open::kAppendFresh) {
        // A handle that only appends cannot cut the file: it is cut through one that writes.
        const File cut = open_file(folder, name, Open::kTruncate);
        if (cut == kNone)
            return kNone;
        close_file(cut);
        how = Open::kAppend;
    }
    std::wstring path;
    if (!join(folder, name, &path))
        return kNone;
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    switch (how) {
    case Open::kRead:
        break;
    case Open::kReadWrite:
        access = GENERIC_READ | GENERIC_WRITE;
        disposition = OPEN_ALWAYS;
        break;
    case Open::kWrite:
    case Open::kTruncate:
        // Cut only once checked below: an open that cut would cut a link's own data too.
        access = GENERIC_WRITE;
        disposition = OPEN_ALWAYS;
        break;
    case Open::kCreateNew:
        access = GENERIC_WRITE;
        disposition = CREATE_NEW;
        break;
    case Open::kAppendFresh: // made kAppend above
    case Open::kAppend:
        // Appending alone (no FILE_WRITE_DATA): every write lands at the end, whoever else
        // appends meanwhile.
        access = FILE_APPEND_DATA | SYNCHRONIZE;
        disposition = OPEN_ALWAYS;
        break;
    case Open::kAppendOld:
        access = FILE_APPEND_DATA | SYNCHRONIZE;
        break;
    }
    access |= FILE_READ_ATTRIBUTES; // for the check below
    SECURITY_ATTRIBUTES attributes = private_attributes(false);
    HANDLE handle = CreateFileW(path.c_str(), access, kShareAll, &attributes, disposition,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        fail_last();
        return kNone;
    }
    // Never through a link (opened as itself, it shows as one), never a folder.
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        fail(ERROR_CANT_ACCESS_FILE);
        CloseHandle(handle);
        return kNone;
    }
    const File file = reinterpret_cast<File>(handle);
    if (how == Open::kTruncate && !truncate_file(file, 0)) {
        CloseHandle(handle);
        return kNone;
    }
    return file;
}

void close_file(File file) {
    if (file != kNone)
        CloseHandle(file_handle(file));
}

int read_file(Folder folder, const std::string& name, std::string* text) {
    const File file = open_file(folder, name, Open::kRead);
    if (file == kNone)
        return failure == Failure::kAbsent ? 0 : -1;
    text->clear();
    std::string block(kReadBlock, '\0');
    DWORD got = 0;
    bool read = true;
    while ((read = ReadFile(file_handle(file), block.data(), static_cast<DWORD>(block.size()), &got,
                            nullptr)) &&
           got > 0)
        text->append(block.data(), got);
    if (!read)
        fail_last();
    close_file(file);
    return read ? 1 : -1;
}

bool write_all(File file, std::string_view text) {
    while (!text.empty()) {
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(text.size(), kLargestTransfer));
        DWORD done = 0;
        if (!WriteFile(file_handle(file), text.data(), size, &done, nullptr))
            return fail_last();
        if (done == 0) {
            fail(ERROR_WRITE_FAULT);
            return false;
        }
        text.remove_prefix(done);
    }
    return true;
}

bool write_at(File file, int64_t offset, std::string_view text) {
    while (!text.empty()) {
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(text.size(), kLargestTransfer));
        OVERLAPPED at = at_offset(static_cast<ULONGLONG>(offset));
        DWORD done = 0;
        if (!WriteFile(file_handle(file), text.data(), size, &done, &at))
            return fail_last();
        if (done == 0) {
            fail(ERROR_WRITE_FAULT);
            return false;
        }
        text.remove_prefix(done);
        offset += done;
    }
    return true;
}

int64_t read_at(File file, int64_t offset, void* buffer, std::size_t size) {
    OVERLAPPED at = at_offset(static_cast<ULONGLONG>(offset));
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, kLargestTransfer));
    if (!ReadFile(file_handle(file), buffer, want, &got, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        fail_last();
        return -1;
    }
    return got;
}

bool truncate_file(File file, int64_t size) {
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = size;
    return SetFileInformationByHandle(file_handle(file), FileEndOfFileInfo, &end, sizeof end) ||
           fail_last();
}

bool sync_file(File file) {
    return FlushFileBuffers(file_handle(file)) || fail_last();
}

int64_t file_size(File file) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file_handle(file), &size)) {
        fail_last();
        return -1;
    }
    return size.QuadPart;
}

File open_unnamed(Folder) {
    fail(ERROR_NOT_SUPPORTED); // no file without a name here: callers write a named one
    return kNone;
}

bool name_unnamed(File, Folder, const std::string&) {
    fail(ERROR_NOT_SUPPORTED);
    return false;
}

bool rename_file(Folder from, const std::string& from_name, Folder to, const std::string& to_name) {
    std::wstring from_path, to_path;
    if (!join(from, from_name, &from_path) || !join(to, to_name, &to_path))
        return false;
    // One rename (never ReplaceFileW, which is two and leaves a moment with no file). Over a
    // target a reader holds open it fails until the reader lets go: tried again for a moment.
    const ULONGLONG deadline = GetTickCount64() + kRenameRetryMilliseconds;
    for (;;) {
        if (MoveFileExW(from_path.c_str(), to_path.c_str(), MOVEFILE_REPLACE_EXISTING))
            return true;
        const DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
            GetTickCount64() >= deadline) {
            fail(error);
            return false;
        }
        Sleep(kRenameRetryPauseMilliseconds);
    }
}

bool exchange_files(Folder, const std::string&, Folder, const std::string&) {
    fail(ERROR_NOT_SUPPORTED); // no exchange in one step here: the caller renames
    return false;
}

bool link_file(Folder from, const std::string& from_name, Folder to, const std::string& to_name) {
    std::wstring from_path, to_path;
    if (!join(from, from_name, &from_path) || !join(to, to_name, &to_path))
        return false;
    return CreateHardLinkW(to_path.c_str(), from_path.c_str(), nullptr) || fail_last();
}

bool remove_file(Folder folder, const std::string& name) {
    std::wstring path;
    if (!join(folder, name, &path))
        return false;
    if (DeleteFileW(path.c_str())) {
        fail(ERROR_SUCCESS); // so that kAbsent tells a name that was never there
        return true;
    }
    fail_last();
    return failure == Failure::kAbsent;
}

bool remove_folder(Folder folder, const std::string& name) {
    std::wstring path;
    if (!join(folder, name, &path))
        return false;
    return RemoveDirectoryW(path.c_str()) || fail_last();
}

bool file_exists(Folder folder, const std::string& name) {
    std::wstring path;
    if (!join(folder, name, &path))
        return false;
    // Of the name itself: a link is not followed.
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES || fail_last();
}

bool file_mark(Folder folder, const std::string& name, FileMark* mark) {
    std::wstring path;
    if (!join(folder, name, &path))
        return false;
    // Attributes alone: such a handle stops nobody's open, rename or removal.
    HANDLE handle =
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return fail_last();
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    const bool known =
        (GetFileInformationByHandle(handle, &info) &&
         GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) ||
        fail_last();
    CloseHandle(handle);
    if (!known)
        return false;
    mark->number = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    mark->size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
    mark->modified = unix_nanoseconds(basic.LastWriteTime);
    mark->changed = unix_nanoseconds(basic.ChangeTime);
    return true;
}

bool plain_file(File file) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(file_handle(file)) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(file_handle(file), &info))
        return false;
    return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
               0 &&
           info.nNumberOfLinks == 1;
}

bool lock_file(File file, bool wait) {
    OVERLAPPED at = at_offset(kLockOffset);
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    return LockFileEx(file_handle(file), flags, 0, 1, 0, &at) || fail_last();
}

void unlock_file(File file) {
    OVERLAPPED at = at_offset(kLockOffset);
    UnlockFileEx(file_handle(file), 0, 1, 0, &at);
}

bool append_to_path(const std::string& path, std::string_view text) {
    const std::wstring full = long_path(path);
    if (full.empty())
        return fail_last();
    HANDLE handle = CreateFileW(full.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return fail_last();
    DWORD written = 0;
    const bool whole =
        WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size();
    if (!whole)
        fail_last();
    CloseHandle(handle);
    return whole;
}

} // namespace os
