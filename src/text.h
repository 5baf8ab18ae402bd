// Pure text helpers shared by every command: the option scan, number reading, JSON text and
// the result lines. Nothing here touches the file system or starts a process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.h"

// The value of the first `name` among argv[2] .. argv[argc - 2], or nullptr. An option that
// stands last has no value and so counts as absent; values are not stepped over.
const char* find_option(int argc, const char* const* argv, const char* name);

// True when `name` stands anywhere in argv[2] .. argv[argc - 1] (a flag needs no value).
bool find_flag(int argc, const char* const* argv, const char* name);

// Reads a signed 32-bit decimal number the way the C library does: leading white space and one
// sign accepted, stops at the first non-digit, 0 when no number begins, clamped to the range.
int32_t read_int32(const char* text);

// Writes `line` and a newline to standard output.
void print_line(std::string line);

// {"ok":false,"error":"<error>"} with the error text escaped.
void print_error(std::string_view error);

// The line for a command word or an option this build cannot serve.
void print_not_supported(std::string_view what);
