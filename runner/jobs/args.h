// How a job's --args text becomes the agent's arguments. On POSIX systems the text is split as a
// POSIX shell splits words, with nothing expanded; on Windows it is the tail of the agent's
// command line, split as Windows programs split theirs. Each record names the rule it was made
// by, so that a job or a schedule stored before the rule changed runs as it would have.
#pragma once

#include <string>
#include <vector>

// The rule names as records keep them. A record without one was made by the Windows rule, the
// only one there was.
constexpr const char* kPosixWords = "posix";
constexpr const char* kWindowsCommandLine = "windows";
#ifdef _WIN32
constexpr const char* kNativeArgsRule = kWindowsCommandLine;
#else
constexpr const char* kNativeArgsRule = kPosixWords;
#endif

// Splits `text` by `rule`. False, with `error` saying where and by what rule, when the text does
// not split: an unclosed quote, or a lone backslash at its end.
bool split_args(const std::string& text, const std::string& rule, std::vector<std::string>* args,
                std::string* error);
