// Windows: running a program with pipes for its input and output, as the registration runs
// schtasks: found along PATH as a .com or .exe, never in the current folder first, started with
// CreateProcessW on a command line quoted by the Windows convention, never through cmd.exe.
#include "os/os.h"
#include "win_args.h"
#include "win_find.h"
#include "wtf8.h"

#include <windows.h>

#include <iterator>
#include <vector>

namespace os {

namespace {

constexpr DWORD kReadChunk = 4096;
// Tried in this order along PATH. Scripts (.bat, .cmd) would need cmd.exe and are not run.
constexpr const wchar_t* kProgramEndings[] = {L".com", L".exe"};

std::string from_wide(const wchar_t* text, std::size_t size) {
    return wtf8_from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(text), size));
}

std::string error_text(DWORD error) {
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = text ? from_wide(text, wcslen(text)) : "error " + std::to_string(error);
    if (text)
        LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
        out.pop_back();
    return out;
}

bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The program's file: a path as given, else along PATH only, never the current folder, so that
// a file planted where the runner stands cannot stand in for a program.
std::wstring find_program(const std::wstring& name) {
    if (name.empty())
        return {};
    if (name.find_first_of(L"\\/:") != std::wstring::npos)
        return is_file(name) ? name : std::wstring{};
    const wchar_t* path = _wgetenv(L"PATH");
    const std::vector<std::wstring> endings(std::begin(kProgramEndings), std::end(kProgramEndings));
    for (const std::wstring& candidate :
         path_candidates(name, path ? path : L"",
                         has_ending(name, endings) ? std::vector<std::wstring>{L""} : endings)) {
        if (is_file(candidate))
            return candidate;
    }
    return {};
}

struct Feed {
    HANDLE pipe;
    const std::string* input;
};

// Writes the input and closes its pipe, on a thread of its own, so that neither side waits on
// a full pipe.
DWORD WINAPI feed_input(void* argument) {
    const Feed* feed = static_cast<const Feed*>(argument);
    const char* p = feed->input->data();
    std::size_t left = feed->input->size();
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = left > 0x10000 ? 0x10000 : static_cast<DWORD>(left);
        if (!WriteFile(feed->pipe, p, chunk, &written, nullptr))
            break; // the program ended without reading it all
        p += written;
        left -= written;
    }
    CloseHandle(feed->pipe);
    return 0;
}

struct Drain {
    HANDLE pipe;
    std::string* sink;
};

DWORD WINAPI drain_output(void* argument) {
    const Drain* drain = static_cast<const Drain*>(argument);
    char buffer[kReadChunk];
    DWORD got = 0;
    while (ReadFile(drain->pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
        drain->sink->append(buffer, got);
    CloseHandle(drain->pipe);
    return 0;
}

// A pipe whose `child` end alone is inherited.
bool make_pipe(HANDLE* read_end, HANDLE* write_end, bool child_reads) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(read_end, write_end, &inherit, 0))
        return false;
    SetHandleInformation(child_reads ? *write_end : *read_end, HANDLE_FLAG_INHERIT, 0);
    return true;
}

} // namespace

int run_program(const std::vector<std::string>& argv, const std::string& input, std::string* output,
                std::string* errors) {
    std::string ignored;
    if (!errors)
        errors = &ignored;
    output->clear();
    errors->clear();
    const std::wstring program = find_program(wide_from_wtf8(argv[0]));
    if (program.empty()) {
        *errors = "cannot find " + argv[0] + " (.com or .exe) along PATH";
        return -1;
    }
    // The program's own path in plain quotes (no path holds a quote), then each argument
    // quoted as the C runtime splits it.
    std::string line = "\"" + from_wide(program.data(), program.size()) + "\"";
    for (std::size_t i = 1; i < argv.size(); ++i)
        line += " " + quote_argument(argv[i]);
    std::wstring wide_line = wide_from_wtf8(line);

    HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
    if (!make_pipe(&in_read, &in_write, true)) {
        *errors = "no pipe";
        return -1;
    }
    if (!make_pipe(&out_read, &out_write, false)) {
        CloseHandle(in_read);
        CloseHandle(in_write);
        *errors = "no pipe";
        return -1;
    }
    if (!make_pipe(&err_read, &err_write, false)) {
        for (HANDLE h : {in_read, in_write, out_read, out_write})
            CloseHandle(h);
        *errors = "no pipe";
        return -1;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION process = {};
    const BOOL started = CreateProcessW(program.c_str(), wide_line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr,
                                        nullptr, &startup, &process);
    const DWORD start_error = GetLastError();
    CloseHandle(in_read);
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (!started) {
        for (HANDLE h : {in_write, out_read, err_read})
            CloseHandle(h);
        *errors = error_text(start_error);
        return -1;
    }
    CloseHandle(process.hThread);
    Feed feed{in_write, &input};
    Drain drain_errors{err_read, errors};
    HANDLE feeder = CreateThread(nullptr, 0, feed_input, &feed, 0, nullptr);
    if (!feeder)
        CloseHandle(in_write); // no input then: the program reads its end at once
    HANDLE drainer = CreateThread(nullptr, 0, drain_output, &drain_errors, 0, nullptr);
    if (!drainer)
        CloseHandle(err_read);
    Drain drain{out_read, output};
    drain_output(&drain);
    for (HANDLE thread : {feeder, drainer}) {
        if (thread) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    // An exit status the system made (an exception's code) stays above every ordinary one.
    return static_cast<int>(code & 0x7FFFFFFF);
}

} // namespace os
