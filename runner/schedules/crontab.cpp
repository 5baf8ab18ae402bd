#include "schedules/crontab.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kCrontabProgram = "crontab";
constexpr std::size_t kReadChunk = 4096;
constexpr int kNotStarted = 127;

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
    int status = kNotStarted;
    std::string out;
    std::string err;
    std::string why_not_started;
};

// Runs `crontab` with `args`, found along PATH, never through a shell, feeding it `input`.
Run run_crontab(const std::vector<std::string>& args, const std::string& input) {
    Run run;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return run;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kCrontabProgram));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, kCrontabProgram, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        run.why_not_started = std::strerror(spawned);
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return run;
    }
    run.started = true;
    // Feed and drain at once, so that neither side waits on a full pipe.
    std::size_t fed = 0;
    int feed = in[1];
    if (input.empty()) {
        close(feed);
        feed = -1;
    } else {
        fcntl(feed, F_SETFL, O_NONBLOCK);
    }
    std::string* sinks[] = {&run.out, &run.err};
    int sources[] = {out[0], err[0]};
    while (feed >= 0 || sources[0] >= 0 || sources[1] >= 0) {
        pollfd fds[3] = {{feed, POLLOUT, 0}, {sources[0], POLLIN, 0}, {sources[1], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (feed >= 0 && fds[0].revents) {
            const ssize_t n = write(feed, input.data() + fed, input.size() - fed);
            if (n > 0)
                fed += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || fed == input.size()) {
                close(feed);
                feed = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (sources[i] < 0 || !fds[i + 1].revents)
                continue;
            char buffer[kReadChunk];
            const ssize_t n = read(sources[i], buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(sources[i]);
                sources[i] = -1;
            }
        }
    }
    for (int fd : {feed, sources[0], sources[1]}) {
        if (fd >= 0)
            close(fd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Why a run failed, in the program's own words where it gave any.
std::string failure(const Run& run, const std::string& what) {
    if (!run.started)
        return "cannot run " + std::string(kCrontabProgram) + " to " + what + ": " +
               (run.why_not_started.empty() ? "no pipe" : run.why_not_started) +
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
