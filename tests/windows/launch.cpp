// A Windows caller for the tests under wine, for what a Unix command line cannot carry.
//   VQ_LAUNCH_LINE    the command line to start, as hex of its UTF-16LE units (any unit,
//                     unpaired surrogates too)
//   VQ_LAUNCH_NOWAIT  when set, the program's standard output is a pipe in PIPE_NOWAIT mode,
//                     read slowly; what is read is written to our standard output
// Exits with the program's exit code.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

static std::wstring from_hex(const char* hex) {
    std::wstring line;
    for (std::size_t i = 0; hex[i] && hex[i + 1] && hex[i + 2] && hex[i + 3]; i += 4) {
        const std::string unit = std::string(1, hex[i + 2]) + hex[i + 3] + hex[i] + hex[i + 1];
        line += static_cast<wchar_t>(std::strtoul(unit.c_str(), nullptr, 16));
    }
    return line;
}

int wmain() {
    const char* hex = std::getenv("VQ_LAUNCH_LINE");
    if (!hex)
        return 120;
    std::wstring line = from_hex(hex);
    const bool nowait = std::getenv("VQ_LAUNCH_NOWAIT") != nullptr;

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (nowait) {
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        if (!CreatePipe(&read_end, &write_end, &inherit, 4096))
            return 121;
        SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
        DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
        SetNamedPipeHandleState(write_end, &mode, nullptr, nullptr);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = write_end;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process))
        return 122;
    CloseHandle(process.hThread);
    if (nowait) {
        CloseHandle(write_end);
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        char buffer[1000];
        DWORD got = 0;
        while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr)) {
            DWORD written = 0;
            WriteFile(out, buffer, got, &written, nullptr);
            Sleep(1); // a slow reader, so that the pipe fills
        }
        CloseHandle(read_end);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 123;
    GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}
