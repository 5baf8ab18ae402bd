#include "tools/listing.h"

#include "json_text.h"
#include "os/os.h"
#include "store/record.h"
#include "store/store.h"
#include "wtf8.h"

#include <algorithm>
#include <cstdio>
#include <queue>
#include <vector>

namespace {

// How many ids one walk through a state folder sorts at once: the memory of the listing does
// not grow past this many ids, whatever the folder holds.
constexpr std::size_t kSortBatch = 8192;
// The piece of the answer gathered before it is written.
constexpr std::size_t kOutputPiece = 64 * 1024;

// Calls `each` with every id of `state` in ascending byte order. Each walk through the folder
// keeps the kSortBatch smallest ids after the last one given, then gives them in order: the
// folder is walked once for each kSortBatch of its ids, and no more ids are held than that.
template <typename Each> void for_each_id_in_order(const char* state, Each each) {
    std::string last;
    bool started = false;
    for (;;) {
        std::priority_queue<std::string> batch; // the greatest kept id on top
        for_each_record(state, [&](const char* id) {
            if (started && !(last < id))
                return; // given already
            if (batch.size() < kSortBatch) {
                batch.emplace(id);
            } else if (id < batch.top()) {
                batch.pop();
                batch.emplace(id);
            }
        });
        std::vector<std::string> ids;
        ids.reserve(batch.size());
        for (; !batch.empty(); batch.pop())
            ids.push_back(batch.top());
        std::reverse(ids.begin(), ids.end());
        for (const std::string& id : ids)
            each(id);
        if (ids.size() < kSortBatch)
            return;
        last = ids.back();
        started = true;
    }
}

// Pieces of the answer on their way to a file: standard output, or the temp file that holds the
// jobs until their counts are known.
struct Output {
    os::File file; // os::kNone: standard output, or nowhere once failed
    std::string piece;
    bool failed = false;

    // Records keep the exact bytes they were given; the answer is strict UTF-8 all the same,
    // each ill-formed part as U+FFFD, so that one job's bytes cannot make it unreadable. Every
    // text added is whole, and no ASCII byte (the JSON's own) is ever part of an ill-formed one.
    void add(const std::string& text) {
        append_utf8_for_display(piece, text);
        if (piece.size() >= kOutputPiece)
            flush();
    }

    void flush() {
        if (file == os::kNone) {
            if (!failed)
                os::write_stdout(piece.data(), piece.size());
        } else if (!failed) {
            failed = !os::write_all(file, piece);
        }
        piece.clear();
    }
};

// Writes the jobs of every state, or of `only_state` alone where one is given, comma-separated,
// to `out`; counts[i] gets how many of the i-th state there are, listed or not. A record that
// cannot be read is listed too, in its folder's state, marked so, as a reader of the store finds
// it there.
void list_jobs(Output& out, std::vector<int>& counts, const std::string& only_state) {
    bool first = true;
    counts.assign(counts.size(), 0);
    for (int i = 0; kStates[i]; ++i) {
        if (!only_state.empty() && only_state != kStates[i]) {
            // Counted by name alone: under the lock, each name is a record.
            for_each_record(kStates[i], [&](const char*) { ++counts[i]; });
            continue;
        }
        for_each_id_in_order(kStates[i], [&](const std::string& id) {
            Record job;
            const Load load = load_record(kStates[i], id, &job);
            if (load == Load::kAbsent)
                return;
            ++counts[i];
            out.add(first ? "" : ",");
            out.add(load == Load::kOk ? record_listing_json(job, kStates[i])
                                      : "{\"state\":" + json_string(kStates[i]) +
                                            ",\"id\":" + json_string(id) + ",\"unreadable\":true}");
            first = false;
        });
    }
    out.flush();
}

// Copies the temp file from its start to standard output.
void copy_to_stdout(os::File file) {
    std::vector<char> buffer(kOutputPiece);
    for (int64_t offset = 0;;) {
        const int64_t n = os::read_at(file, offset, buffer.data(), buffer.size());
        if (n <= 0)
            return;
        os::write_stdout(buffer.data(), static_cast<std::size_t>(n));
        offset += n;
    }
}

} // namespace

void print_listing(const std::string& home, int max_running, const std::string& more,
                   const std::string& only_state) {
    // The counts stand before the jobs in the answer, and a job counts only once its record has
    // been read: the jobs go to a temp file first, or, where none can be made, are walked twice.
    std::vector<int> counts;
    for (int i = 0; kStates[i]; ++i)
        counts.push_back(0);
    const os::File temp = open_temp_file();
    Output jobs{temp, {}};
    if (temp != os::kNone)
        list_jobs(jobs, counts, only_state);
    const bool kept = temp != os::kNone && !jobs.failed;
    if (!kept) {
        Output nowhere{os::kNone, {}, true};
        list_jobs(nowhere, counts, only_state);
    }
    Output out{os::kNone, {}};
    out.add("{\"ok\":true,\"home\":" + json_string(home) + ",\"max_running\":" +
            (max_running > 0 ? std::to_string(max_running) : "null") + ",\"counts\":{");
    for (int i = 0; kStates[i]; ++i)
        out.add(std::string(i ? "," : "") + json_string(kStates[i]) + ":" +
                std::to_string(counts[i]));
    out.add("},\"jobs\":[");
    if (kept) {
        out.flush();
        copy_to_stdout(temp);
    } else {
        list_jobs(out, counts, only_state);
    }
    out.add("]" + more + "}\n");
    out.flush();
    os::close_file(temp);
}
