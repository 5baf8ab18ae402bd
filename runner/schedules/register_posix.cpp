// Registration with cron: one line in the user's crontab per home (crontab.h), installed and
// removed through the crontab program.
#include "json_text.h"
#include "os/os.h"
#include "schedules/crontab.h"
#include "schedules/registration.h"
#include "schedules/schedules.h"
#include "store/store.h"

#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

// The user's crontab is one for all of the user's homes, and the crontab program replaces it
// whole: a change is read, made and installed under a lock of the user's
// (~/.velquint/crontab.lock), so that two homes registering at once never drop each other's
// line. Where that lock cannot be had (a user without a home), the store lock alone holds.
constexpr const char* kUserLockName = "crontab.lock";
// Waited for a while, not for ever: a registration takes a moment.
constexpr int64_t kUserLockWaitMilliseconds = 30000;

// Whether the runner that cron starts (HOME from the password file, no other variable of
// ours) finds the same home unaided; otherwise the line names it.
bool cron_finds_home_unaided(const std::string& home) {
    if (os::variable("VQ_RUNNER_HOME") || os::variable("LOCALAPPDATA") || home != runner_home())
        return false;
    const char* own_home = os::variable("HOME");
    return own_home && *own_home && os::user_home() == own_home;
}

// Whether the crontab sets, for the lines after it, a variable that the runner finds its home
// by (cron reads NAME=VALUE lines, the name perhaps quoted, blanks around the "=").
bool crontab_sets_home_variable(const std::string& crontab) {
    std::size_t start = 0;
    while (start < crontab.size()) {
        std::size_t end = crontab.find('\n', start);
        if (end == std::string::npos)
            end = crontab.size();
        std::size_t i = crontab.find_first_not_of(" \t", start);
        if (i < end && (crontab[i] == '"' || crontab[i] == '\''))
            ++i;
        for (const char* name : {"HOME", "VQ_RUNNER_HOME", "LOCALAPPDATA"}) {
            const std::size_t length = std::strlen(name);
            if (i >= end || crontab.compare(i, length, name) != 0)
                continue;
            std::size_t j = i + length;
            if (j < end && (crontab[j] == '"' || crontab[j] == '\''))
                ++j;
            j = crontab.find_first_not_of(" \t", j);
            if (j < end && crontab[j] == '=')
                return true;
        }
        start = end + 1;
    }
    return false;
}

} // namespace

// Cron runs the line from the user's home folder.
std::string scheduler_home() {
    const std::string home = runner_home();
    return home[0] == '/' ? home : os::current_folder() + "/" + home;
}

// By absolute path: cron's PATH does not know where the program is installed.
std::string scheduler_program() {
    return os::own_program();
}

bool scheduler_entry(const std::string& home, const std::string& program, std::string* entry,
                     std::string* error) {
    return tick_line(program, home, !cron_finds_home_unaided(home), entry, error);
}

int apply_registration(RegisterAction action, const std::string& home, const std::string& program,
                       std::string line, bool store_ready) {
    std::string error;
    std::optional<os::UserLock> user_lock;
    if (action != RegisterAction::kStatus &&
        user_lock.emplace(kUserLockName, kUserLockWaitMilliseconds).timed_out()) {
        os::print_error("another registration has held " + user_lock->path() +
                        " for 30 s; nothing was changed");
        return 1;
    }
    std::string crontab;
    if (!read_crontab(&crontab, &error)) {
        os::print_error(error);
        return 1;
    }
    if (cron_finds_home_unaided(home) && crontab_sets_home_variable(crontab))
        tick_line(program, home, true, &line, &error); // the same texts: it cannot fail
    const bool installed = has_line(crontab, line);
    const std::string head = registration_head(home, line);

    if (action == RegisterAction::kStatus) {
        // A line of this home that another program path (an older install, another build) or
        // other settings wrote is installed all the same, and ticks with that program.
        const std::string found = line_with_marker(crontab, tick_marker(home));
        std::string other;
        if (!installed && !found.empty()) {
            other = ",\"outdated\":true,\"installed_line\":" + json_string(found) + ",\"note\":" +
                    json_string("this home's crontab line is installed, but not as this program "
                                "would write it (another program path or settings): "
                                "velquint-cli-pipeline cron-register replaces it with the line "
                                "above");
        }
        os::print_line(head + ",\"registered\":" + json_bool(installed) +
                       ",\"installed\":" + json_bool(installed || !found.empty()) + other +
                       ",\"schedules\":" + schedules_listing_json(true) + "}");
        return 0;
    }
    const bool unregister = action == RegisterAction::kUnregister;
    const std::string wanted = unregister ? without_line(crontab, tick_marker(home))
                                          : with_line(crontab, line, tick_marker(home));
    const bool changed = wanted != crontab;
    if (changed && listing_is_ambiguous(crontab)) {
        os::print_error("the crontab shows \\r or \\b, which may stand for a carriage return or a "
                        "backspace that installing it again would change; nothing was changed: "
                        "change it by hand (crontab -e), the line is: " +
                        line);
        return 1;
    }
    if (changed && !write_crontab(wanted, &error)) {
        os::print_error(error);
        return 1;
    }
    if (unregister) {
        os::print_line(head + ",\"registered\":false,\"installed\":false,\"removed\":" +
                       json_bool(changed) + schedules_left() + "}");
        return 0;
    }
    registration_done(store_ready);
    os::print_line(
        head + ",\"registered\":true,\"installed\":true,\"changed\":" + json_bool(changed) + "}");
    return 0;
}
