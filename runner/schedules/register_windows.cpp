// Registration with the Task Scheduler: one task per home that runs `velquint-runner --tick
// --home HOME` every minute, made, looked for and removed through schtasks, which runs with no
// shell between. The task is named after the home: its text made safe for a task name, and a
// hash of the whole of it, so that two homes never share a task.
#include "json_text.h"
#include "os/os.h"
#include "schedules/registration.h"
#include "schedules/schedules.h"
#include "store/store.h"
#include "win_args.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

namespace {

constexpr const char* kSchtasks = "schtasks";
constexpr const char* kTaskPrefix = "velquint-runner-tick_";
// The part of the home a task name keeps (its end, which tells homes apart best).
constexpr std::size_t kNameHomeLength = 100;
// The longest command schtasks takes for a task (/TR).
constexpr std::size_t kTaskCommandLimit = 261;
// The program's own name, which runs the tick whichever of its names registered.
constexpr const char* kRunnerProgram = "velquint-runner.exe";

bool absolute(const std::string& path) {
    const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
                       path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    const bool unc = path.size() >= 2 && (path[0] == '\\' || path[0] == '/') &&
                     (path[1] == '\\' || path[1] == '/');
    return drive || unc;
}

// FNV-1a, 64 bits: the same home always gives the same name.
std::string home_hash(const std::string& home) {
    uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : home) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// Letters, digits, '-' and '.' stand; every other character (the separators, ':', blanks,
// anything beyond ASCII) is '_'.
std::string task_name(const std::string& home) {
    std::string name =
        home.size() > kNameHomeLength ? home.substr(home.size() - kNameHomeLength) : home;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            c = '_';
    }
    return kTaskPrefix + name + "_" + home_hash(home);
}

// Why a run of schtasks failed, in its own words where it gave any.
std::string failure(int status, const std::string& out, const std::string& err,
                    const std::string& what) {
    if (status < 0)
        return "cannot run " + std::string(kSchtasks) + " to " + what + ": " + err;
    std::string said = err.empty() ? out : err;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' '))
        said.pop_back();
    for (char& c : said) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return std::string(kSchtasks) + " failed to " + what + " (status " + std::to_string(status) +
           ")" + (said.empty() ? "" : ": " + said);
}

// Whether the task is there: 1 when it is, 0 when not (schtasks answers 1), -1 with `error`
// when schtasks cannot tell.
int task_exists(const std::string& name, std::string* error) {
    std::string out, err;
    const int status = os::run_program({kSchtasks, "/Query", "/TN", name}, "", &out, &err);
    if (status == 0 || status == 1)
        return status == 0 ? 1 : 0;
    *error = failure(status, out, err, "look for the task " + name);
    return -1;
}

} // namespace

std::string scheduler_home() {
    const std::string home = runner_home();
    return absolute(home) ? home : os::current_folder() + "\\" + home;
}

// The program beside this one under its own name, which runs --tick whichever name registered
// (the tools are copies of it under their names); this program itself where there is none.
std::string scheduler_program() {
    const std::string own = os::own_program();
    const auto slash = own.find_last_of("\\/");
    if (slash != std::string::npos) {
        const std::string runner = own.substr(0, slash + 1) + kRunnerProgram;
        if (os::runnable(runner))
            return runner;
    }
    return own;
}

// The task's command line: the program in plain quotes (no path holds a quote), the home
// quoted as the program splits its command line.
bool scheduler_entry(const std::string& home, const std::string& program, std::string* entry,
                     std::string* error) {
    // The Task Scheduler puts variables in for %NAME% in a task's command when it runs it, and
    // nothing escapes a '%': the task would tick another home, or run another program.
    for (const std::string* text : {&program, &home}) {
        if (text->find('%') != std::string::npos) {
            *error = "a task's command cannot carry the % in " + *text +
                     " (the Task Scheduler would read %NAME% as a variable)";
            return false;
        }
    }
    *entry = "\"" + program + "\" --tick --home " + quote_argument(home);
    if (entry->size() > kTaskCommandLimit) {
        *error = "the task's command is " + std::to_string(entry->size()) +
                 " characters, more than the " + std::to_string(kTaskCommandLimit) +
                 " schtasks takes: " + *entry;
        return false;
    }
    return true;
}

int apply_registration(RegisterAction action, const std::string& home, const std::string&,
                       std::string entry, bool store_ready) {
    const std::string name = task_name(home);
    const std::string head = registration_head(home, entry) + ",\"task\":" + json_string(name);
    std::string error;
    if (action == RegisterAction::kRegister) {
        std::string out, err;
        const int status = os::run_program(
            {kSchtasks, "/Create", "/SC", "MINUTE", "/TN", name, "/TR", entry, "/F"}, "", &out,
            &err);
        if (status != 0) {
            os::print_error(failure(status, out, err, "create the task " + name));
            return 1;
        }
        registration_done(store_ready);
        // /F writes the task anew whatever was there.
        os::print_line(head + ",\"registered\":true,\"installed\":true,\"changed\":true}");
        return 0;
    }
    const int exists = task_exists(name, &error);
    if (exists < 0) {
        os::print_error(error);
        return 1;
    }
    if (action == RegisterAction::kStatus) {
        os::print_line(head + ",\"registered\":" + json_bool(exists) + ",\"installed\":" +
                       json_bool(exists) + ",\"schedules\":" + schedules_listing_json(true) + "}");
        return 0;
    }
    if (exists) {
        std::string out, err;
        const int status =
            os::run_program({kSchtasks, "/Delete", "/TN", name, "/F"}, "", &out, &err);
        if (status != 0) {
            os::print_error(failure(status, out, err, "delete the task " + name));
            return 1;
        }
    }
    os::print_line(head + ",\"registered\":false,\"installed\":false,\"removed\":" +
                   json_bool(exists) + schedules_left() + "}");
    return 0;
}
