// The runner's store files, folders and locks on Windows (runner/os/files_windows.cpp), under
// what the store meets there: a reader holding a file the runner renames over, a second runner
// process wanting the lock, logs linked across state folders, names that would leave a folder,
// and folders that are not the user's own.
//
//   os_files_test FOLDER             the cases below, in a new folder in FOLDER (os_files.sh)
//   os_files_test --planted HOME F   what only a POSIX shell can plant under wine:
//                                    HOME/link, a folder link; HOME/owned, another user's folder
//                                    when F is 1
#include "os/os.h"
#include "wtf8.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const char* what, int line) {
    if (!ok) {
        ++failures;
        std::fprintf(stderr, "os_files_test.cpp:%d: failed: %s\n", line, what);
    }
}

#define CHECK(condition) check((condition), #condition, __LINE__)

constexpr ULONGLONG kLockDeadlineMilliseconds = 30000;
constexpr DWORD kPollMilliseconds = 10;
// A rename over a file a reader holds is tried again for a second (files_windows.cpp): at least
// this long.
constexpr ULONGLONG kLeastRenameWaitMilliseconds = 500;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string narrow(const std::wstring& text) {
    return wtf8_from_utf16(std::u16string(text.begin(), text.end()));
}

// Writes `text` as `name` in `folder` as the store does: a file of its own, synced, renamed in.
bool write_named(os::Folder folder, const std::string& name, const std::string& text) {
    const os::File file = os::open_file(folder, name + ".new", os::Open::kTruncate);
    const bool written = file != os::kNone && os::write_all(file, text) && os::sync_file(file);
    os::close_file(file);
    return written && os::rename_file(folder, name + ".new", folder, name);
}

std::string read_whole(os::Folder folder, const std::string& name) {
    std::string text;
    return os::read_file(folder, name, &text) == 1 ? text : "<unreadable>";
}

std::wstring wide_path(const std::string& folder, const std::string& name) {
    return wide_from_wtf8(folder + "\\" + name);
}

// Opens a file as the client opens a log: reading, shared for writing and deleting.
HANDLE open_as_client(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string read_handle(HANDLE handle) {
    char buffer[256];
    DWORD got = 0;
    OVERLAPPED at = {};
    return ReadFile(handle, buffer, sizeof buffer, &got, &at) ? std::string(buffer, got)
                                                              : "<unreadable>";
}

// True when the list of entries of `path` has any entry for Everyone.
bool everyone_entry(const std::wstring& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return true;
    bool found = !dacl;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        GetAce(dacl, i, &entry);
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
            IsWellKnownSid(&allowed->SidStart, WinWorldSid))
            found = true;
    }
    LocalFree(descriptor);
    return found;
}

os::Folder open_sub(os::Folder parent, const std::string& name, const std::string& path,
                    std::string* why) {
    why->clear();
    return os::open_folder(parent, name, path + "\\" + name, true, why);
}

