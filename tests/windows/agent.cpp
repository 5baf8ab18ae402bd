// A job's agent for the tests of the Windows runner under wine. Its arguments are steps, done in
// order:
//   print TEXT      TEXT and a line end to standard output
//   error TEXT      TEXT and a line end to standard error
//   args            each of its own arguments as [ARG], on one line, to standard output
//   env NAME        NAME's value (or <unset>) and a line end to standard output
//   cwd             the current folder and a line end to standard output
//   append FILE TEXT  TEXT and a line end appended to FILE
//   touch FILE      makes FILE (how a test learns the agent got that far)
//   gate FILE       waits until FILE exists (how a test holds a job running)
//   sleep MS        sleeps
//   spawn STEPS... --  starts a copy of itself with STEPS (up to "--" or the end) as its steps,
//                   and goes on at once after them: a grandchild of the job's supervisor
//   exit N          ends with status N (without it: 0)
// Any other argument is kept as a mark a test looks for among the processes; it does nothing.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr DWORD kGatePollMilliseconds = 20;

std::string narrow(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    if (size > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

void write_line(DWORD which, const std::string& text) {
    const std::string line = text + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(which), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

bool append_line(const wchar_t* file, const std::string& text) {
    const HANDLE out = CreateFileW(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return false;
    const std::string line = text + "\n";
    DWORD written = 0;
    WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(out);
    return true;
}

// Quotes one argument by the convention the C runtime splits a command line with.
std::wstring quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

bool spawn(wchar_t** argv, int first, int end) {
    wchar_t self[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    if (length == 0 || length >= MAX_PATH * 4)
        return false;
    std::wstring line = quoted(self);
    for (int i = first; i < end; ++i)
        line += L" " + quoted(argv[i]);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // Inherits the standard handles, as a program that starts a helper does: its output goes to
    // the job's log too.
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::wstring step = argv[i];
        const bool has_value = i + 1 < argc;
        if (step == L"print" && has_value) {
            write_line(STD_OUTPUT_HANDLE, narrow(argv[++i]));
        } else if (step == L"error" && has_value) {
            write_line(STD_ERROR_HANDLE, narrow(argv[++i]));
        } else if (step == L"args") {
            std::string line;
            for (int j = 1; j < argc; ++j)
                line += "[" + narrow(argv[j]) + "]";
            write_line(STD_OUTPUT_HANDLE, line);
        } else if (step == L"env" && has_value) {
            const wchar_t* value = _wgetenv(argv[++i]);
            write_line(STD_OUTPUT_HANDLE, value ? narrow(value) : "<unset>");
        } else if (step == L"cwd") {
            wchar_t folder[MAX_PATH * 4];
            const DWORD length = GetCurrentDirectoryW(MAX_PATH * 4, folder);
            write_line(STD_OUTPUT_HANDLE, length && length < MAX_PATH * 4 ? narrow(folder) : "?");
        } else if (step == L"append" && i + 2 < argc) {
            if (!append_line(argv[i + 1], narrow(argv[i + 2])))
                return 120;
            i += 2;
        } else if (step == L"touch" && has_value) {
            if (!append_line(argv[++i], ""))
                return 121;
        } else if (step == L"gate" && has_value) {
            const wchar_t* gate = argv[++i];
            while (GetFileAttributesW(gate) == INVALID_FILE_ATTRIBUTES)
                Sleep(kGatePollMilliseconds);
        } else if (step == L"sleep" && has_value) {
            Sleep(static_cast<DWORD>(std::wcstoul(argv[++i], nullptr, 10)));
        } else if (step == L"spawn") {
            int end = i + 1;
            while (end < argc && std::wstring(argv[end]) != L"--")
                ++end;
            if (!spawn(argv, i + 1, end))
                return 122;
            i = end;
        } else if (step == L"exit" && has_value) {
            return static_cast<int>(std::wcstol(argv[++i], nullptr, 10));
        }
    }
    return 0;
}
