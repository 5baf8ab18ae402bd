#include "tool_run.h"

#include "platform.h"
#include "text.h"
#include "win_args.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A tool command line under construction, and what to call it in a refusal.
struct ToolLine {
    char* text;
    std::size_t capacity;
    const char* tool_word; // "submit", "jump", "kill"
};

// Appends `option` (when not null) and `value`. A job run with values other than the ones given
// would be corrupted input reported as success, so when either would be cut no tool is run: the
// refusal names the option and the limit, and the caller returns status 2.
bool append_whole(ToolLine& line, const char* name, const char* option, const char* value) {
    Appended result = option ? nv_append(line.text, line.capacity, option) : Appended::kWhole;
    if (result == Appended::kWhole)
        result = nv_append(line.text, line.capacity, value);
    std::string why = std::string(name) + " does not fit: ";
    switch (result) {
    case Appended::kWhole:
        return true;
    case Appended::kArgumentTooLong:
        why += "an argument holds at most " + std::to_string(kArgKeptLimit) +
               (kArgLengthUnit == LengthUnit::kUtf16 ? " UTF-16 units" : " bytes") +
               ", a double quote counting two";
        break;
    case Appended::kLineFull:
        why += "the " + std::string(line.tool_word) + " command line holds at most " +
               std::to_string(line.capacity - 1) + " characters";
        break;
    case Appended::kSystemLimit:
        why +=
            "the " + std::string(line.tool_word) + " command line is longer than the system takes";
        break;
    }
    print_error(why);
    return false;
}

} // namespace

Appended nv_append(char* line, std::size_t capacity, const char* arg) {
    const std::size_t length = std::strlen(arg);
    if (kept_length(arg) < length)
        return Appended::kArgumentTooLong;
    const std::size_t used = std::strlen(line);
    const std::string quoted = quote_argument(arg);
    if (used + 1 + quoted.size() > capacity - 1)
        return Appended::kLineFull;
    const std::string longer = std::string(line) + ' ' + quoted;
    if (!tool_line_fits(longer.c_str()))
        return Appended::kSystemLimit;
    std::memcpy(line + used, longer.c_str() + used, longer.size() - used + 1);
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

    char text[kSubmitLineCapacity];
    std::snprintf(text, sizeof text, "%s", "velquint-runner-submit");
    ToolLine line{text, sizeof text, "submit"};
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
        char sched[kScheduleCapacity];
        const int length = std::snprintf(sched, sizeof sched, "%s/%s/%s", repo, agent, schedule);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof sched) {
            print_error("--schedule does not fit: the schedule text (repository/agent/schedule) "
                        "holds at most " +
                        std::to_string(kScheduleCapacity - 1) + " characters");
            return 2;
        }
        if (!append_whole(line, "--schedule", "--sched", sched))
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
    if (!append_whole(line, "--output-json", nullptr, "--output-json"))
        return 2;
    return nv_run(text);
}

int nv_simple(const char* tool, int argc, const char* const* argv, const char* word,
              int pass_priority) {
    const char* id = argc > 3 ? find_option(argc, argv, "--id") : nullptr;
    if (!id) {
        print_error(std::string(word) + " requires --id");
        return 2;
    }
    char text[kJumpKillLineCapacity];
    std::snprintf(text, sizeof text, "%s", tool);
    ToolLine line{text, sizeof text, word};
    if (!append_whole(line, "--id", nullptr, id))
        return 2;
    if (pass_priority) {
        if (const char* priority = find_option(argc, argv, "--priority")) {
            if (!append_whole(line, "--priority", "--priority", priority))
                return 2;
        }
    }
    if (!append_whole(line, "--output-json", nullptr, "--output-json"))
        return 2;
    return nv_run(text);
}
