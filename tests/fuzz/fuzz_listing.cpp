// The top tool's writers fed any records: the listing's answer is one line of JSON that a strict
// reader takes (well-formed UTF-8 included) whatever the records held, with every record listed
// once; the table is a head line, a title line and one line a job, with no control character.
#include "fake_platform.h"
#include "fake_store.h"
#include "tools/listing.h"
#include "store/record.h"
#include "store/store.h"
#include "tools/table.h"

#include <cstdint>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <vector>

namespace {

// Caps the number of files one input writes, so every run stays small; each job takes its state,
// name and contents from the input.
constexpr int kMostJobs = 6;

// A strict JSON reader (RFC 8259, UTF-8 only): it only says whether the text is one value, and
// counts the members of the answer's "jobs" array.
struct StrictJson {
    // Held by reference, so a reader must not outlive the text it reads; every step reads at p and
    // moves it past what it accepted.
    const std::string& s;
    std::size_t p = 0;
    // Stays -1 unless an array sits directly under the key "jobs" of the top-level object, so an
    // answer with no such array never matches the record count.
    int jobs = -1;

    // Only the four JSON blanks are skipped; a form feed or any other byte is left for the caller
    // to refuse.
    void blanks() {
        while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r'))
            ++p;
    }
    bool eat(char c) {
        blanks();
        if (p < s.size() && s[p] == c) {
            ++p;
            return true;
        }
        return false;
    }
    // Blanks are not skipped and the byte after the word is not checked; "truex" fails only where
    // the next eat or the end-of-line test finds the x.
    bool literal(const char* word) {
        const std::string w = word;
        if (s.compare(p, w.size(), w) != 0)
            return false;
        p += w.size();
        return true;
    }
    // One UTF-8 character of two to four bytes, well formed: no overlong form, no surrogate, up
    // to U+10FFFF.
    bool utf8() {
        const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
        const unsigned char c = b(p);
        // The lead byte sets how many continuation bytes follow: 0xE2 gives 2. C0, C1 and F5 to FF
        // are never leads, which refuses overlong two-byte forms and values past U+10FFFF.
        int more = c >= 0xC2 && c <= 0xDF   ? 1
                   : c >= 0xE0 && c <= 0xEF ? 2
                   : c >= 0xF0 && c <= 0xF4 ? 3
                                            : -1;
        if (more < 0 || p + more >= s.size())
            return false;
        // Only the second byte's range is narrowed: after ED it stops at 9F, so ED A0 80 (U+D800,
        // a surrogate) is refused; E0 and F0 raise the floor against overlong forms, and F4 lowers
        // the ceiling to U+10FFFF.
        unsigned low = 0x80, high = 0xBF;
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
        else if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
        if (b(p + 1) < low || b(p + 1) > high)
            return false;
        for (int i = 2; i <= more; ++i) {
            if (b(p + i) < 0x80 || b(p + i) > 0xBF)
                return false;
        }
        p += 1 + more;
        return true;
    }
    bool hex4(unsigned* value) {
        *value = 0;
        // Reads exactly four hex digits of either case, so "00e9" gives 0xE9.
        for (int i = 0; i < 4; ++i, ++p) {
            if (p >= s.size())
                return false;
            const char c = s[p];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return false;
            *value = *value * 16 + static_cast<unsigned>(digit);
        }
        return true;
    }
    // When out is given it gets the raw bytes between the quotes with escapes left as written, so
    // a key counts as jobs only when spelt plainly.
    bool string(std::string* out = nullptr) {
        if (!eat('"'))
            return false;
        const std::size_t start = p;
        while (p < s.size() && s[p] != '"') {
            const auto c = static_cast<unsigned char>(s[p]);
            // Raw bytes below 0x20 are refused because JSON wants them escaped; 0x7F passes.
            if (c < 0x20)
                return false;
            if (c >= 0x80) {
                if (!utf8())
                    return false;
                // utf8 has already moved p past the whole character, so the ++p below must be
                // skipped.
                continue;
            }
            ++p;
            if (c != '\\')
                continue;
            if (p >= s.size())
                return false;
            const char e = s[p++];
            if (e == 'u') {
                unsigned unit = 0;
                if (!hex4(&unit))
                    return false;
                if (unit >= 0xDC00 && unit <= 0xDFFF)
                    return false; // a low surrogate alone
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    unsigned low = 0;
                    if (!literal("\\u") || !hex4(&low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                }
            } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
                return false;
            }
        }
        if (out)
            *out = s.substr(start, p - start);
        return eat('"');
    }
    bool number() {
        const std::size_t start = p;
        if (p < s.size() && s[p] == '-')
            ++p;
        const auto digits = [&] {
            const std::size_t from = p;
            while (p < s.size() && s[p] >= '0' && s[p] <= '9')
                ++p;
            return p - from;
        };
        const std::size_t first = p;
        const std::size_t whole = digits();
        // A leading zero is allowed only alone: "0" and "0.5" pass, "01" fails; a bare "-" has no
        // digits and fails.
        if (whole == 0 || (whole > 1 && s[first] == '0'))
            return false;
        if (p < s.size() && s[p] == '.') {
            ++p;
            if (digits() == 0)
                return false;
        }
        if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
            ++p;
            if (p < s.size() && (s[p] == '+' || s[p] == '-'))
                ++p;
            if (digits() == 0)
                return false;
        }
        return p > start;
    }
    // key reaches only the direct members of the top-level object, so a jobs array nested deeper
    // is never counted.
    bool value(int depth = 0, const std::string& key = "") {
        blanks();
        // Nesting past 16 levels is refused, bounding the recursion whatever the text holds.
        if (p >= s.size() || depth > 16)
            return false;
        if (s[p] == '{') {
            ++p;
            if (eat('}'))
                return true;
            do {
                std::string name;
                if (!string(&name) || !eat(':') || !value(depth + 1, depth == 0 ? name : ""))
                    return false;
            } while (eat(','));
            return eat('}');
        }
        if (s[p] == '[') {
            ++p;
            int members = 0;
            if (!eat(']')) {
                do {
                    if (!value(depth + 1))
                        return false;
                    ++members;
                } while (eat(','));
                if (!eat(']'))
                    return false;
            }
            // Each "jobs" member counts once however deep it nests inside, since nested arrays get
            // an empty key; a repeated key keeps the last count.
            if (depth == 1 && key == "jobs")
                jobs = members;
            return true;
        }
        if (s[p] == '"')
            return string();
        if (literal("true") || literal("false") || literal("null"))
            return true;
        return number();
    }
};

