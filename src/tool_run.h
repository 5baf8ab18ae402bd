// Runner tool invocation: building a tool's command line and running it, and the commands that
// consist of exactly that (run, jump, kill and the fixed lines).
#pragma once

#include <cstddef>

constexpr std::size_t kSubmitLineCapacity = 32768;
constexpr std::size_t kJumpKillLineCapacity = 4096;
constexpr std::size_t kScheduleCapacity = 2048;

enum class Appended {
    kWhole,
    kArgumentTooLong, // the length rule would cut it
    kLineFull,        // the line would pass capacity - 1 characters
    kSystemLimit,     // the system could not start a tool with a line this long
};

// Adds one blank and the quoted form of `arg` to the line when all of it fits. Nothing is ever
// cut: an argument that would be is not added at all, and the answer says why.
Appended nv_append(char* line, std::size_t capacity, const char* arg);

// Runs a finished tool command line and returns the tool's exit status.
int nv_run(const char* line);

// The run command: submits a job through the submit tool.
int nv_run_cmd(int argc, const char* const* argv);

// The jump and kill commands: one job id, and for jump optionally a priority.
int nv_simple(const char* tool, int argc, const char* const* argv, const char* word,
              int pass_priority);
