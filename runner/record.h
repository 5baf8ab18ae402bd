// A job record: one flat JSON object on one line, written and read only by the runner tools
// (the client never looks inside). Strings, integers and one array of strings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Record {
    std::string id;
    std::string repo;
    std::string agent;
    std::string args;
    std::string sched;
    std::vector<std::string> env; // NAME=VALUE pairs for the agent
    int64_t priority = 0;
    int64_t submitted = 0; // nanoseconds since the epoch: the queue's age order
    int64_t pid = 0;       // the job's supervisor, which leads the job's process group
    int64_t started = 0;   // seconds since the epoch, 0 until started
    int64_t finished = 0;
    int64_t exit = -1; // the agent's status once finished; 128 + n for signal n
};

std::string record_to_json(const Record& record);

// False when `text` is not a record this program wrote.
bool record_from_json(const std::string& text, Record* record);
