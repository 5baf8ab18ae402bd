/*
 * Turns listed jobs into the top tool's text table: job_table counts the states for a heading
 * line, row_of makes one row of cells per job, and columns pads every cell but the last of its row
 * to the widest in its column. printable and local_time prepare the texts and times the cells
 * show, and duration shortens a run to two units. A cell's width is taken as its byte count.
 */
#include "table.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

constexpr const char* kNone = "-";
constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

// 45s, 3m05s, 2h03m, 4d02h: two units at most.
std::string duration(int64_t seconds) {
    char text[32];
    // Example: 7385 seconds is under a day, so 7385/3600 = 2 hours and 7385%3600/60 = 3 minutes
    // give "2h03m".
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

std::vector<std::string> row_of(const ListedJob& job, int64_t now) {
    const Record& r = job.record;
    const bool ended = r.finished != 0;
    // An ended job's run is measured to its finish, a running one's to now.
    const int64_t until = ended ? r.finished : now;
    // Compared before subtracted: a damaged record's times may be anything.
    const int64_t ran = r.started > 0 && until > r.started ? until - r.started : 0;
    std::string command = r.agent;
    if (!r.args.empty())
        command += " " + r.args;
    // The record's agent and args are dropped for this marker.
    if (job.unreadable)
        command = "(its record cannot be read)";
    // EXIT shows only for an ended job with a known exit; an unfinished job or an exit of -1 shows
    // "-".
    return {printable(r.id),
            job.state,
            ended && r.exit >= 0 ? std::to_string(r.exit) : kNone,
            local_time(r.started),
            r.started > 0 ? duration(ran) : kNone,
            printable(r.repo),
            printable(command)};
}

} // namespace

// One line a job, whatever its texts hold: control characters (a line break in the arguments,
// an escape sequence) are shown as '?', never passed to the terminal.
std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // Only C0 controls and DEL are replaced; bytes from 0x80 up pass unchanged, so UTF-8 text
        // survives.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return out;
}

std::string local_time(int64_t seconds) {
    // A time of zero or less means never started.
    if (seconds <= 0)
        return kNone;
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string columns(const std::vector<std::vector<std::string>>& rows) {
    // Widths are sized by the first row, the header, so no later row may have more cells than it.
    std::vector<std::size_t> widths(rows.empty() ? 0 : rows[0].size(), 0);
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size())
                line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        out += line + "\n";
    }
    return out;
}

std::string job_table(const std::vector<ListedJob>& jobs, int limit, const std::string& home,
                      int64_t now) {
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
    // The heading is printed even when there are no jobs.
    if (jobs.empty())
        return out + "no jobs\n";
    std::vector<std::vector<std::string>> rows = {
        {"ID", "STATE", "EXIT", "STARTED", "DURATION", "REPOSITORY", "COMMAND"}};
    for (const ListedJob& job : jobs)
        rows.push_back(row_of(job, now));
    return out + columns(rows);
}
