#include "fake_store.h"

#include "store/store.h"

#include <sys/mman.h>

std::map<std::string, std::map<std::string, std::string>> fake_records;
bool fake_temp_files = true;

const char* const kStates[] = {"starting", "running", "done", "failed", "killed", nullptr};

Load load_record(const std::string& state, const std::string& id, Record* record) {
    const auto folder = fake_records.find(state);
    if (folder == fake_records.end() || !folder->second.count(id))
        return Load::kAbsent;
    return record_from_json(folder->second.at(id), record) ? Load::kOk : Load::kDamaged;
}

void for_each_record(const std::string& state, const std::function<void(const char* id)>& each) {
    // In no order, as a folder gives its names.
    const auto folder = fake_records.find(state);
    if (folder == fake_records.end())
        return;
    for (auto it = folder->second.rbegin(); it != folder->second.rend(); ++it)
        each(it->first.c_str());
}

// A file in memory, written and read through the real file calls (os/files_posix.cpp).
os::File open_temp_file() {
    return fake_temp_files ? memfd_create("listing", MFD_CLOEXEC) : os::kNone;
}
