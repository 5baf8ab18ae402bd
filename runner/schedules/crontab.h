// The runner's registration: one line in the user's crontab that runs `velquint-runner --tick`
// every minute for one runner home, installed and removed through the system's `crontab`
// program. The line carries a marker naming its home, so that it is found again; every other
// line of the crontab is kept byte for byte.
#pragma once

#include <string>

// The crontab line that ticks `home` with `program` (both absolute) every minute, setting
// VQ_RUNNER_HOME first when `carry_home`. False with `error` when a crontab line cannot carry
// them (a line break).
bool tick_line(const std::string& program, const std::string& home, bool carry_home,
               std::string* line, std::string* error);

// The end of the line of `home`, by which it is found again.
std::string tick_marker(const std::string& home);

// Whether `crontab` holds exactly `line` as one of its lines.
bool has_line(const std::string& crontab, const std::string& line);

// The first line of `crontab` that ends with `marker`, without its newline; empty when none
// does. What a home's registration installed, whichever program it ran then.
std::string line_with_marker(const std::string& crontab, const std::string& marker);

// `crontab` with `line` in place of the line that ends with `marker` (the first such line; any
// further ones go), or added at the end when there is none. A last line without a newline gets
// one, since the crontab program installs nothing without it.
std::string with_line(const std::string& crontab, const std::string& line,
                      const std::string& marker);

// `crontab` without the lines that end with `marker`, each with its newline.
std::string without_line(const std::string& crontab, const std::string& marker);

// Whether a listing may not be the crontab as it is: Debian's `crontab -l` shows a carriage
// return or a backspace as the two characters "\r" or "\b", which the text itself may hold as
// well, so that installing the listing again could change a line.
bool listing_is_ambiguous(const std::string& listing);

// The user's crontab through `crontab -l`, empty when the user has none; false with `error`
// when the program is missing or fails.
bool read_crontab(std::string* text, std::string* error);

// Installs `text` as the user's crontab through `crontab -`, or removes the crontab with
// `crontab -r` when `text` is empty. False with `error` when the program is missing or fails.
bool write_crontab(const std::string& text, std::string* error);
