// Windows: standard output. Bytes go to a file or pipe unchanged; a console is given the text
// as UTF-16, so that it shows as written whatever the console's code page is.
#include "platform.h"
#include "wtf8.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <string_view>

void platform_init() {
    // Relayed output and printed logs are bytes, not text: no newline translation.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

namespace {

// How long a write to a full non-blocking pipe waits before it tries again.
constexpr DWORD kFullPipeWaitMilliseconds = 1;
// UTF-16 units given to the console at a time.
constexpr std::size_t kConsoleChunk = 16384;

// The first failure of a write to standard output, other than a reader gone (empty: none).
std::string stdout_error;
// Once standard output has failed, further writes are not tried.
bool stdout_given_up = false;
// On a console: the start of a character whose end has not been written yet.
std::string console_pending;

// The errors a write gets once the other end of a pipe has been closed: broken (the reader
// ended), no data (the pipe is being closed) and not connected (a named pipe whose other end
// disconnected, and what wine reports for any pipe whose reader has gone).
bool is_reader_gone(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ||
           error == ERROR_PIPE_NOT_CONNECTED;
}

void note_stdout_failure(DWORD error) {
    stdout_given_up = true;
    if (is_reader_gone(error) || !stdout_error.empty())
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

// Writes UTF-16 text to the console in pieces, never parting a surrogate pair.
void write_console_text(HANDLE out, std::u16string_view wide) {
    for (std::size_t done = 0; done < wide.size() && !stdout_given_up;) {
        std::size_t chunk = std::min(wide.size() - done, kConsoleChunk);
        if (chunk < wide.size() - done && wide[done + chunk - 1] >= 0xD800 &&
            wide[done + chunk - 1] <= 0xDBFF)
            --chunk; // a surrogate pair goes in one piece
        DWORD written = 0;
        if (!WriteConsoleW(out, wide.data() + done, static_cast<DWORD>(chunk), &written, nullptr) ||
            written == 0) {
            note_stdout_failure(GetLastError());
            return;
        }
        done += written;
    }
}

// A console reads bytes in its own code page: the text goes to it as UTF-16 instead, so that it
// shows as written. A byte that is no UTF-8 shows as U+FFFD, alone: the text around it is kept,
// and a character cut by the end of a chunk waits for the rest of it.
void write_console(HANDLE out, const char* data, std::size_t size) {
    std::string text = console_pending + std::string(data, size);
    const std::size_t held = unfinished_utf8_tail(text);
    console_pending = text.substr(text.size() - held);
    text.resize(text.size() - held);
    write_console_text(out, utf16_for_display(text));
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

bool stdout_reader_gone() {
    return stdout_given_up && stdout_error.empty();
}

std::string finish_stdout() {
    if (!console_pending.empty()) {
        // The output ended inside a character: shown as U+FFFD, as anywhere else.
        write_console_text(GetStdHandle(STD_OUTPUT_HANDLE), utf16_for_display(console_pending));
        console_pending.clear();
    }
    return stdout_error;
}
