// velquint-cli-pipeline: the command-line client of the velquint native job runner.
//
// Each call carries out one command and ends. The command word picks one operation from the
// table in native.cpp: wait, log and peek read the runner's job store themselves (job_store.cpp,
// and follow.cpp for log --follow), watching it for changes rather than polling it;
// every other command builds a runner tool's command line, quoted by the Windows convention
// (win_args.cpp), and runs the tool with no shell between, its output relayed and its exit
// status returned as ours (tool_run.cpp). What differs between Linux and Windows sits behind
// platform.h. The client keeps no state and never writes to the job store.
#include "native.h"
#include "platform.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kUsage[] =
    "Usage: velquint-cli-pipeline "
    "<run|jump|kill|log|peek|wait|runs|status|stats|cron-register|cron-status|cron-remove|"
    "cleanup|purge> [options]\n"
    "This build is native-runner only (VQ_RUNNER_HOME or ~/.velquint/runner). The HTTP API "
    "needs the full build.\n";

// The status of a command that did all it should but could not write its output (EX_IOERR).
constexpr int kOutputFailed = 74;

// A command whose output was lost must not look like a success: a script that saves a log on a
// full disk would believe it has it. A status that already says failure stays as it is.
int finish(int status) {
    const std::string failure = finish_stdout();
    if (failure.empty())
        return status;
    std::fprintf(stderr, "velquint-cli-pipeline: standard output: %s\n", failure.c_str());
    return status == 0 ? kOutputFailed : status;
}

int run_command(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dependencies") == 0) {
            const char line[] = "{\"ok\":true,\"dependencies\":[]}\n";
            write_stdout(line, sizeof line - 1);
            return 0;
        }
    }
    return native_dispatch(argc, argv);
}

} // namespace

static int client_main(int argc, const char* const* argv) {
    platform_init();
    if (argc < 2) {
        std::fwrite(kUsage, 1, sizeof kUsage - 1, stderr);
        return 1;
    }
    return finish(run_command(argc, argv));
}

#ifdef _WIN32
// The arguments arrive as UTF-16 and are used as UTF-8, so that no character is lost to the
// ANSI code page.
int wmain(int argc, wchar_t** wargv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(utf8_from_wide(wargv[i]));
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return client_main(argc, argv.data());
}
#else
int main(int argc, char** argv) {
    return client_main(argc, argv);
}
#endif
