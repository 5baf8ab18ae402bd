// Pure text helpers shared by every command: the option scan, number reading, JSON text and
// the result lines. Nothing here touches the file system or starts a process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The value of the first `name` among argv[2] .. argv[argc - 2], or nullptr. An option that
// stands last has no value and so counts as absent; values are not stepped over.
const char* find_option(int argc, const char* const* argv, const char* name);

// True when `name` stands anywhere in argv[2] .. argv[argc - 1] (a flag needs no value).
bool find_flag(int argc, const char* const* argv, const char* name);

// Reads a signed 32-bit decimal number the way the C library does: leading white space and one
// sign accepted, stops at the first non-digit, 0 when no number begins, clamped to the range.
int32_t read_int32(const char* text);

// The pieces of `text` between `separator`s, as reading it with getline gives them: a separator
// at the very end closes the last piece, and an empty text has none.
std::vector<std::string> split_text(std::string_view text, char separator);

// Whether an unpaired UTF-16 surrogate is written as its JSON escape. On Windows the text came
// from UTF-16, and WTF-8 carries such a surrogate in three bytes that no strict UTF-8 reader
// takes; elsewhere the bytes are the caller's own, and pass unchanged so that a script gets them
// back exactly.
#ifdef _WIN32
constexpr bool kSurrogatesEscaped = true;
#else
constexpr bool kSurrogatesEscaped = false;
#endif

// Appends `text` to `out` with double quotes, backslashes and control characters below 0x20
// escaped, and with `surrogates_escaped` each unpaired surrogate as \udXXX, so that it can stand
// between the quotes of a JSON string. Other bytes pass unchanged.
void append_json_text(std::string& out, std::string_view text,
                      bool surrogates_escaped = kSurrogatesEscaped);

// Writes `line` and a newline to standard output.
void print_line(std::string line);

// {"ok":false,"error":"<error>"} with the error text escaped.
void print_error(std::string_view error);

// The line for a command word or an option this build cannot serve.
void print_not_supported(std::string_view what);
