#include "tool_run.h"

#include "platform.h"
#include "text.h"
#include "win_args.h"

#include <cstring>
#include <string>

namespace {

// What every tool command line ends with, the client's own addition: room for it is kept from
// the start, so that a refusal names the value that did not fit, never this.
constexpr const char* kLineTail = "--output-json";

// A tool command line under construction, and what to call it in a refusal.
struct ToolLine {
    std::string text;
    std::size_t capacity;
    const char* tool_word; // "submit", "jump", "kill"
    std::string tail;      // the blank and quoted kLineTail, added last
};

ToolLine start_line(const char* tool, std::size_t capacity, const char* tool_word) {
    return {tool, capacity, tool_word, ' ' + quote_argument(kLineTail)};
}

// Appends `option` (when not null) and `value`. A job run with values other than the ones given
// would be corrupted input reported as success, so when either would be cut no tool is run: the
// refusal names the option and the limit, and the caller returns status 2.
bool append_whole(ToolLine& line, const char* name, const char* option, const char* value) {
    Appended result =
        option ? nv_append(line.text, line.capacity, option, line.tail) : Appended::kWhole;
    if (result == Appended::kWhole)
        result = nv_append(line.text, line.capacity, value, line.tail);
    std::string why = std::string(name) + " does not fit: ";
    switch (result) {
    case Appended::kWhole:
        return true;
    case Appended::kArgumentTooLong:
        why += "an argument holds at most " + std::to_string(kArgKeptLimit) + " " + unit_name() +
               ", a double quote counting two";
        break;
    case Appended::kLineFull:
        why += "the " + std::string(line.tool_word) + " command line holds at most " +
               std::to_string(line.capacity - 1) + " " + unit_name();
        break;
    case Appended::kSystemLimit:
        why +=
            "the " + std::string(line.tool_word) + " command line is longer than the system takes";
        break;
    }
    print_error(why);
    return false;
}

// Ends the line with its tail, for which room was kept, and runs it.
int run_line(ToolLine& line) {
    line.text += line.tail;
    return nv_run(line.text.c_str());
}

} // namespace

Appended nv_append(std::string& line, std::size_t capacity, const char* arg,
                   std::string_view tail) {
    const std::size_t length = std::strlen(arg);
    if (kept_length(arg) < length)
        return Appended::kArgumentTooLong;
    const std::string longer = line + ' ' + quote_argument(arg);
    if (length_in_units(longer) + length_in_units(tail) > capacity - 1)
        return Appended::kLineFull;
    if (!tool_line_fits((longer + std::string(tail)).c_str()))
        return Appended::kSystemLimit;
    line = longer;
    return Appended::kWhole;
}

int nv_run(const char* line) {
    return run_tool_line(line);
}

int nv_run_cmd(int argc, const char* const* argv) {
    const char* repo = argc > 3 ? find_option(argc, argv, "--repo") : nullptr;
    const char* agent = argc > 3 ? find_option(argc, argv, "--agent") : nullptr;
    if (!repo || !agent) {
        print_error("run requires --repo and --agent");
        return 2;
    }
    if (find_option(argc, argv, "--data")) {
        print_not_supported("run --data");
        return 2;
    }

    ToolLine line = start_line("velquint-runner-submit", kSubmitLineCapacity, "submit");
    if (!append_whole(line, "--repo", nullptr, repo) ||
        !append_whole(line, "--agent", nullptr, agent))
        return 2;
    if (const char* args = find_option(argc, argv, "--args")) {
        if (!append_whole(line, "--args", "--args", args))
            return 2;
    }
    if (const char* priority = find_option(argc, argv, "--priority")) {
        if (!append_whole(line, "--priority", "--priority", priority))
            return 2;
    }
    if (const char* schedule = find_option(argc, argv, "--schedule")) {
        const std::string sched = std::string(repo) + '/' + agent + '/' + schedule;
        if (length_in_units(sched) > kScheduleCapacity - 1) {
            print_error("--schedule does not fit: the schedule text (repository/agent/schedule) "
                        "holds at most " +
                        std::to_string(kScheduleCapacity - 1) + " " + unit_name());
            return 2;
        }
        if (!append_whole(line, "--schedule", "--sched", sched.c_str()))
            return 2;
    }
    // Every -e counts, and its value is stepped over so that it is never taken as an option.
    for (int i = 2; i < argc - 1;) {
        if (std::strcmp(argv[i], "-e") == 0) {
            if (!append_whole(line, "-e", "-e", argv[i + 1]))
                return 2;
            i += 2;
        } else {
            i += 1;
        }
    }
    return run_line(line);
}

int nv_simple(const char* tool, int argc, const char* const* argv, const char* word,
              int pass_priority) {
    const char* id = argc > 3 ? find_option(argc, argv, "--id") : nullptr;
    if (!id) {
        print_error(std::string(word) + " requires --id");
        return 2;
    }
    ToolLine line = start_line(tool, kJumpKillLineCapacity, word);
    if (!append_whole(line, "--id", nullptr, id))
        return 2;
    if (pass_priority) {
        if (const char* priority = find_option(argc, argv, "--priority")) {
            if (!append_whole(line, "--priority", "--priority", priority))
                return 2;
        }
    }
    return run_line(line);
}