void test_private_store(const std::string& root) {
    const std::string home = root + "\\velquint\\runner";
    CHECK(os::make_folders(home));
    CHECK(os::make_folders(home)); // there already
    std::string why;
    const os::Folder folder = os::open_home(home, &why);
    CHECK(folder != os::kNone);
    CHECK(why.empty());
    const os::Folder jobs = open_sub(folder, "jobs", home, &why);
    CHECK(jobs != os::kNone);
    CHECK(why.empty());
    CHECK(!everyone_entry(wide_from_wtf8(home + "\\jobs")));
    // Absent and not to be made: no message, kAbsent.
    why.clear();
    CHECK(os::open_folder(folder, "absent", home + "\\absent", false, &why) == os::kNone);
    CHECK(why.empty());
    CHECK(os::last_failure() == os::Failure::kAbsent);
    // The home's identity is the folder's, whichever handle reached it.
    CHECK(os::folder_identity(folder) != "?");
    CHECK(os::folder_identity(folder) != os::folder_identity(jobs));
    CHECK(os::folder_identity(os::open_home(home, &why)) == os::folder_identity(folder));
    CHECK(os::sync_folder(folder));
    // A home that is not there; one that is a file.
    why.clear();
    CHECK(os::open_home(root + "\\nowhere", &why) == os::kNone);
    CHECK(os::last_failure() == os::Failure::kAbsent);
    CHECK(why.empty());
    CHECK(write_named(folder, "plain", "x"));
    CHECK(os::open_folder(folder, "plain", home + "\\plain", true, &why) == os::kNone);
    CHECK(contains(why, "not a folder"));
    CHECK(!os::make_folders(home + "\\plain\\below"));
    // A home deeper than the old 260-character limit.
    std::string deep = root;
    while (deep.size() < 400)
        deep += "\\a-folder-of-forty-characters-or-so-long";
    CHECK(os::make_folders(deep));
    const os::Folder deep_folder = os::open_home(deep, &why);
    CHECK(deep_folder != os::kNone);
    CHECK(write_named(deep_folder, "record.json", "{}\n"));
    CHECK(read_whole(deep_folder, "record.json") == "{}\n");
}

void test_names_refused(os::Folder folder, const std::string& path) {
    const char* const names[] = {"a/b", "a\\b", ".", "..", "", "x:stream", "..\\escape"};
    for (const char* name : names) {
        std::string why;
        CHECK(os::open_file(folder, name, os::Open::kReadWrite) == os::kNone);
        CHECK(!os::file_exists(folder, name));
        CHECK(!os::remove_file(folder, name));
        CHECK(os::open_folder(folder, name, path, true, &why) == os::kNone);
        CHECK(!why.empty());
        std::fprintf(stderr, "name \"%s\": %s\n", name, why.c_str());
    }
    CHECK(!os::file_exists(folder, "a"));
}

void test_file_content(os::Folder folder, const std::string& path) {
    std::string text;
    CHECK(os::read_file(folder, "absent", &text) == 0);
    CHECK(os::last_failure() == os::Failure::kAbsent);
    CHECK(os::open_file(folder, "absent", os::Open::kAppendOld) == os::kNone);
    CHECK(write_named(folder, "record.json", "first"));
    CHECK(read_whole(folder, "record.json") == "first");
    CHECK(!os::file_exists(folder, "record.json.new"));
    // kWrite writes from the start without cutting; kTruncate cuts.
    os::File file = os::open_file(folder, "record.json", os::Open::kWrite);
    CHECK(os::write_all(file, "FI"));
    os::close_file(file);
    CHECK(read_whole(folder, "record.json") == "FIrst");
    file = os::open_file(folder, "record.json", os::Open::kReadWrite);
    CHECK(os::write_at(file, 5, "-more"));
    char buffer[16] = {};
    CHECK(os::read_at(file, 2, buffer, sizeof buffer) == 8);
    CHECK(std::string(buffer, 8) == "rst-more");
    CHECK(os::read_at(file, 100, buffer, sizeof buffer) == 0);
    CHECK(os::file_size(file) == 10);
    CHECK(os::truncate_file(file, 3));
    CHECK(os::file_size(file) == 3);
    CHECK(os::plain_file(file));
    os::close_file(file);
    file = os::open_file(folder, "record.json", os::Open::kTruncate);
    CHECK(os::file_size(file) == 0);
    os::close_file(file);
    // Two appenders: every write lands at the end.
    const os::File one = os::open_file(folder, "job.log", os::Open::kAppend);
    const os::File two = os::open_file(folder, "job.log", os::Open::kAppendOld);
    CHECK(one != os::kNone && two != os::kNone);
    CHECK(os::write_all(one, "aa"));
    CHECK(os::write_all(two, "bbb"));
    CHECK(os::write_all(one, "c"));
    CHECK(os::sync_file(one));
    CHECK(os::file_size(one) == 6);
    os::close_file(one);
    os::close_file(two);
    CHECK(read_whole(folder, "job.log") == "aabbbc");
    // What the runner makes is the user's alone: no entry for Everyone.
    CHECK(!everyone_entry(wide_path(path, "job.log")));
    CHECK(!everyone_entry(wide_from_wtf8(path)));
    // Unnamed files and exchanges are not had here: callers write named files and rename.
    CHECK(os::open_unnamed(folder) == os::kNone);
    CHECK(!os::exchange_files(folder, "record.json", folder, "job.log"));
}

