#include "tools/table.h"

#include "jobs/limits.h"

#include "os/os.h"

#include "wtf8.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

constexpr const char* kNone = "-";
constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
// The most columns a label takes in the table: enough to tell jobs apart, and a long one cannot
// push the repository and command off the screen.
constexpr std::size_t kLabelColumns = 24;
constexpr const char* kCut = "\xe2\x80\xa6"; // U+2026, one column wide: ends a label cut short

// 45s, 3m05s, 2h03m, 4d02h: two units at most.
std::string duration(int64_t seconds) {
    char text[32];
    if (seconds < kMinute)
        std::snprintf(text, sizeof text, "%llds", static_cast<long long>(seconds));
    else if (seconds < kHour)
        std::snprintf(text, sizeof text, "%lldm%02llds", static_cast<long long>(seconds / kMinute),
                      static_cast<long long>(seconds % kMinute));
    else if (seconds < kDay)
        std::snprintf(text, sizeof text, "%lldh%02lldm", static_cast<long long>(seconds / kHour),
                      static_cast<long long>(seconds % kHour / kMinute));
    else
        std::snprintf(text, sizeof text, "%lldd%02lldh", static_cast<long long>(seconds / kDay),
                      static_cast<long long>(seconds % kDay / kHour));
    return text;
}

// Columns a character takes on a terminal: none for a combining mark or a zero-width one, two
// for the wide characters of East Asian scripts and for emoji, one for the rest.
int character_width(char32_t c) {
    struct Range {
        char32_t first;
        char32_t last;
    };
    static const Range kZero[] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},
                                  {0x0610, 0x061A}, {0x064B, 0x065F}, {0x1AB0, 0x1AFF},
                                  {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF},
                                  {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}};
    static const Range kWide[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},  {0x3041, 0x33FF},
                                  {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},  {0xA000, 0xA4CF},
                                  {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},  {0xFE30, 0xFE4F},
                                  {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},  {0x1F300, 0x1F64F},
                                  {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD}};
    for (const Range& r : kZero) {
        if (c >= r.first && c <= r.last)
            return 0;
    }
    for (const Range& r : kWide) {
        if (c >= r.first && c <= r.last)
            return 2;
    }
    return 1;
}

// A label as the table shows it: printable, and cut to kLabelColumns with kCut at its end.
std::string label_cell(const std::string& label) {
    const std::string shown = printable(label);
    if (shown.empty())
        return kNone;
    if (screen_width(shown) <= kLabelColumns)
        return shown;
    std::string out;
    std::size_t width = 0;
    for (std::size_t p = 0; p < shown.size();) {
        const std::size_t start = p;
        const std::size_t w = character_width(next_wtf8_character(shown, p));
        if (width + w > kLabelColumns - 1)
            break;
        width += w;
        out.append(shown, start, p - start);
    }
    return out + kCut;
}

// What a job was given besides its command, after it in brackets: the jobs a queued one waits
// for, its time limit, its attempt of how many. Empty for a plain job.
std::string settings_note(const ListedJob& job) {
    const Record& r = job.record;
    std::string note;
    auto add = [&note](const std::string& part) { note += (note.empty() ? "" : "; ") + part; };
    if (job.state == "starting" && !r.after.empty()) {
        std::string ids;
        for (const std::string& id : r.after)
            ids += (ids.empty() ? "" : ",") + id;
        add("after " + ids);
    }
    if (r.timeout > 0)
        add("timeout " + duration_text(r.timeout));
    if (r.retries > 0) {
        add(r.attempts > 0 ? "attempt " + std::to_string(r.attempts) + " of " +
                                 std::to_string(kept_retries(r.retries) + 1)
                           : "retries " + std::to_string(r.retries));
    }
    return note.empty() ? note : "  [" + note + "]";
}

std::vector<std::string> row_of(const ListedJob& job, int64_t now, bool labels) {
    const Record& r = job.record;
    const bool ended = r.finished != 0;
    const int64_t until = ended ? r.finished : now;
    // Compared before subtracted: a damaged record's times may be anything.
    const int64_t ran = r.started > 0 && until > r.started ? until - r.started : 0;
    std::string command = r.agent;
    if (!r.args.empty())
        command += " " + r.args;
    if (job.unreadable)
        command = "(its record cannot be read)";
    std::vector<std::string> row = {printable(r.id),
                                    job.state,
                                    std::to_string(r.priority),
                                    ended && r.exit >= 0 ? std::to_string(r.exit) : kNone,
                                    local_time(r.started),
                                    r.started > 0 ? duration(ran) : kNone,
                                    printable(r.repo),
                                    printable(command) + printable(settings_note(job))};
    if (labels)
        row.insert(row.begin() + 1, label_cell(r.label));
    return row;
}

