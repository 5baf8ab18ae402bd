// A stand-in for every runner tool in the black-box tests. It records the arguments it received,
// hex-encoded so that any byte survives, then behaves as the FAKE_TOOL_* variables ask:
//   FAKE_TOOL_LOG      file to which one line "<name> <hex arg>..." is appended
//   FAKE_TOOL_STDOUT   file whose bytes are written to standard output
//   FAKE_TOOL_REPEAT   how many times to write them (default 1)
//   FAKE_TOOL_STDERR   text written to standard error
//   FAKE_TOOL_HYGIENE  file to which the open descriptors, ignored and blocked signals are written
//   FAKE_TOOL_LINGER   close standard output, then go on for this many milliseconds
//   FAKE_TOOL_SIGNAL   end by this signal
//   FAKE_TOOL_EXIT     exit status (default 0)
//   FAKE_TOOL_SPAWN    (Windows) start a helper that inherits every inheritable handle and
//                      lives until this file exists
//   FAKE_TOOL_SPAWN_OUTPUT  (Windows) the same, but the helper is given this tool's standard
//                      output, so that it holds the output open after the tool has exited
//   FAKE_TOOL_CONSOLE  (Windows) ignore Ctrl-C and Ctrl-Break, appending "ctrl <event>" to this
//                      file for each; set up before the call is recorded
//   FAKE_TOOL_HOLD     (Windows) before exiting, wait until this file exists
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include "wtf8.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#include <dirent.h>
#include <unistd.h>
#endif

#ifdef _WIN32
// Lossless, as the client converts: an unpaired surrogate arrives as its WTF-8 bytes.
static std::string utf8(const wchar_t* text) {
    const std::wstring_view view(text);
    return wtf8_from_utf16(std::u16string(view.begin(), view.end()));
}

static std::wstring wide(const char* text) {
    const std::u16string units = utf16_from_wtf8(text);
    return std::wstring(units.begin(), units.end());
}

static std::string env_text;
static const char* env(const char* name) {
    const wchar_t* value = _wgetenv(wide(name).c_str());
    if (!value)
        return nullptr;
    env_text = utf8(value);
    return env_text.c_str();
}

static FILE* open_file(const char* path, const char* mode) {
    return _wfopen(wide(path).c_str(), wide(mode).c_str());
}
#else
static const char* env(const char* name) {
    return std::getenv(name);
}

static FILE* open_file(const char* path, const char* mode) {
    return std::fopen(path, mode);
}
#endif

static std::string tool_name(const char* argv0) {
    std::string name = argv0;
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
        name.resize(name.size() - 4);
    return name;
}

static std::string hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

static void record(const char* log, int argc, const char* const* argv) {
    std::string line = tool_name(argv[0]);
    if (argc == 1)
        line += " -"; // no arguments at all
    for (int i = 1; i < argc; ++i)
        line += " " + hex(argv[i]) + (argv[i][0] == '\0' ? "." : "");
#ifdef _WIN32
    line += " cmdline:" + hex(utf8(GetCommandLineW()));
#endif
    line += "\n";
    if (FILE* f = open_file(log, "ab")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
}

static void write_hygiene(const char* path) {
    FILE* f = open_file(path, "w");
    if (!f)
        return;
#ifndef _WIN32
    const int own = fileno(f);
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int listing = dirfd(dir);
        std::fputs("fds", f);
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            const int fd = std::atoi(entry->d_name);
            if (fd != own && fd != listing)
                std::fprintf(f, " %d", fd);
        }
        closedir(dir);
        std::fputs("\n", f);
    }
    std::fputs("ignored", f);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action;
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            std::fprintf(f, " %d", sig);
    }
    std::fputs("\nblocked", f);
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&mask, sig) == 1)
            std::fprintf(f, " %d", sig);
    }
    std::fputs("\n", f);
#endif
    std::fclose(f);
}

#ifdef _WIN32
// Starts a copy of this program that inherits every inheritable handle, as a runner's submit
// tool starts a supervisor, and lives until `release` exists.
static void spawn_helper(const char* release, bool keep_output) {
    // Its own standard handles it keeps to itself, as a well-made tool does for a helper that
    // outlives it; any other handle that reached it reaches the helper too.
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
        SetHandleInformation(GetStdHandle(which), HANDLE_FLAG_INHERIT, 0);
    if (keep_output)
        SetHandleInformation(GetStdHandle(STD_OUTPUT_HANDLE), HANDLE_FLAG_INHERIT,
                             HANDLE_FLAG_INHERIT);
    SetEnvironmentVariableW(L"FAKE_TOOL_WAIT_FOR", wide(release).c_str());
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"helper";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES; // no standard handles at all, or only the output
    if (keep_output)
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    PROCESS_INFORMATION process = {};
    if (CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}
#endif

#ifdef _WIN32
static std::string console_log;

static BOOL WINAPI on_console_control(DWORD event) {
    if (FILE* f = open_file(console_log.c_str(), "ab")) {
        std::fprintf(f, "ctrl %lu\n", event);
        std::fclose(f);
    }
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

static void wait_for(const char* release) {
    while (GetFileAttributesW(wide(release).c_str()) == INVALID_FILE_ATTRIBUTES)
        Sleep(20);
}
#endif

static int fake_main(int argc, const char* const* argv) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
    if (const char* path = env("FAKE_TOOL_CONSOLE")) {
        console_log = path;
        SetConsoleCtrlHandler(on_console_control, TRUE);
    }
    if (const char* release = env("FAKE_TOOL_WAIT_FOR")) {
        wait_for(release);
        return 0;
    }
    if (const char* release = env("FAKE_TOOL_SPAWN"))
        spawn_helper(release, false);
    if (const char* release = env("FAKE_TOOL_SPAWN_OUTPUT"))
        spawn_helper(release, true);
#endif
    if (const char* log = env("FAKE_TOOL_LOG"))
        record(log, argc, argv);
    if (const char* path = env("FAKE_TOOL_HYGIENE"))
        write_hygiene(path);
    if (const char* path = env("FAKE_TOOL_STDOUT")) {
        std::string content;
        if (FILE* f = open_file(path, "rb")) {
            char buffer[65536];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
                content.append(buffer, n);
            std::fclose(f);
        }
        const char* repeat = env("FAKE_TOOL_REPEAT");
        for (long i = repeat ? std::atol(repeat) : 1; i > 0; --i)
            std::fwrite(content.data(), 1, content.size(), stdout);
    }
    std::fflush(stdout);
    if (const char* text = env("FAKE_TOOL_STDERR"))
        std::fputs(text, stderr);
    if (const char* linger = env("FAKE_TOOL_LINGER")) {
        std::fclose(stdout);
#ifdef _WIN32
        Sleep(static_cast<DWORD>(std::atol(linger)));
#else
        usleep(static_cast<useconds_t>(std::atol(linger) * 1000));
#endif
    }
#ifdef _WIN32
    if (const char* release = env("FAKE_TOOL_HOLD"))
        wait_for(release);
#else
    if (const char* sig = env("FAKE_TOOL_SIGNAL")) {
        signal(std::atoi(sig), SIG_DFL);
        raise(std::atoi(sig));
    }
#endif
    const char* status = env("FAKE_TOOL_EXIT");
    return status ? std::atoi(status) : 0;
}

#ifdef _WIN32
int wmain(int argc, wchar_t** wargv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(utf8(wargv[i]));
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    return fake_main(argc, argv.data());
}
#else
int main(int argc, char** argv) {
    return fake_main(argc, argv);
}
#endif