// A reader that lets go of its file a moment after it starts, noting when.
struct LettingGo {
    HANDLE reader;
    ULONGLONG closed_at;
};

DWORD WINAPI let_go(void* context) {
    auto* letting_go = static_cast<LettingGo*>(context);
    Sleep(20);
    CHECK(read_handle(letting_go->reader) == "old");
    CloseHandle(letting_go->reader);
    letting_go->closed_at = GetTickCount64();
    return 0;
}

// A rename over a record that a reader holds open: Windows refuses it until the reader lets go
// (wine so too, whatever the reader's sharing). Nothing is lost while it is refused, and a
// rename that waits sees the reader go.
void test_rename_over_reader(os::Folder folder, const std::string& path) {
    CHECK(write_named(folder, "held.json", "old"));
    HANDLE reader = open_as_client(wide_path(path, "held.json"));
    CHECK(reader != INVALID_HANDLE_VALUE);
    const os::File file = os::open_file(folder, "held.json.tmp", os::Open::kTruncate);
    CHECK(os::write_all(file, "new") && os::sync_file(file));
    os::close_file(file);
    if (!os::rename_file(folder, "held.json.tmp", folder, "held.json")) {
        std::fprintf(stderr, "rename over a reader refused: %s\n", os::last_error_text().c_str());
        CHECK(read_whole(folder, "held.json") == "old");
        CHECK(read_whole(folder, "held.json.tmp") == "new");
        // The reader lets go while the rename waits; or only after it gave up, on a machine
        // too busy to run the reader's thread meanwhile, which is no fault.
        LettingGo letting_go = {reader, 0};
        HANDLE thread = CreateThread(nullptr, 0, let_go, &letting_go, 0, nullptr);
        CHECK(thread != nullptr);
        const ULONGLONG started_at = GetTickCount64();
        const bool renamed = os::rename_file(folder, "held.json.tmp", folder, "held.json");
        const ULONGLONG gave_up_at = GetTickCount64();
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        const ULONGLONG closed_at = letting_go.closed_at;
        CHECK(renamed ||
              (closed_at >= gave_up_at && gave_up_at - started_at >= kLeastRenameWaitMilliseconds));
        if (!renamed)
            CHECK(os::rename_file(folder, "held.json.tmp", folder, "held.json"));
    } else {
        // A system that renames over an open file: the reader keeps the old content.
        CHECK(read_handle(reader) == "old");
        CloseHandle(reader);
    }
    CHECK(read_whole(folder, "held.json") == "new");
    CHECK(!os::file_exists(folder, "held.json.tmp"));
}

void test_lock(os::Folder folder) {
    const os::File first = os::open_file(folder, "runner.lock", os::Open::kReadWrite);
    const os::File second = os::open_file(folder, "runner.lock", os::Open::kReadWrite);
    CHECK(first != os::kNone && second != os::kNone);
    CHECK(os::write_at(first, 0, "clean state"));
    CHECK(os::lock_file(first, false));
    CHECK(!os::lock_file(second, false));
    CHECK(os::last_failure() == os::Failure::kBusy);
    // The lock covers no byte of the content: another handle reads it (a Windows lock is
    // mandatory; wine's is not, so only Windows could show a lock that covered it).
    char buffer[16] = {};
    CHECK(os::read_at(second, 0, buffer, sizeof buffer) == 11);
    CHECK(os::file_size(second) == 11);
    // unlock_file lets it go; so does closing the handle.
    os::unlock_file(first);
    CHECK(os::lock_file(second, false));
    CHECK(!os::lock_file(first, false));
    os::close_file(second);
    bool taken = false;
    for (const ULONGLONG deadline = GetTickCount64() + kLockDeadlineMilliseconds;
         !taken && GetTickCount64() < deadline; Sleep(kPollMilliseconds))
        taken = os::lock_file(first, false);
    CHECK(taken);
    os::close_file(first);
}