// Each string field of any bytes, each number of any value.
Record any_record(FuzzedDataProvider& in) {
    Record r;
    // Every field is filled in a fixed order, so the same input always yields the same record.
    for (std::string* s : {&r.id, &r.repo, &r.agent, &r.args, &r.sched, &r.boot, &r.slurm_job,
                           &r.schedule, &r.cron, &r.zone, &r.args_split, &r.label})
        *s = in.ConsumeRandomLengthString();
    for (auto* list : {&r.env, &r.base_env}) {
        const int count = in.ConsumeIntegralInRange(0, 2);
        for (int i = 0; i < count; ++i)
            list->push_back(in.ConsumeRandomLengthString());
    }
    for (int64_t* n : {&r.umask, &r.priority, &r.submitted, &r.pid, &r.pid_start, &r.started,
                       &r.finished, &r.exit, &r.kill_requested, &r.due, &r.missed})
        *n = in.ConsumeIntegral<int64_t>();
    return r;
}

// A file name as a folder can hold it.
std::string file_name(std::string name) {
    // NUL and '/' become '_', and an empty name becomes "_", so "a/b" turns into "a_b"; two inputs
    // can thus reach one name and one file.
    for (char& c : name) {
        if (c == '\0' || c == '/')
            c = '_';
    }
    return name.empty() ? "_" : name;
}

void check_table(const std::vector<ListedJob>& jobs, int limit, const std::string& home,
                 int64_t now) {
    const std::string table = job_table(jobs, limit, home, now);
    std::size_t lines = 0;
    for (char c : table) {
        lines += c == '\n';
        // Any control byte other than a line break, and DEL, means a record's bytes reached the
        // table unescaped.
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f)
            std::abort();
    }
    // The table must end in a line break and hold the head and title lines plus one line for each
    // listed job.
    if (table.empty() || table.back() != '\n' || lines != (jobs.empty() ? 2 : 2 + jobs.size()))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // World and store are reset first, since the fuzzer calls this again and again in one process.
    world = FakeWorld{};
    fake_records.clear();
    fake_temp_files = in.ConsumeBool();
    const std::string home = in.ConsumeRandomLengthString();
    const int limit = in.ConsumeIntegral<int>();
    const int64_t now = in.ConsumeIntegral<int64_t>();
    const int count = in.ConsumeIntegralInRange(0, kMostJobs);
    std::vector<ListedJob> listed;
    for (int i = 0; i < count; ++i) {
        const int state = in.ConsumeIntegralInRange(0, 4);
        const std::string id = file_name(in.ConsumeRandomLengthString());
        // A record the runner wrote, or a file of any bytes (read as the reader takes it).
        std::string& file = fake_records[kStates[state]][id];
        file = in.ConsumeBool() ? record_to_json(any_record(in)) : in.ConsumeRandomLengthString();
        ListedJob job{kStates[state], {}, false};
        // Each expected job is read as the listing reads it; a file that does not parse keeps its
        // file name as its id.
        job.unreadable = !record_from_json(file, &job.record);
        if (job.unreadable)
            job.record.id = id;
        listed.push_back(job);
    }

    print_listing(home, limit, "");
    std::size_t records = 0;
    // Counts the distinct files across all state folders, which is how many jobs the answer must
    // list.
    for (const auto& folder : fake_records)
        records += folder.second.size();
    const std::string& out = world.out;
    // The answer must be exactly one line: one line break, and that one at the end.
    if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1)
        std::abort();
    const std::string line = out.substr(0, out.size() - 1);
    StrictJson json{line};
    // The value must end the line exactly (even a trailing blank fails), and its jobs array must
    // have one member for each stored file.
    if (!json.value() || json.p != line.size() || json.jobs != static_cast<int>(records))
        std::abort();

    // The table is checked against the jobs read here, apart from the listing's own reading.
    check_table(listed, limit, home, now);
    return 0;
}