// The jobs as listed, the queued ones in the order they will start: those already claimed for a
// supervisor first, then by priority, highest first, then oldest first, as the runner takes them.
std::vector<const ListedJob*> in_run_order(const std::vector<ListedJob>& jobs) {
    std::vector<const ListedJob*> order;
    for (const ListedJob& job : jobs)
        order.push_back(&job);
    auto queued = [](const ListedJob* job) { return job->state == "starting"; };
    const auto first = std::find_if(order.begin(), order.end(), queued);
    const auto last = std::find_if_not(first, order.end(), queued);
    std::stable_sort(first, last, [](const ListedJob* a, const ListedJob* b) {
        const Record& x = a->record;
        const Record& y = b->record;
        if (x.boot.empty() != y.boot.empty())
            return !x.boot.empty();
        if (x.priority != y.priority)
            return x.priority > y.priority;
        if (x.submitted != y.submitted)
            return x.submitted < y.submitted;
        return x.id < y.id;
    });
    return order;
}

} // namespace

// One line a job, whatever its texts hold: control characters (a line break in the arguments,
// an escape sequence, C1 ones too) are shown as '?', never passed to the terminal, and bytes
// that are no UTF-8 as U+FFFD.
std::string printable(const std::string& text) {
    const std::string shown = utf8_for_display(text);
    std::string out;
    out.reserve(shown.size());
    for (std::size_t p = 0; p < shown.size();) {
        const std::size_t start = p;
        const char32_t c = next_wtf8_character(shown, p);
        if (c < 0x20 || (c >= 0x7f && c < 0xa0))
            out += '?';
        else
            out.append(shown, start, p - start);
    }
    return out;
}

std::string local_time(int64_t seconds) {
    if (seconds <= 0)
        return kNone;
    const os::WallClock c = os::wall_clock(seconds);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day,
                  c.hour, c.minute, c.second);
    return text;
}

std::size_t screen_width(const std::string& text) {
    std::size_t width = 0;
    for (std::size_t p = 0; p < text.size();)
        width += character_width(next_wtf8_character(text, p));
    return width;
}

std::string columns(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths(rows.empty() ? 0 : rows[0].size(), 0);
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], screen_width(row[i]));
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size())
                line += std::string(widths[i] - screen_width(row[i]) + 2, ' ');
        }
        out += line + "\n";
    }
    return out;
}

std::string job_table(const std::vector<ListedJob>& jobs, int limit, const std::string& home,
                      int64_t now, const std::string& only_state) {
    int running = 0;
    int queued = 0;
    for (const ListedJob& job : jobs) {
        running += job.state == "running";
        queued += job.state == "starting";
    }
    // No limit of the runner's: a cluster decides when jobs start.
    const std::string head = limit > 0 ? "limit " + std::to_string(limit) : "Slurm schedules";
    std::string out = head + ", " + std::to_string(running) + " running, " +
                      std::to_string(queued) + " queued, " +
                      std::to_string(jobs.size() - running - queued) + " ended; store " +
                      printable(home) + "\n";
    // The head counts every job; the rows are those of `only_state`, where one is given.
    std::vector<const ListedJob*> shown;
    bool labels = false;
    for (const ListedJob* job : in_run_order(jobs)) {
        if (!only_state.empty() && job->state != only_state)
            continue;
        shown.push_back(job);
        labels = labels || !job->record.label.empty();
    }
    if (shown.empty())
        return out + (only_state.empty()         ? "no jobs\n"
                      : only_state == "starting" ? "no queued jobs\n"
                                                 : "no " + only_state + " jobs\n");
    std::vector<std::vector<std::string>> rows = {
        {"ID", "STATE", "PRI", "EXIT", "STARTED", "DURATION", "REPOSITORY", "COMMAND"}};
    // Only where a job shown has a label, so that the table of a queue without any stays as
    // it was.
    if (labels)
        rows[0].insert(rows[0].begin() + 1, "LABEL");
    for (const ListedJob* job : shown)
        rows.push_back(row_of(*job, now, labels));
    return out + columns(rows);
}
