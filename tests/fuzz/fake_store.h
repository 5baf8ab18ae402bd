// An in-memory job store for the listing's fuzz target: record files by state and id.
#pragma once

#include <map>
#include <string>

// fake_records[state][id]: the record file's bytes.
extern std::map<std::string, std::map<std::string, std::string>> fake_records;
// Whether a temp file can be made; the listing walks the store twice where none can.
extern bool fake_temp_files;
