#include "tool_run.h"

#include "platform.h"
#include "text.h"
#include "win_args.h"

#include <cstdio>
#include <cstring>
#include <string>

void nv_append(char* line, std::size_t capacity, const char* arg) {
    const std::size_t used = std::strlen(line);
    if (used + 1 >= capacity)
        return;
    const std::string quoted = quote_argument(arg);
    std::snprintf(line + used, capacity - used, " %s", quoted.c_str());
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

    char line[kSubmitLineCapacity];
    std::snprintf(line, sizeof line, "%s", "velquint-runner-submit");
    nv_append(line, sizeof line, repo);
    nv_append(line, sizeof line, agent);
    if (const char* args = find_option(argc, argv, "--args")) {
        nv_append(line, sizeof line, "--args");
        nv_append(line, sizeof line, args);
    }
    if (const char* priority = find_option(argc, argv, "--priority")) {
        nv_append(line, sizeof line, "--priority");
        nv_append(line, sizeof line, priority);
    }
    if (const char* schedule = find_option(argc, argv, "--schedule")) {
        char sched[kScheduleCapacity];
        std::snprintf(sched, sizeof sched, "%s/%s/%s", repo, agent, schedule);
        nv_append(line, sizeof line, "--sched");
        nv_append(line, sizeof line, sched);
    }
    // Every -e counts, and its value is stepped over so that it is never taken as an option.
    for (int i = 2; i < argc - 1;) {
        if (std::strcmp(argv[i], "-e") == 0) {
            nv_append(line, sizeof line, "-e");
            nv_append(line, sizeof line, argv[i + 1]);
            i += 2;
        } else {
            i += 1;
        }
    }
    nv_append(line, sizeof line, "--output-json");
    return nv_run(line);
}

int nv_simple(const char* tool, int argc, const char* const* argv, const char* word,
              int pass_priority) {
    const char* id = argc > 3 ? find_option(argc, argv, "--id") : nullptr;
    if (!id) {
        print_error(std::string(word) + " requires --id");
        return 2;
    }
    char line[kJumpKillLineCapacity];
    std::snprintf(line, sizeof line, "%s", tool);
    nv_append(line, sizeof line, id);
    if (pass_priority) {
        if (const char* priority = find_option(argc, argv, "--priority")) {
            nv_append(line, sizeof line, "--priority");
            nv_append(line, sizeof line, priority);
        }
    }
    nv_append(line, sizeof line, "--output-json");
    return nv_run(line);
}