// A job's log is linked into its new state folder, then its old name removed; the client may be
// reading it all along.
void test_link_across(os::Folder root, const std::string& root_path) {
    std::string why;
    const os::Folder running = open_sub(root, "running", root_path, &why);
    const os::Folder done = open_sub(root, "done", root_path, &why);
    CHECK(running != os::kNone && done != os::kNone);
    // The supervisor holds the log it appends to while another runner process moves the job.
    const os::File log = os::open_file(running, "7.log", os::Open::kAppend);
    CHECK(os::write_all(log, "line\n"));
    CHECK(os::link_file(running, "7.log", done, "7.log"));
    CHECK(!os::link_file(running, "7.log", done, "7.log"));
    CHECK(os::last_failure() == os::Failure::kExists);
    os::FileMark before, after;
    CHECK(os::file_mark(running, "7.log", &before) && os::file_mark(done, "7.log", &after));
    CHECK(before.number == after.number);
    const os::File opened = os::open_file(done, "7.log", os::Open::kRead);
    CHECK(!os::plain_file(opened)); // two names
    os::close_file(opened);
    CHECK(os::remove_file(running, "7.log"));
    CHECK(os::last_failure() == os::Failure::kNone);
    CHECK(os::write_all(log, "on\n"));
    os::close_file(log);
    CHECK(!os::file_exists(running, "7.log"));
    CHECK(os::remove_file(running, "7.log")); // gone already
    CHECK(os::last_failure() == os::Failure::kAbsent);
    CHECK(read_whole(done, "7.log") == "line\non\n");

    // The same while a reader holds the log: the removal succeeds and the reader reads on. Wine
    // (and Windows before POSIX deletion) keeps the name until the reader lets go.
    CHECK(os::link_file(done, "7.log", running, "7.log"));
    HANDLE reader = open_as_client(wide_path(root_path + "\\done", "7.log"));
    CHECK(reader != INVALID_HANDLE_VALUE);
    CHECK(os::remove_file(done, "7.log"));
    const os::File more = os::open_file(running, "7.log", os::Open::kAppendOld);
    CHECK(os::write_all(more, "more\n"));
    os::close_file(more);
    CHECK(read_handle(reader) == "line\non\nmore\n");
    CloseHandle(reader);
    CHECK(!os::file_exists(done, "7.log"));
}

