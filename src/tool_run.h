// Runner tool invocation: building a tool's command line and running it, and the commands that
// consist of exactly that (run, jump, kill and the fixed lines).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Capacities, terminator included, in the units the length rule counts (kArgLengthUnit: bytes
// on POSIX, UTF-16 units on Windows, where the tool is started with the line as UTF-16).
constexpr std::size_t kSubmitLineCapacity = 32768;
constexpr std::size_t kJumpKillLineCapacity = 4096;
constexpr std::size_t kScheduleCapacity = 2048;

enum class Appended {
    kWhole,
    kArgumentTooLong, // the length rule would cut it
    kLineFull,        // the line would pass capacity - 1 units
    kSystemLimit,     // the system could not start a tool with a line this long
};

// Adds one blank and the quoted form of `arg` to the line when all of it fits, with room left
// for `tail`, text that will end the line. Nothing is ever cut: an argument that would be is
// not added at all, and the answer says why.
Appended nv_append(std::string& line, std::size_t capacity, const char* arg,
                   std::string_view tail = {});

// Runs a finished tool command line and returns the tool's exit status.
int nv_run(const char* line);

// The run command: submits a job through the submit tool.
int nv_run_cmd(int argc, const char* const* argv);

// The jump and kill commands: one job id, and for jump optionally a priority.
int nv_simple(const char* tool, int argc, const char* const* argv, const char* word,
              int pass_priority);
