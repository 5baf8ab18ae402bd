#include "tools/listing.h"

#include "json_text.h"
#include "os/os.h"
#include "store/record.h"
#include "store/store.h"
#include "wtf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <queue>
#include <unistd.h>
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
    int fd;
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
        if (fd == STDOUT_FILENO) {
            os::write_stdout(piece.data(), piece.size());
        } else {
            std::size_t done = 0;
            while (!failed && done < piece.size()) {
                const ssize_t n = write(fd, piece.data() + done, piece.size() - done);
                if (n < 0 && errno == EINTR)
                    continue;
                failed = n <= 0;
                done += n > 0 ? static_cast<std::size_t>(n) : 0;
            }
        }
        piece.clear();
    }
};

std::string quoted(const std::string& text) {
    std::string out = "\"";
    append_json_text(out, text);
    return out + "\"";
}

// Writes the jobs of every state, comma-separated, to `out`; counts[i] gets how many of the
// i-th state were listed. A record that cannot be read is listed too, in its folder's state,
// marked so, as a reader of the store finds it there.
void list_jobs(Output& out, std::vector<int>& counts) {
    bool first = true;
    counts.assign(counts.size(), 0);
    for (int i = 0; kStates[i]; ++i) {
        for_each_id_in_order(kStates[i], [&](const std::string& id) {
            Record job;
            const Load load = load_record(kStates[i], id, &job);
            if (load == Load::kAbsent)
                return;
            ++counts[i];
            out.add(first ? "" : ",");
            out.add(load == Load::kOk ? record_listing_json(job, kStates[i])
                                      : "{\"state\":" + quoted(kStates[i]) +
                                            ",\"id\":" + quoted(id) + ",\"unreadable\":true}");
            first = false;
        });
    }
    out.flush();
}

// Copies the temp file `fd` from its start to standard output.
void copy_to_stdout(int fd) {
    std::vector<char> buffer(kOutputPiece);
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        os::write_stdout(buffer.data(), static_cast<std::size_t>(n));
    }
}

} // namespace

void print_listing(const std::string& home, int max_running, const std::string& more) {
    // The counts stand before the jobs in the answer, and a job counts only once its record has
    // been read: the jobs go to a temp file first, or, where none can be made, are walked twice.
    std::vector<int> counts;
    for (int i = 0; kStates[i]; ++i)
        counts.push_back(0);
    const int temp = open_temp_file();
    Output jobs{temp, {}};
    if (temp >= 0)
        list_jobs(jobs, counts);
    const bool kept = temp >= 0 && !jobs.failed && lseek(temp, 0, SEEK_SET) == 0;
    if (!kept) {
        Output nowhere{-1, {}, true};
        list_jobs(nowhere, counts);
    }
    Output out{STDOUT_FILENO, {}};
    out.add("{\"ok\":true,\"home\":" + quoted(home) + ",\"max_running\":" +
            (max_running > 0 ? std::to_string(max_running) : "null") + ",\"counts\":{");
    for (int i = 0; kStates[i]; ++i)
        out.add(std::string(i ? "," : "") + quoted(kStates[i]) + ":" + std::to_string(counts[i]));
    out.add("},\"jobs\":[");
    if (kept) {
        out.flush();
        copy_to_stdout(temp);
    } else {
        list_jobs(out, counts);
    }
    out.add("]" + more + "}\n");
    out.flush();
    if (temp >= 0)
        close(temp);
}