void test_listing(os::Folder root, const std::string& root_path) {
    std::string why;
    const os::Folder folder = open_sub(root, "listing", root_path, &why);
    std::vector<std::string> made = {"b.json", "a.json", "\xc3\xa9t\xc3\xa9.json", "c.log"};
    for (const std::string& name : made)
        CHECK(write_named(folder, name, name));
    std::sort(made.begin(), made.end());
    std::vector<std::string> names = os::folder_names(folder);
    std::sort(names.begin(), names.end());
    CHECK(names == made);
    std::vector<std::string> walked;
    os::for_each_name(folder, [&](const char* name) { walked.push_back(name); });
    std::sort(walked.begin(), walked.end());
    CHECK(walked == made);
    // By number: the same names, in the order of their file numbers.
    const std::vector<std::string> by_number = os::folder_names_by_number(folder);
    std::vector<std::string> sorted = by_number;
    std::sort(sorted.begin(), sorted.end());
    CHECK(sorted == made);
    uint64_t previous = 0;
    for (const std::string& name : by_number) {
        os::FileMark mark;
        CHECK(os::file_mark(folder, name, &mark));
        CHECK(mark.number >= previous);
        previous = mark.number;
    }
    CHECK(read_whole(folder, "\xc3\xa9t\xc3\xa9.json") == "\xc3\xa9t\xc3\xa9.json");
    // A folder that stands where a file should goes by remove_folder.
    const os::Folder stray = open_sub(folder, "stray", root_path + "\\listing", &why);
    CHECK(stray != os::kNone);
    CHECK(os::file_exists(folder, "stray"));
    // Held open by the runner (not shared for deleting): neither removed nor renamed while held.
    CHECK(!os::remove_folder(folder, "stray"));
    const std::wstring stray_path = wide_path(root_path + "\\listing", "stray");
    CHECK(!MoveFileExW(stray_path.c_str(), (stray_path + L"-moved").c_str(), 0));
    os::close_folder(stray);
    CHECK(os::folder_identity(stray) == "?");
    CHECK(os::folder_names(stray).empty());
    CHECK(os::remove_folder(folder, "stray"));
    CHECK(os::make_folders(root_path + "\\listing\\loose"));
    CHECK(os::remove_folder(folder, "loose"));
    CHECK(!os::file_exists(folder, "loose"));
}

// What a file's mark and a folder's stamp tell: a file replaced has another mark; a folder whose
// entries changed has another stamp. The pause lets the clock move past the folder's last change
// first (file systems keep a coarse time).
void test_marks(os::Folder root, const std::string& root_path) {
    std::string why;
    const os::Folder folder = open_sub(root, "marks", root_path, &why);
    CHECK(write_named(folder, "record.json", "one"));
    os::FileMark first, second;
    CHECK(os::file_mark(folder, "record.json", &first));
    CHECK(first.size == 3);
    const int64_t now = static_cast<int64_t>(std::time(nullptr)) * 1000000000;
    CHECK(first.modified > now - 86400LL * 1000000000 &&
          first.modified < now + 86400LL * 1000000000);
    CHECK(first.changed > 0);
    Sleep(50);
    const std::string stamp = os::folder_stamp(folder);
    CHECK(stamp != "?");
    CHECK(write_named(folder, "record.json", "two!"));
    CHECK(os::file_mark(folder, "record.json", &second));
    CHECK(second.size == 4);
    CHECK(!(first == second));
    CHECK(os::folder_stamp(folder) != stamp);
    CHECK(!os::file_mark(folder, "absent", &second));
    CHECK(os::last_failure() == os::Failure::kAbsent);
}

// Sets the folder's list of entries from SDDL text ("%1" stands for the user's SID); false when
// the system would not.
bool set_dacl(const std::wstring& path, const std::wstring& sddl) {
    HANDLE token;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    char buffer[256];
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    CloseHandle(token);
    wchar_t* user = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &user);
    std::wstring text = sddl;
    for (std::size_t at; (at = text.find(L"%1")) != std::wstring::npos;)
        text.replace(at, 2, user);
    LocalFree(user);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    const DWORD set =
        SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
    LocalFree(descriptor);
    return set == ERROR_SUCCESS;
}

// True when the folder's list grants Everyone the right to add files: whether the system kept
// what set_dacl asked.
bool everyone_may_write(const std::wstring& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    bool found = false;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        GetAce(dacl, i, &entry);
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
            IsWellKnownSid(&allowed->SidStart, WinWorldSid) && (allowed->Mask & FILE_ADD_FILE) != 0)
            found = true;
    }
    LocalFree(descriptor);
    return found;
}

