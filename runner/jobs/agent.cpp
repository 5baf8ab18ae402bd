/*
 * Turns a job's record into what its agent is started with, and its end into a log line.
 * agent_start splits the arguments first and fills nothing else when they do not split, then takes
 * the environment from agent_environment and reads the job's PATH back out of it.
 */
#include "jobs/agent.h"

#include "jobs/args.h"

#include <string>
#include <unordered_map>
#include <vector>

std::vector<std::string> agent_environment(const Record& job, const std::string& marker) {
    std::vector<std::string> env;
    std::unordered_map<std::string, std::size_t> where;
    // Keys each pair by the text before its first '='; a repeated name overwrites the earlier
    // entry in place, so base A=1, B=2 with -e A=3 gives A=3, B=2.
    auto set = [&](const std::string& pair) {
        const std::string name = pair.substr(0, pair.find('='));
        const auto found = where.find(name);
        if (found != where.end()) {
            env[found->second] = pair;
        } else {
            where.emplace(name, env.size());
            env.push_back(pair);
        }
    };
    // Submitter pairs with no '=' or an empty name are dropped; the -e pairs and the marker are
    // not checked.
    for (const std::string& pair : job.base_env) {
        const auto equals = pair.find('=');
        if (equals != std::string::npos && equals > 0)
            set(pair);
    }
    for (const std::string& pair : job.env)
        set(pair);
    if (!marker.empty())
        set(marker);
    return env;
}

bool agent_start(const Record& job, const std::string& marker, os::AgentStart* start,
                 std::string* why) {
    // --args split by the rule the record was made by, behind the agent's name.
    if (!split_args(job.args, job.args_split, &start->arguments, why))
        return false;
    start->folder = job.repo;
    start->agent = job.agent;
    start->command_tail = job.args;
    start->environment = agent_environment(job, marker);
    // Names are unique by now, so at most one PATH= entry sets has_path; without one, has_path is
    // left as it was.
    for (const std::string& pair : start->environment) {
        if (pair.rfind("PATH=", 0) == 0) {
            start->path = pair.substr(5);
            start->has_path = true;
        }
    }
    start->umask = job.umask;
    return true;
}

std::string agent_end_line(const os::AgentEnd& end) {
    if (end.signal == 0)
        return "velquint-runner: exited with status " + std::to_string(end.code);
    std::string line = "velquint-runner: ended by signal " + std::to_string(end.signal);
    if (!end.signal_name.empty())
        line += " (" + end.signal_name + ")";
    return line;
}
