// What the register tool asks of the system's scheduler, the part that differs by platform:
// one crontab line per home through the crontab program (register_posix.cpp), or one task per
// home through the Task Scheduler's schtasks (register_windows.cpp). register.cpp, the tool
// itself, reads the arguments, opens and locks the store and calls these; the answers have the
// same shape on every platform.
#pragma once

#include <string>

enum class RegisterAction { kRegister, kStatus, kUnregister };

// The runner's home as the scheduler's entry names it: absolute, since the scheduler runs the
// entry from a folder of its own.
std::string scheduler_home();

// The program the scheduler's entry runs; empty when this program cannot tell where it is.
std::string scheduler_program();

// The scheduler's entry that ticks `home` with `program` every minute, as it would be written
// now (the crontab line, the task's command). False with `error` when the scheduler cannot
// carry it.
bool scheduler_entry(const std::string& home, const std::string& program, std::string* entry,
                     std::string* error);

// Registers, shows or removes the entry of `home` (the store, when `store_ready`, is locked),
// answering with one JSON line; the tool's status.
int apply_registration(RegisterAction action, const std::string& home, const std::string& program,
                       std::string entry, bool store_ready);

// The pieces of the answers, the same on every platform.
const char* json_bool(bool value);
// {"ok":true,"home":...,"line":... : how every answer of a registration starts.
std::string registration_head(const std::string& home, const std::string& entry);
// What an unregistration adds after "removed": the schedules left, and a note when there are any.
std::string schedules_left();
// What a registration does last, once the entry is in place.
void registration_done(bool store_ready);
