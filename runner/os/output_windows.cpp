// Windows: standard output, as the client writes it: bytes go to a file or pipe unchanged; a
// console is given the text as UTF-16, so that it shows as written whatever its code page. The
// process list shows a detached supervisor's own command line: there is no title to set.
#include "os/os.h"
#include "wtf8.h"

#include <windows.h>

#include <algorithm>

namespace os {

namespace {

// How long a write to a full non-blocking pipe waits before it tries again.
constexpr DWORD kFullPipeWaitMilliseconds = 1;
// UTF-16 units given to the console at a time.
constexpr std::size_t kConsoleChunk = 16384;
// The most bytes one WriteFile is given.
constexpr std::size_t kWriteChunk = 0x40000000;

// On a console: the start of a character whose end has not been written yet.
std::string console_pending;

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

// Writes every byte, waiting a moment whenever a non-blocking pipe takes none. A failure ends
// the writing: nobody reads it, and the tool goes on, its work is in the store.
void write_bytes(HANDLE out, const char* p, std::size_t size) {
    while (size > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min(size, kWriteChunk));
        if (!WriteFile(out, p, chunk, &written, nullptr))
            return;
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
    for (std::size_t done = 0; done < wide.size();) {
        std::size_t chunk = std::min(wide.size() - done, kConsoleChunk);
        if (chunk < wide.size() - done && wide[done + chunk - 1] >= 0xD800 &&
            wide[done + chunk - 1] <= 0xDBFF)
            --chunk; // a surrogate pair goes in one piece
        DWORD written = 0;
        if (!WriteConsoleW(out, wide.data() + done, static_cast<DWORD>(chunk), &written, nullptr) ||
            written == 0)
            return;
        done += written;
    }
}

// A byte that is no UTF-8 shows as U+FFFD, alone; a character cut by the end of a write waits
// for the rest of it.
void write_console(HANDLE out, const char* data, std::size_t size) {
    std::string text = console_pending + std::string(data, size);
    const std::size_t held = unfinished_utf8_tail(text);
    console_pending = text.substr(text.size() - held);
    text.resize(text.size() - held);
    write_console_text(out, utf16_for_display(text));
}

} // namespace

void write_stdout(const void* data, std::size_t size) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return;
    if (is_console(out))
        write_console(out, static_cast<const char*>(data), size);
    else
        write_bytes(out, static_cast<const char*>(data), size);
}

void remember_command_line(int, char**) {}

void set_title(const std::string&) {}

} // namespace os
