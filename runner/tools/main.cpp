// The reference runner: one program that serves as all six runner tools, choosing its part by
// the name it was started under. It keeps the job store that the client reads.
//
// A submitted job waits in "starting". Every tool opens the store once and reaches it only
// through the folders it checked (store.cpp), then settles it under its lock (jobs.cpp): it
// repairs whatever an interrupted runner process left, then starts queued jobs, highest
// priority first, then oldest, while fewer than the limit are started. Each started job gets a
// supervisor (supervisor.cpp): a process detached from the tool (a fork on POSIX, this program
// run as "velquint-runner --supervise-local ID" on Windows), which runs the agent as the job was
// submitted (folder, environment, umask), waits for it, ends whatever it left behind and moves
// the job to "done" or "failed". Every process of the job is the supervisor's to end, so that
// none can leave it, and it holds a lock on the job's log for its life, so that its death is
// seen whatever became of its pid; what a lost supervisor left is found by the job's marker
// (os/processes_posix.cpp, os/processes_windows.cpp).
#include "backends/backend.h"
#include "jobs/jobs.h"
#include "os/os.h"
#include "schedules/register.h"
#include "schedules/schedules.h"
#include "store/lock_stats.h"
#include "tools/tools.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Tool {
    const char* name;
    int (*run)(const ToolArgs& args);
};

const Tool tools[] = {
    {"velquint-runner-submit", submit}, {"velquint-runner-jump", jump},
    {"velquint-runner-kill", kill_job}, {"velquint-runner-top", top},
    {"velquint-runner-prune", prune},   {"velquint-runner-register", register_tool},
};

constexpr const char* kUsage =
    "usage: velquint-runner-TOOL ARGUMENTS..., or velquint-runner TOOL ARGUMENTS...\n"
    "The reference runner behind velquint-cli-pipeline. Its tools:\n"
    "  submit REPO AGENT [--args TEXT] [--priority P] [--sched S] [-e NAME=VALUE]...\n"
    "         [--after ID[,ID...]] [--timeout DURATION] [--retries N]\n"
    "         [--label TEXT]\n"
    "  submit --again ID          (a new job with the settings of job ID)\n"
    "  jump ID [--priority P]     kill ID\n"
    "  top [--once] [--output-json] [--state STATE]\n"
    "  register [--dry-run | --unregister]     prune\n"
    "  backend [local | slurm [--partition P] [SBATCH-OPTION]...]\n"
    "velquint-runner wait [ID]... [--all] [--timeout DURATION] waits for jobs to end\n"
    "  (a line each; exit 0 all done, 1 any not, 3 timed out).\n"
    "velquint-runner --tick fires the schedules that are due (a registration runs it).\n"
    "Each answers with one JSON line (top, without --output-json, with a table).\n"
    "Environment: VQ_RUNNER_HOME (the job store; default $HOME/.velquint/runner),\n"
    "  VQ_RUNNER_MAX_JOBS (how many jobs run at once; kept in the store once given).\n"
    "See velquint-runner(1).\n";

} // namespace

int os::program_main(int argc, char** argv) {
    // The store is the user's alone; the job itself gets the caller's umask back.
    set_submitter_umask(os::init_process());
    os::remember_command_line(argc, argv);
    // The life of jobs runs them through the home's backend, and fires the due schedules as it
    // settles: both are built on it, and said to it here.
    use_backend(home_backend);
    fire_when_settling(fire_due_schedules);
    std::string name = os::program_name(argv[0]);
    std::vector<std::string> args(argv + 1, argv + argc);
    // A job's supervisor as a process of its own, as a launch on Windows starts it: the same
    // program under whichever of its names the launching tool had.
    if (args.size() >= 2 && args[0] == "--supervise-local")
        return supervise_local({args.begin() + 1, args.end()});
    if (name == "velquint-runner" &&
        (args.empty() || (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (name == "velquint-runner" && args.size() == 1 && args[0] == "--version") {
        std::printf("velquint-runner %s\n", VQ_VERSION);
        return 0;
    }
    // What a registration's crontab line runs every minute.
    if (name == "velquint-runner" && !args.empty() && args[0] == "--tick") {
        const int status = tick(args);
        launch_claimed(true);
        if (status == 0)
            home_backend().outside_lock(); // the jobs that fired go to Slurm
        return status;
    }
    // Who runs this home's jobs; and what a Slurm batch job runs on a node.
    if (name == "velquint-runner" && !args.empty() && args[0] == "backend") {
        const int status = backend_tool(std::vector<std::string>(args.begin() + 1, args.end()));
        launch_claimed(true); // its settling may have claimed queued jobs, refused or not
        return status;
    }
    // Waiting for several jobs: a part of the program, not a seventh tool name.
    if (name == "velquint-runner" && !args.empty() && args[0] == "wait") {
        lock_stats_holder("wait");
        const int status = wait_jobs(std::vector<std::string>(args.begin() + 1, args.end()));
        launch_claimed(true);
        return status;
    }
    if (name == "velquint-runner" && args.size() == 2 && args[0] == "--supervise")
        return supervise_on_node(args[1]);
    if (name == "velquint-runner" && args.size() == 2 && args[0] == "--check-node")
        return check_node(args[1]);
    std::string asked = name;
    // Also callable as "velquint-runner <tool> ...", with or without the prefix.
    if (name.rfind("velquint-runner-", 0) != 0 && !args.empty()) {
        asked = args[0];
        name = args[0].rfind("velquint-runner-", 0) == 0 ? args[0] : "velquint-runner-" + args[0];
        args.erase(args.begin());
    }
    for (const Tool& tool : tools) {
        if (name == tool.name) {
            lock_stats_holder(tool.name + std::strlen("velquint-runner-"));
            const int status = tool.run(args);
            // After the answer: the supervisors of the jobs the tool claimed start now.
            launch_claimed(true);
            return status;
        }
    }
    os::print_error("unknown runner tool " + asked + " (velquint-runner --help lists them)");
    return 2;
}
