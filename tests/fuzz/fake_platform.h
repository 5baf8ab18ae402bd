// An in-memory platform for the fuzz targets: no file system, no processes, no clock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct FakeWorld {
    std::map<std::string, std::string> env;
    unsigned present_states = 0; // bit i: the record is in state i of the table
    bool has_log = false;
    bool log_opened = false;
    std::string log;
    std::string out;                // what went to standard output
    std::vector<std::string> lines; // tool command lines started
    int64_t clock = 0;
    int waits = 0; // change notifications waited for
};

extern FakeWorld world;

// The pieces of data[0, size) between NUL bytes, the last one included even when empty.
std::vector<std::string> split_at_nul(const uint8_t* data, std::size_t size);

// True when `text` is one JSON value; bytes of 0x80 and above count as string content.
bool is_json(const std::string& text);
