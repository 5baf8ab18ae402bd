// The register tool: installs, shows or removes the entry of the system's scheduler that ticks
// this runner home every minute (registration.h), so that schedules fire on time even while no
// other runner tool runs.
#include "schedules/register.h"
#include "jobs/jobs.h"
#include "json_text.h"
#include "os/os.h"
#include "schedules/registration.h"
#include "schedules/schedules.h"
#include "store/store.h"

#include <memory>

const char* json_bool(bool value) {
    return value ? "true" : "false";
}

std::string registration_head(const std::string& home, const std::string& entry) {
    return "{\"ok\":true,\"home\":" + json_string(home) + ",\"line\":" + json_string(entry);
}

std::string schedules_left() {
    // The schedules stay, and any runner tool fires what is due: the answer says so.
    const std::string schedules = schedules_listing_json(true);
    std::string left = ",\"schedules\":" + schedules;
    if (schedules != "[]") {
        left += ",\"note\":" +
                json_string("the schedules stay, and any later command (runs too) fires "
                            "those that are due; remove each with velquint-cli-pipeline kill "
                            "--id ID");
    }
    return left;
}

void registration_done(bool store_ready) {
    // What an earlier version wrote in place of a registration; nothing reads it.
    if (store_ready)
        remove_home_file("registration.json");
}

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
    const std::string home = scheduler_home();
    const std::string program = scheduler_program();
    if (program.empty()) {
        os::print_error("cannot tell where this program is, for the crontab line");
        return 1;
    }
    std::string entry;
    std::string error;
    if (!scheduler_entry(home, program, &entry, &error)) {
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
    const RegisterAction action = dry_run      ? RegisterAction::kStatus
                                  : unregister ? RegisterAction::kUnregister
                                               : RegisterAction::kRegister;
    return apply_registration(action, home, program, entry, store == StoreStatus::kReady);
}