// A folder the user owns that its list lets Everyone write is refused, as a POSIX store that is
// not 0700 is. Wine keeps such a list as the Unix folder's mode (others may write), so it shows.
// An owner other than the user wine does not keep (it shows the owner of the Unix folder): that
// case is planted from outside (--planted).
void test_refused_folders(os::Folder root, const std::string& root_path) {
    std::string why;
    const os::Folder open = open_sub(root, "open", root_path, &why);
    CHECK(open != os::kNone);
    const std::wstring path = wide_path(root_path, "open");
    CHECK(set_dacl(path, L"D:P(A;OICI;FA;;;%1)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"));
    why.clear();
    CHECK(os::open_folder(root, "open", root_path + "\\open", false, &why) != os::kNone);
    CHECK(why.empty());
    CHECK(set_dacl(path, L"D:P(A;OICI;FA;;;%1)(A;OICI;FW;;;WD)"));
    if (everyone_may_write(path)) {
        why.clear();
        CHECK(os::open_folder(root, "open", root_path + "\\open", false, &why) == os::kNone);
        CHECK(contains(why, "refusing to use the job store: " + root_path +
                                "\\open may be written by other users"));
        CHECK(os::open_home(root_path + "\\open", &why) == os::kNone);
        CHECK(contains(why, "may be written by other users"));
    } else {
        std::fprintf(stderr, "skipped: the system did not keep a list letting Everyone write\n");
    }
    // Only inherited by what is made inside: gives nothing on the folder itself. (Wine keeps no
    // such entry: only Windows shows this.)
    CHECK(set_dacl(path, L"D:P(A;OICI;FA;;;%1)(A;OICIIO;FW;;;CO)"));
    why.clear();
    CHECK(os::open_folder(root, "open", root_path + "\\open", false, &why) != os::kNone);
    std::fprintf(stderr, "%s\n", why.c_str());
}

int planted(const std::string& home, bool foreign) {
    std::string why;
    const os::Folder folder = os::open_home(home, &why);
    CHECK(folder != os::kNone);
    std::fprintf(stderr, "home: %s\n", why.c_str());
    // A folder link in the home is never gone through; the home itself may be reached by one.
    why.clear();
    CHECK(os::open_folder(folder, "link", home + "\\link", true, &why) == os::kNone);
    CHECK(why == "refusing to use the job store: " + home + "\\link: not a folder");
    why.clear();
    const os::Folder linked = os::open_home(home + "\\link", &why);
    CHECK(linked != os::kNone);
    CHECK(why.empty());
    CHECK(write_named(linked, "through", "x"));
    const os::Folder real = os::open_folder(folder, "real", home + "\\real", false, &why);
    CHECK(read_whole(real, "through") == "x");
    if (foreign) {
        why.clear();
        CHECK(os::open_folder(folder, "owned", home + "\\owned", false, &why) == os::kNone);
        CHECK(why == "refusing to use the job store: " + home + "\\owned belongs to another user");
        CHECK(os::open_home(home + "\\owned", &why) == os::kNone);
    } else {
        std::fprintf(stderr, "skipped: no folder of another user could be planted\n");
    }
    std::fprintf(stderr, "%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 4 && std::wstring(argv[1]) == L"--planted")
        return planted(narrow(argv[2]), std::wstring(argv[3]) == L"1");
    if (argc != 2) {
        std::fprintf(stderr, "usage: os_files_test FOLDER | --planted HOME 0|1\n");
        return 2;
    }
    const std::string root = narrow(argv[1]) + "\\store";
    CHECK(os::make_folders(root));
    std::string why;
    const os::Folder folder = os::open_home(root, &why);
    if (folder == os::kNone) {
        std::fprintf(stderr, "cannot open %s: %s\n", root.c_str(), why.c_str());
        return 1;
    }
    test_private_store(root);
    test_names_refused(folder, root);
    test_file_content(folder, root);
    test_rename_over_reader(folder, root);
    test_lock(folder);
    test_link_across(folder, root);
    test_listing(folder, root);
    test_marks(folder, root);
    test_refused_folders(folder, root);
    std::fprintf(stderr, "%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
