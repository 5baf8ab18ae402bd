// The register tool: installs, shows or removes the crontab line that ticks this runner home
// every minute (crontab.cpp), so that schedules fire on time even while no other runner tool
// runs.
#include "schedules/register.h"
#include "jobs/jobs.h"
#include "json_text.h"
#include "os/os.h"
#include "schedules/crontab.h"
#include "schedules/schedules.h"
#include "store/store.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string json_string(const std::string& text) {
    std::string out = "\"";
    append_json_text(out, text);
    return out + "\"";
}

const char* json_bool(bool value) {
    return value ? "true" : "false";
}

std::string current_folder() {
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string{};
}

// The home as an absolute path: cron runs the line from the user's home folder.
std::string absolute_home() {
    const std::string home = runner_home();
    return home[0] == '/' ? home : current_folder() + "/" + home;
}

// This program by absolute path: cron's PATH does not know where it is installed.
std::string own_program() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string{};
}

// The home folder that the password file gives this user, from which cron sets HOME; empty
// when the file does not name the user (one of a directory service, say). Read directly, since
// the C library's lookup cannot be linked into a static program.
std::string password_file_home() {
    FILE* f = std::fopen("/etc/passwd", "re");
    if (!f)
        return {};
    const std::string uid = std::to_string(getuid());
    std::string home;
    char* line = nullptr;
    std::size_t size = 0;
    while (home.empty() && getline(&line, &size, f) > 0) {
        // name:password:uid:gid:comment:home:shell
        std::vector<std::string> fields(1);
        for (const char* c = line; *c && *c != '\n'; ++c) {
            if (*c == ':')
                fields.emplace_back();
            else
                fields.back() += *c;
        }
        if (fields.size() >= 7 && fields[2] == uid)
            home = fields[5];
    }
    std::free(line);
    std::fclose(f);
    return home;
}

// Whether the runner that cron starts (HOME from the password file, no other variable of
// ours) finds the same home unaided; otherwise the line names it.
bool cron_finds_home_unaided(const std::string& home) {
    if (std::getenv("VQ_RUNNER_HOME") || std::getenv("LOCALAPPDATA") || home != runner_home())
        return false;
    const char* own_home = std::getenv("HOME");
    return own_home && *own_home && password_file_home() == own_home;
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

// The user's crontab is one for all of the user's homes, and the crontab program replaces it
// whole: a change is read, made and installed under a lock in the user's own home folder
// (~/.velquint/crontab.lock), so that two homes registering at once never drop each other's
// line. Where that folder cannot be made (a user without a home), the store lock alone holds.
class UserCrontabLock {
  public:
    UserCrontabLock() {
        // The home of the user the crontab belongs to, as the password file names it: under
        // sudo, HOME may still be another user's, where nothing of root's belongs.
        std::string home = password_file_home();
        const char* user_home = std::getenv("HOME");
        if (home.empty() && user_home)
            home = user_home;
        if (home.empty() || home == "/")
            return;
        const std::string folder = home + "/.velquint";
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return;
        path_ = folder + "/crontab.lock";
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        // Waited for a while, not for ever: a registration takes a moment.
        for (int waited = 0; fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0; ++waited) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || waited == kLockWaits) {
                timed_out_ = errno == EWOULDBLOCK;
                close(fd_);
                fd_ = -1;
            } else {
                usleep(kLockPollMicroseconds);
            }
        }
    }
    // Let go before the tool ends: the supervisors it may launch must not keep it.
    ~UserCrontabLock() {
        if (fd_ >= 0)
            close(fd_);
    }
    UserCrontabLock(const UserCrontabLock&) = delete;
    UserCrontabLock& operator=(const UserCrontabLock&) = delete;
    // Another registration kept the lock all the while: changing the crontab now could undo it.
    bool timed_out() const {
        return timed_out_;
    }
    const std::string& path() const {
        return path_;
    }

  private:
    static constexpr int kLockWaits = 3000;
    static constexpr useconds_t kLockPollMicroseconds = 10000; // 30 s in all
    int fd_ = -1;
    bool timed_out_ = false;
    std::string path_;
};

} // namespace

int register_tool(const std::vector<std::string>& args) {
    bool dry_run = false;
    bool unregister = false;
    // Anything else is refused before the crontab is read: a mistyped flag must not register.
    for (const std::string& a : args) {
        if (a == "--dry-run") {
            dry_run = true;
        } else if (a == "--unregister") {
            unregister = true;
        } else if (a != "--output-json") {
            os::print_error("unexpected argument " + a +
                            "; usage: velquint-runner-register [--dry-run | --unregister] "
                            "--output-json");
            return 2;
        }
    }
    if (dry_run && unregister) {
        os::print_error("--dry-run and --unregister exclude each other");
        return 2;
    }
    const std::string home = absolute_home();
    const std::string program = own_program();
    if (program.empty()) {
        os::print_error("cannot tell where this program is, for the crontab line");
        return 1;
    }
    std::string line;
    std::string error;
    bool carry_home = !cron_finds_home_unaided(home);
    if (!tick_line(program, home, carry_home, &line, &error)) {
        os::print_error(error);
        return 1;
    }

    // A registration needs a store that can be used; a look or a removal does not.
    std::string why;
    const StoreStatus store = open_store(!dry_run && !unregister, &why);
    if (store == StoreStatus::kRefused && !unregister) {
        os::print_error(why);
        return 1;
    }
    // Under the store lock, so that two registrations of this home never both add the line.
    std::unique_ptr<StoreLock> lock;
    if (store == StoreStatus::kReady) {
        lock = std::make_unique<StoreLock>();
        if (!lock->held()) {
            os::print_error("cannot lock the job store");
            return 1;
        }
        settle();
    }
    std::optional<UserCrontabLock> user_lock;
    if (!dry_run && user_lock.emplace().timed_out()) {
        os::print_error("another registration has held " + user_lock->path() +
                        " for 30 s; nothing was changed");
        return 1;
    }
    std::string crontab;
    if (!read_crontab(&crontab, &error)) {
        os::print_error(error);
        return 1;
    }
    if (!carry_home && crontab_sets_home_variable(crontab)) {
        carry_home = true;
        tick_line(program, home, carry_home, &line, &error); // the same texts: it cannot fail
    }
    const bool installed = has_line(crontab, line);
    const std::string head =
        "{\"ok\":true,\"home\":" + json_string(home) + ",\"line\":" + json_string(line);

    if (dry_run) {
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
        // The schedules stay, and any runner tool fires what is due: the answer says so.
        const std::string schedules = schedules_listing_json(true);
        std::string left = ",\"schedules\":" + schedules;
        if (schedules != "[]") {
            left += ",\"note\":" +
                    json_string("the schedules stay, and any later command (runs too) fires "
                                "those that are due; remove each with velquint-cli-pipeline kill "
                                "--id ID");
        }
        os::print_line(head + ",\"registered\":false,\"installed\":false,\"removed\":" +
                       json_bool(changed) + left + "}");
        return 0;
    }
    // What an earlier version wrote in place of a registration; nothing reads it.
    if (store == StoreStatus::kReady)
        remove_home_file("registration.json");
    os::print_line(
        head + ",\"registered\":true,\"installed\":true,\"changed\":" + json_bool(changed) + "}");
    return 0;
}
