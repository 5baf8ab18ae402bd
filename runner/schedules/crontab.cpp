#include "schedules/crontab.h"

#include "os/os.h"

#include <vector>

namespace {

constexpr const char* kCrontabProgram = "crontab";

// `text` as one word for the shell that cron runs a line with. cron itself turns every '%' of a
// line into a line break unless a backslash stands before it, so each '%' leaves the single
// quotes and is escaped for cron there: the character before the backslash is then always a
// quote, which cron leaves alone.
std::string cron_shell_word(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else if (c == '%')
            out += "'\\%'";
        else
            out += c;
    }
    return out + "'";
}

bool ends_with(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() &&
           text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// The lines of a crontab, each with its newline where it has one.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, next - start));
        start = next;
    }
    return lines;
}

std::string without_newline(const std::string& line) {
    return !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
}

// What a run of the crontab program gave.
struct Run {
    bool started = false;
    int status = -1;
    std::string out;
    std::string err; // its standard error, or why it could not be started
};

// Runs `crontab` with `args`, found along PATH, never through a shell, feeding it `input`.
Run run_crontab(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv = {kCrontabProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    Run run;
    run.status = os::run_program(argv, input, &run.out, &run.err);
    run.started = run.status >= 0;
    return run;
}

// Why a run failed, in the program's own words where it gave any.
std::string failure(const Run& run, const std::string& what) {
    if (!run.started)
        return "cannot run " + std::string(kCrontabProgram) + " to " + what + ": " + run.err +
               " (is cron installed?)";
    std::string said = run.err.empty() ? run.out : run.err;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r'))
        said.pop_back();
    for (char& c : said) {
        if (c == '\n')
            c = ' ';
    }
    return std::string(kCrontabProgram) + " failed to " + what + " (status " +
           std::to_string(run.status) + ")" + (said.empty() ? "" : ": " + said);
}

} // namespace

bool tick_line(const std::string& program, const std::string& home, bool carry_home,
               std::string* line, std::string* error) {
    for (const std::string* text : {&program, &home}) {
        if (text->find_first_of("\n\r") != std::string::npos) {
            *error = "a crontab line cannot carry the line break in " + *text;
            return false;
        }
    }
    *line = "* * * * * ";
    if (carry_home)
        *line += "VQ_RUNNER_HOME=" + cron_shell_word(home) + " ";
    *line += cron_shell_word(program) + " --tick " + tick_marker(home);
    return true;
}

std::string tick_marker(const std::string& home) {
    return "# velquint-runner tick for home " + cron_shell_word(home);
}

bool has_line(const std::string& crontab, const std::string& line) {
    for (const std::string& l : split_lines(crontab)) {
        if (without_newline(l) == line)
            return true;
    }
    return false;
}

std::string line_with_marker(const std::string& crontab, const std::string& marker) {
    for (const std::string& l : split_lines(crontab)) {
        if (ends_with(without_newline(l), marker))
            return without_newline(l);
    }
    return {};
}

std::string with_line(const std::string& crontab, const std::string& line,
                      const std::string& marker) {
    std::string out;
    bool placed = false;
    for (const std::string& l : split_lines(crontab)) {
        if (!ends_with(without_newline(l), marker)) {
            out += l;
        } else if (!placed) {
            out += line + "\n";
            placed = true;
        }
    }
    // Whether the line was added or replaced one, the last line ends with its newline.
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    if (!placed)
        out += line + "\n";
    return out;
}

std::string without_line(const std::string& crontab, const std::string& marker) {
    std::string out;
    for (const std::string& l : split_lines(crontab)) {
        if (!ends_with(without_newline(l), marker))
            out += l;
    }
    return out;
}

bool listing_is_ambiguous(const std::string& listing) {
    return listing.find("\\r") != std::string::npos || listing.find("\\b") != std::string::npos;
}

bool read_crontab(std::string* text, std::string* error) {
    const Run run = run_crontab({"-l"}, "");
    if (run.started && run.status == 0) {
        *text = run.out;
        return true;
    }
    // "no crontab for USER" is how the program says there is none yet.
    if (run.started && run.status == 1 && run.err.rfind("no crontab for ", 0) == 0) {
        text->clear();
        return true;
    }
    *error = failure(run, "read the crontab");
    return false;
}

bool write_crontab(const std::string& text, std::string* error) {
    const Run run = text.empty() ? run_crontab({"-r"}, "") : run_crontab({"-"}, text);
    if (run.started && run.status == 0)
        return true;
    *error = failure(run, text.empty() ? "remove the crontab" : "install the crontab");
    return false;
}
