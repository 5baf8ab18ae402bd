// POSIX: running a program with pipes for its input and output, as the registration runs
// crontab.
#include "os/os.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawnp is handed this so the program inherits the runner's environment unchanged.
extern char** environ;

namespace os {

namespace {

constexpr std::size_t kReadChunk = 4096;

} // namespace

int run_program(const std::vector<std::string>& argv, const std::string& input, std::string* output,
                std::string* errors) {
    std::string ignored;
    // With no errors string from the caller, messages land in a local that is thrown away.
    if (!errors)
        errors = &ignored;
    output->clear();
    errors->clear();
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these ends out of the program; the dup2 copies made by the file actions lose
    // that flag, so only stdin, stdout and stderr reach it.
    if (pipe2(in, O_CLOEXEC) != 0) {
        *errors = "no pipe";
        return -1;
    }
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        *errors = "no pipe";
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must be closed here, or reads would never see end of file after the program
    // exits.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        *errors = std::strerror(spawned);
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return -1;
    }
    // Feed and drain at once, so that neither side waits on a full pipe.
    std::size_t fed = 0;
    int feed = in[1];
    // Empty input closes stdin at once, so the program reads end of file immediately.
    if (input.empty()) {
        close(feed);
        feed = -1;
    } else {
        // Non-blocking writes return after a partial write instead of stalling while output piles
        // up unread.
        fcntl(feed, F_SETFL, O_NONBLOCK);
    }
    std::string* sinks[] = {output, errors};
    int sources[] = {out[0], err[0]};
    while (feed >= 0 || sources[0] >= 0 || sources[1] >= 0) {
        // poll skips entries whose descriptor is negative, so closed streams drop out without
        // rebuilding the set.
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
            // Feeding stops on a hard write error or once every byte is sent; closing then gives
            // the program end of file.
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
    // Reached after a poll failure too; closes whatever is still open.
    for (int fd : {feed, sources[0], sources[1]}) {
        if (fd >= 0)
            close(fd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A signal death maps above 128 as shells do: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace os
