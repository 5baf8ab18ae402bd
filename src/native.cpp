// The command table: each command word and the one operation behind it.
#include "native.h"

#include "follow.h"
#include "job_store.h"
#include "platform.h"
#include "text.h"
#include "tool_run.h"

#include <cstring>
#include <string>

namespace {

// Peek passes on at most this many leading arguments, then its own "--tail 60".
constexpr int kPeekCopied = 12;
constexpr const char* kTopLine = "velquint-runner-top --once --output-json";
constexpr const char* kPruneLine = "velquint-runner-prune --output-json";

// The log command, or its follow mode.
int nv_log_cmd(int argc, const char* const* argv) {
    return find_flag(argc, argv, "--follow") ? nv_follow(argc, argv) : nv_log(argc, argv);
}

// The peek command: the log command with 60 lines unless the user named a count. Only the
// first arguments are passed on, but --follow is taken wherever it stands.
int nv_peek(int argc, const char* const* argv) {
    const char* vector[kPeekCopied + 2];
    const int copied = argc < kPeekCopied ? argc : kPeekCopied;
    for (int i = 0; i < copied; ++i)
        vector[i] = argv[i];
    int count = copied;
    if (!find_option(argc, argv, "--tail")) {
        vector[count++] = "--tail";
        vector[count++] = "60";
    }
    return find_flag(argc, argv, "--follow") ? nv_follow(count, vector) : nv_log(count, vector);
}

int nv_jump(int argc, const char* const* argv) {
    return nv_simple("velquint-runner-jump", argc, argv, "jump", 1);
}

int nv_kill(int argc, const char* const* argv) {
    return nv_simple("velquint-runner-kill", argc, argv, "kill", 0);
}

struct Command {
    const char* word;
    int (*handler)(int argc, const char* const* argv); // null: run `line` as it stands
    const char* line;
};

const Command commands[] = {
    {"run", nv_run_cmd, nullptr},
    {"jump", nv_jump, nullptr},
    {"kill", nv_kill, nullptr},
    {"log", nv_log_cmd, nullptr},
    {"peek", nv_peek, nullptr},
    {"wait", nv_wait, nullptr},
    {"runs", nullptr, kTopLine},
    {"status", nullptr, kTopLine},
    {"stats", nullptr, kTopLine},
    {"cron-register", nullptr, "velquint-runner-register --output-json"},
    {"cron-status", nullptr, "velquint-runner-register --dry-run --output-json"},
    {"cron-remove", nullptr, "velquint-runner-register --unregister --output-json"},
    {"cleanup", nullptr, kPruneLine},
    {"purge", nullptr, kPruneLine},
};

} // namespace

int native_dispatch(int argc, const char* const* argv) {
    const char* word = argv[1];
    for (const Command& command : commands) {
        if (std::strcmp(word, command.word) == 0)
            return command.handler ? command.handler(argc, argv) : nv_run(command.line);
    }
    print_not_supported(word);
    return 2;
}

int native_enabled() {
    if (const char* backend = env_lookup("PIPELINE_BACKEND")) {
        if (std::strcmp(backend, "http") == 0)
            return 0;
        if (std::strcmp(backend, "native") == 0)
            return 1;
    }
    const char* configured = env_lookup("VQ_RUNNER_HOME");
    if (configured && configured[0] != '\0')
        return 1;
    std::string home;
    nv_root(home);
    return path_is_directory(home.c_str()) ? 1 : 0;
}
