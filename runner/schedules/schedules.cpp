#include "schedules/schedules.h"

#include "jobs/jobs.h"
#include "json_text.h"
#include "os/os.h"
#include "schedules/cron.h"
#include "store/store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {

constexpr const char* kFolder = "schedules";
constexpr const char* kEnding = ".json";
constexpr int64_t kNanosecondsPerSecond = 1000000000;

int fail(int status, const std::string& error) {
    os::print_error(error);
    return status;
}

// The schedules' folder, opened for as long as this lives: checked as the store's own folders
// are (the user's, writable by nobody else), since what is planted there would run as the user.
// Opened anew each time, so that no handle of it outlives a fork.
class Folder {
  public:
    Folder(bool create, std::string* why) : fd_(open_home_folder(kFolder, create, why)) {}
    ~Folder() {
        os::close_folder(fd_);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    bool ready() const {
        return fd_ != os::kNone;
    }
    os::Folder fd() const {
        return fd_;
    }

  private:
    os::Folder fd_;
};

std::string file_name(const std::string& id) {
    return id + kEnding;
}

bool write_schedule(const Folder& folder, const Record& schedule) {
    return write_folder_file(folder.fd(), file_name(schedule.id), record_to_json(schedule) + "\n");
}

bool read_schedule(const Folder& folder, const std::string& id, Record* schedule) {
    std::string text;
    if (!read_folder_file(folder.fd(), file_name(id), &text))
        return false;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    *schedule = Record{};
    return record_from_json(text, schedule) && schedule->id == id && !schedule->cron.empty();
}

// Every schedule, oldest first.
std::vector<Record> read_schedules(const Folder& folder) {
    std::vector<std::string> names = folder_files(folder.fd(), kEnding);
    std::sort(names.begin(), names.end());
    std::vector<Record> schedules;
    for (const std::string& name : names) {
        Record schedule;
        if (read_schedule(folder, name.substr(0, name.size() - std::strlen(kEnding)), &schedule))
            schedules.push_back(schedule);
    }
    return schedules;
}

// A new id of `letter` and digits, from the time in microseconds: unique under the store lock,
// where `taken` sees every id there is.
template <typename Taken> std::string new_id(char letter, Taken taken) {
    for (int64_t n = os::now_nanoseconds() / 1000;; ++n) {
        std::string id = std::to_string(n);
        id.insert(id.begin(), letter);
        if (!taken(id))
            return id;
    }
}

// The time a schedule's next due time is counted from: its last one, or its making.
int64_t counted_from(const Record& schedule) {
    return schedule.due != 0 ? schedule.due : schedule.submitted / kNanosecondsPerSecond;
}

int64_t next_of(const Record& schedule, int64_t now) {
    CronSchedule cron;
    std::string error;
    if (!parse_cron(schedule.cron, &cron, &error))
        return -1;
    return next_due(cron, schedule.zone, std::max(counted_from(schedule), now));
}

// The schedule value: what follows REPO/AGENT/ in the text the client composed from the
// repository and agent as they were passed; a text without that prefix is the value whole.
std::string schedule_value(const std::string& text, const std::string& repo,
                           const std::string& agent) {
    const std::string prefix = repo + "/" + agent + "/";
    return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
}

// The schedule's value with its blanks made single, so that spacing makes no other schedule.
std::string normal_value(const std::string& value) {
    std::string out;
    std::size_t i = 0;
    while (i < value.size()) {
        const std::size_t start = value.find_first_not_of(" \t", i);
        if (start == std::string::npos)
            break;
        std::size_t end = value.find_first_of(" \t", start);
        if (end == std::string::npos)
            end = value.size();
        if (!out.empty())
            out += ' ';
        out.append(value, start, end - start);
        i = end;
    }
    return out;
}

// Whether two schedules are the same one: what they run and when, whatever spelling of the
// folder made them (the records hold it absolute and normal).
bool same_schedule(const Record& a, const Record& b) {
    return a.repo == b.repo && a.agent == b.agent && normal_value(a.cron) == normal_value(b.cron);
}

// The client's command that removes a schedule.
std::string removal_command(const std::string& id) {
    std::string command = "velquint-cli-pipeline kill --id ";
    return command.append(id);
}

// The job that a due schedule makes: the one a submit of the same would have queued.
void make_job(const Record& schedule) {
    Record job = schedule;
    job.cron.clear();
    job.zone.clear();
    job.missed = 0;
    job.schedule = schedule.id;
    job.submitted = os::now_nanoseconds();
    job.id = new_id('j', [](const std::string& id) { return !find_state(id).empty(); });
    os::close_file(open_log("starting", job.id, os::Open::kTruncate));
    write_record("starting", job);
}

// The store and its lock for a change of a schedule. When the store cannot be used, the
// answer has been given and `status` is the tool's.
class ScheduleChange {
  public:
    explicit ScheduleChange(const std::string& id) {
        std::string why;
        const StoreStatus store = open_store(false, &why);
        if (store == StoreStatus::kRefused)
            status_ = fail(1, why);
        else if (store == StoreStatus::kAbsent)
            status_ = fail(1, "no schedule " + id);
        else if (!lock_.emplace().held())
            status_ = fail(1, "cannot lock the job store");
        else
            settle();
    }
    ScheduleChange(const ScheduleChange&) = delete;
    ScheduleChange& operator=(const ScheduleChange&) = delete;
    bool refused() const {
        return status_ >= 0;
    }
    int status() const {
        return status_;
    }

