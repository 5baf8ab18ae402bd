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

void platform_init() {
    // Relayed output and printed logs are bytes, not text: no newline translation.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

namespace {

// How long a write to a full non-blocking pipe waits before it tries again.
constexpr DWORD kFullPipeWaitMilliseconds = 1;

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

// How many bytes at the end of `text` begin a UTF-8 character that is not finished yet.
std::size_t unfinished_tail(const std::string& text) {
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto c = static_cast<unsigned char>(text[text.size() - back]);
        if ((c & 0xC0) == 0x80)
            continue; // a continuation byte: look further back
        const std::size_t needed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return needed > back ? back : 0;
    }
    return 0;
}

// A console reads bytes in its own code page: text that is UTF-8 goes to it as UTF-16, so that
// it shows as written; anything else goes as bytes, as to a file.
void write_console(HANDLE out, const char* data, std::size_t size) {
    std::string text = console_pending + std::string(data, size);
    const std::size_t held = unfinished_tail(text);
    console_pending = text.substr(text.size() - held);
    text.resize(text.size() - held);
    const std::u16string wide = utf16_from_wtf8(text);
    if (wtf8_from_utf16(wide) != text) {
        write_bytes(out, text.data(), text.size());
        return;
    }
    for (std::size_t done = 0; done < wide.size() && !stdout_given_up;) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16384));
        if (!WriteConsoleW(out, wide.data() + done, chunk, &written, nullptr) || written == 0) {
            note_stdout_failure(GetLastError());
            return;
        }
        done += written;
    }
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

std::string finish_stdout() {
    if (!console_pending.empty()) {
        const std::string rest = console_pending;
        console_pending.clear();
        write_bytes(GetStdHandle(STD_OUTPUT_HANDLE), rest.data(), rest.size());
    }
    return stdout_error;
}
