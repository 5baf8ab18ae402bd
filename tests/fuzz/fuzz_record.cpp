// The job record reader, fed whatever a file of the store may hold. Whatever it accepts is a
// record that, written again and read, is the same record; it accepts nothing after the closing
// brace but one final newline; and any record, written and read back, is the same record.
#include "store/record.h"

#include <cstdint>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>

namespace {

// Each string field of any bytes, each number of any value, in a fixed order.
Record any_record(FuzzedDataProvider& in) {
    Record r;
    for (std::string* s : {&r.id, &r.repo, &r.agent, &r.args, &r.sched, &r.boot, &r.slurm_job,
                           &r.schedule, &r.cron, &r.zone, &r.args_split, &r.label})
        *s = in.ConsumeRandomLengthString();
    for (auto* list : {&r.env, &r.base_env, &r.after}) {
        const int count = in.ConsumeIntegralInRange(0, 3);
        for (int i = 0; i < count; ++i)
            list->push_back(in.ConsumeRandomLengthString());
    }
    for (int64_t* n : {&r.umask, &r.priority, &r.submitted, &r.pid, &r.pid_start, &r.started,
                       &r.finished, &r.exit, &r.kill_requested, &r.due, &r.missed, &r.timeout,
                       &r.retries, &r.attempts, &r.timed_out})
        *n = in.ConsumeIntegral<int64_t>();
    return r;
}

// The record that `text` reads as, written and read again.
void check_written_again(const Record& record) {
    const std::string written = record_to_json(record);
    // One line, so that a record file is its JSON and one newline.
    if (written.find('\n') != std::string::npos)
        std::abort();
    Record again;
    if (!record_from_json(written, &again) || !(again == record))
        std::abort();
    if (!record_from_json(written + "\n", &again) || !(again == record))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Record read;
    if (record_from_json(text, &read)) {
        check_written_again(read);
        // It ended with its brace, or its brace and one newline, and nothing more is taken.
        const bool newline = text.back() == '\n';
        const std::string body = newline ? text.substr(0, size - 1) : text;
        if (body.empty() || body.back() != '}')
            std::abort();
        Record more;
        for (const char* tail : {"\n", "\0", " ", "}"}) {
            const std::string longer = text + std::string(tail, 1);
            if (record_from_json(longer, &more) != (!newline && tail[0] == '\n'))
                std::abort();
        }
    }
    FuzzedDataProvider in(data, size);
    check_written_again(any_record(in));
    return 0;
}
