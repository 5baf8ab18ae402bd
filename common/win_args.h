// The Windows argument convention, written once: how a tool's command line is quoted, and how a
// program splits its command line back into arguments. A tool sees the arguments that
// split_command_line gives, whether it runs on Windows or is started by the POSIX layer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Units of one argument kept before it is cut, a double quote counting two (for its backslash).
// Quoted, such an argument fits a staging area of 8192 units.
constexpr std::size_t kArgKeptLimit = 8188;

// What the length rule counts: the units of the command line the tool is started with. That is
// bytes on POSIX, and UTF-16 units on Windows, where CreateProcess takes the line as UTF-16 (a
// character beyond U+FFFF counting two), whatever its UTF-8 takes.
enum class LengthUnit { kByte, kUtf16 };
#ifdef _WIN32
constexpr LengthUnit kArgLengthUnit = LengthUnit::kUtf16;
#else
constexpr LengthUnit kArgLengthUnit = LengthUnit::kByte;
#endif

// The length of `text` in `unit`, and the unit's name in a refusal ("bytes", "UTF-16 units").
std::size_t length_in_units(std::string_view text, LengthUnit unit = kArgLengthUnit);
const char* unit_name(LengthUnit unit = kArgLengthUnit);

// How many leading bytes of `arg` the length rule keeps (counting UTF-16 units, whole characters
// only); fewer than its size when the argument would be cut.
std::size_t kept_length(std::string_view arg, LengthUnit unit = kArgLengthUnit);

// The quoted form of `arg`: "..." with each double quote written as \" and each backslash run
// that stands before a double quote or at the end doubled, after the length rule cut the
// argument to kArgKeptLimit.
std::string quote_argument(std::string_view arg);

// Splits a command line as the C runtime of a Windows program does. Rules: blanks and tabs
// separate arguments outside quotes; a double quote toggles quoting; 2n backslashes followed by
// a quote give n backslashes and the quote toggles; 2n+1 give n backslashes and a literal quote;
// other backslashes are literal; inside quotes "" gives one literal quote. The first element,
// the program name, is taken plainly: up to the closing quote if it starts with one, else up to
// the first blank or tab.
std::vector<std::string> split_command_line(std::string_view line);
