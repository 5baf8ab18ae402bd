// Windows: the process itself: how it starts, where its program and its current folder are, and
// which files it may run.
#include "os/os.h"
#include "wtf8.h"

#include <windows.h>

#include <cctype>
#include <cwchar>
#include <map>
#include <string_view>
#include <vector>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace os {

namespace {

// What a new file's mode would be without a umask: Windows has none, and a job is given the
// usual one.
constexpr int64_t kJobUmask = 022;
// Where GetModuleFileNameW stops growing its buffer: the longest path Windows has.
constexpr DWORD kLongestPath = 32768;

std::string from_wide(const wchar_t* text, std::size_t size) {
    return wtf8_from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(text), size));
}

DWORD attributes(const std::string& path) {
    return path.empty() ? INVALID_FILE_ATTRIBUTES
                        : GetFileAttributesW(wide_from_wtf8(path).c_str());
}

} // namespace

int64_t init_process() {
    // Answers and logs are bytes, not text: no newline translation.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    return kJobUmask;
}

std::string program_name(const char* argv0) {
    std::string name = argv0;
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    // Started as "velquint-runner-top" or as "VELQUINT-RUNNER-TOP.EXE": file names here know no
    // case, and the tool is the same.
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    constexpr std::string_view kProgramEnding = ".exe";
    if (name.size() > kProgramEnding.size() &&
        name.compare(name.size() - kProgramEnding.size(), kProgramEnding.size(), kProgramEnding) ==
            0)
        name.erase(name.size() - kProgramEnding.size());
    return name;
}

std::string own_program() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return {};
        if (n < path.size())
            return from_wide(path.data(), n);
        if (path.size() >= kLongestPath)
            return {};
        path.resize(path.size() * 2);
    }
}

std::string current_folder() {
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    if (size == 0)
        return {};
    std::wstring path(size, L'\0');
    const DWORD n = GetCurrentDirectoryW(size, path.data());
    return n > 0 && n < size ? from_wide(path.data(), n) : std::string{};
}

// GetFullPathNameW takes out "." and ".." by the text, as the system resolves them.
std::string absolute_folder(const std::string& path) {
    if (path.empty())
        return {};
    const std::wstring wide = wide_from_wtf8(path);
    const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return {};
    std::wstring full(size, L'\0');
    const DWORD n = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    if (n == 0 || n >= size)
        return {};
    full.resize(n);
    const DWORD kind = GetFileAttributesW(full.c_str());
    if (kind == INVALID_FILE_ATTRIBUTES || !(kind & FILE_ATTRIBUTE_DIRECTORY))
        return {};
    return from_wide(full.data(), full.size());
}

// Windows runs a file by its name, not by a permission: a regular file is runnable.
bool runnable(const std::string& path) {
    const DWORD kind = attributes(path);
    return kind != INVALID_FILE_ATTRIBUTES && !(kind & FILE_ATTRIBUTE_DIRECTORY);
}

// Both the C runtime's copy, which getenv reads, and the system's, which a started process gets.
bool set_variable(const std::string& name, const std::string& value) {
    const std::wstring wide_name = wide_from_wtf8(name);
    const std::wstring wide_value = wide_from_wtf8(value);
    return _wputenv_s(wide_name.c_str(), wide_value.c_str()) == 0 &&
           SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str()) != 0;
}

const char* variable(const char* name) {
    static std::map<std::string, std::string> values;
    const wchar_t* value = _wgetenv(wide_from_wtf8(name).c_str());
    if (!value)
        return nullptr;
    std::string& slot = values[name];
    slot = wtf8_from_utf16(std::u16string(value, value + wcslen(value)));
    return slot.c_str();
}

std::vector<std::string> environment() {
    std::vector<std::string> pairs;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block)
        return pairs;
    for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
        // The hidden per-drive folders ("=C:=C:\...") are the console's, not the user's.
        if (entry[0] != L'=')
            pairs.push_back(wtf8_from_utf16(std::u16string(entry, entry + wcslen(entry))));
    }
    FreeEnvironmentStringsW(block);
    return pairs;
}

std::string user_home() {
    return {};
}

// Each home's task is its own: nothing is shared between homes that would need the lock.
UserLock::UserLock(const std::string&, int64_t) {}

UserLock::~UserLock() {}

} // namespace os

namespace os {

namespace {

struct TaskThread {
    HANDLE thread;
    void (*work)(void*);
    void* data;
};

DWORD WINAPI run_task(void* task) {
    auto* const self = static_cast<TaskThread*>(task);
    self->work(self->data);
    return 0;
}

} // namespace

Task start_task(void (*work)(void*), void* data) {
    auto* const task = new TaskThread{nullptr, work, data};
    task->thread = CreateThread(nullptr, 0, run_task, task, 0, nullptr);
    if (!task->thread) {
        delete task;
        work(data);
        return 0;
    }
    return reinterpret_cast<Task>(task);
}

void finish_task(Task task) {
    if (task == 0)
        return;
    auto* const thread = reinterpret_cast<TaskThread*>(task);
    WaitForSingleObject(thread->thread, INFINITE);
    CloseHandle(thread->thread);
    delete thread;
}

} // namespace os