  private:
    int status_ = -1;
    std::optional<StoreLock> lock_; // taken once the store is open: its lock file is the store's
};

} // namespace

bool is_schedule_id(const std::string& id) {
    return id.size() > 1 && id[0] == 's' &&
           std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int submit_schedule(Record job, const std::string& repo, const std::string& agent) {
    job.cron = schedule_value(job.sched, repo, agent);
    CronSchedule cron;
    std::string error;
    // Refused before anything is stored.
    if (!parse_cron(job.cron, &cron, &error))
        return fail(2, "schedule \"" + job.cron + "\": " + error);
    job.zone = submitter_zone();
    // A TZ that names no zone would be read as UTC, silently, by every tick to come.
    if (os::variable("TZ") && !zone_known(job.zone))
        return fail(2, "TZ \"" + job.zone + "\" names no time zone this system knows: " +
                           os::known_zone_forms() + "; nothing was stored");

    std::string why;
    if (open_store(true, &why) == StoreStatus::kRefused)
        return fail(1, why);
    StoreLock lock;
    if (!lock.held())
        return fail(1, "cannot lock the job store");
    settle();
    const Folder folder(true, &why);
    if (!folder.ready())
        return fail(1, why);
    bool replaced = false;
    for (const Record& other : read_schedules(folder)) {
        if (same_schedule(other, job)) {
            // The same schedule with new arguments, priority and environment: its record of
            // what already fired stays, so that nothing fires twice for replacing it.
            job.id = other.id;
            job.submitted = other.submitted;
            job.due = other.due;
            job.missed = other.missed;
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        job.submitted = os::now_nanoseconds();
        job.id = new_id('s', [&folder](const std::string& id) {
            std::string text; // taken even when it does not read as a schedule
            return read_folder_file(folder.fd(), file_name(id), &text);
        });
    }
    if (!write_schedule(folder, job))
        return fail(1, "cannot write the schedule");
    // A schedule runs until it is removed, whatever becomes of the crontab line: the answer
    // says how.
    os::print_line("{\"ok\":true,\"id\":" + json_string(job.id) +
                   ",\"schedule\":" + json_string(job.cron) +
                   ",\"next\":" + std::to_string(next_of(job, os::now_seconds())) +
                   (replaced ? ",\"replaced\":true" : "") +
                   ",\"remove_with\":" + json_string(removal_command(job.id)) + "}");
    return 0;
}

void fire_due_schedules() {
    std::string why;
    const Folder folder(false, &why);
    if (!folder.ready())
        return;
    const int64_t now = os::now_seconds();
    for (Record schedule : read_schedules(folder)) {
        CronSchedule cron;
        std::string error;
        if (!parse_cron(schedule.cron, &cron, &error))
            continue;
        int64_t count = 0;
        const int64_t due = latest_due(cron, schedule.zone, counted_from(schedule), now, &count);
        if (count == 0)
            continue;
        schedule.due = due;
        schedule.missed += count - 1;
        // The schedule first: a crash between the two loses this run rather than doubling it.
        if (write_schedule(folder, schedule))
            make_job(schedule);
    }
}

std::string schedules_listing_json(bool brief) {
    std::string why;
    const Folder folder(false, &why);
    if (!folder.ready())
        return "[]";
    const int64_t now = os::now_seconds();
    std::string out;
    for (const Record& s : read_schedules(folder)) {
        out += out.empty() ? "{" : ",{";
        out += "\"id\":" + json_string(s.id) + ",\"schedule\":" + json_string(s.cron);
        if (!brief) {
            out += ",\"text\":" + json_string(s.sched) + ",\"repo\":" + json_string(s.repo) +
                   ",\"agent\":" + json_string(s.agent) + ",\"args\":" + json_string(s.args) +
                   ",\"env\":[";
            // -e values may be secrets: their names only, and no environment at all.
            for (std::size_t i = 0; i < s.env.size(); ++i) {
                if (i > 0)
                    out += ',';
                out += json_string(s.env[i].substr(0, s.env[i].find('=')));
            }
            out +=
                "],\"priority\":" + std::to_string(s.priority) + ",\"zone\":" + json_string(s.zone);
            if (!s.label.empty())
                out += ",\"label\":" + json_string(s.label); // given to the jobs it makes
        }
        out += ",\"next\":" + std::to_string(next_of(s, now));
        if (!brief) {
            out += ",\"last\":" + (s.due != 0 ? std::to_string(s.due) : std::string("null")) +
                   ",\"missed\":" + std::to_string(s.missed);
        }
        out += "}";
    }
    return "[" + out + "]";
}

std::vector<Record> all_schedules() {
    std::string why;
    const Folder folder(false, &why);
    return folder.ready() ? read_schedules(folder) : std::vector<Record>{};
}

int64_t next_due(const Record& schedule, int64_t now) {
    return next_of(schedule, now);
}

int kill_schedule(const std::string& id) {
    const ScheduleChange change(id);
    if (change.refused())
        return change.status();
    std::string why;
    const Folder folder(false, &why);
    Record schedule;
    if (!folder.ready() || !read_schedule(folder, id, &schedule))
        return fail(1, "no schedule " + id);
    if (!remove_folder_file(folder.fd(), file_name(id)))
        return fail(1, "cannot remove schedule " + id + ": " + os::last_error_text());
    os::print_line("{\"ok\":true,\"id\":" + json_string(id) + ",\"removed\":true}");
    return 0;
}

int jump_schedule(const std::string& id, bool has_priority, int64_t priority) {
    if (!has_priority)
        return fail(2, "jump of schedule " + id +
                           " needs --priority P: a schedule has no place in the queue to move "
                           "ahead in; P is the priority of the jobs it makes");
    const ScheduleChange change(id);
    if (change.refused())
        return change.status();
    std::string why;
    const Folder folder(false, &why);
    Record schedule;
    if (!folder.ready() || !read_schedule(folder, id, &schedule))
        return fail(1, "no schedule " + id);
    schedule.priority = priority;
    if (!write_schedule(folder, schedule))
        return fail(1, "cannot write schedule " + id);
    os::print_line("{\"ok\":true,\"id\":" + json_string(id) +
                   ",\"priority\":" + std::to_string(priority) + "}");
    return 0;
}

int tick(const std::vector<std::string>& args) {
    // A scheduler that runs no shell (the Task Scheduler) names the home as an argument.
    if (args.size() == 3 && args[1] == "--home" && !args[2].empty()) {
        if (!os::set_variable("VQ_RUNNER_HOME", args[2]))
            return fail(1, "cannot set VQ_RUNNER_HOME to " + args[2]);
    } else if (args.size() != 1) {
        return fail(2, "usage: velquint-runner --tick [--home HOME]");
    }
    std::string why;
    const StoreStatus store = open_store(false, &why);
    if (store == StoreStatus::kRefused)
        return fail(1, why);
    if (store == StoreStatus::kAbsent)
        return 0; // nothing submitted yet: nothing to do, and no store made for it
    StoreLock lock;
    if (!lock.held())
        return fail(1, "cannot lock the job store");
    settle();
    return 0;
}
