/* The floor: the least a submit tool of the runner protocol must do, to measure the reference
 * runner against. It speaks to the same client (installed as velquint-runner-submit in a folder
 * of its own, put first on PATH) and keeps the same store layout, jobs/<state>/<id>.json and
 * <id>.log, so the client's run and wait work unchanged:
 *   1. the record is written to a temp file in starting/, synced, renamed to <id>.json, and the
 *      folder synced: an acknowledged submit survives a power loss, and no name ever points at
 *      content that is not durable;
 *   2. the answer {"ok":true,"id":"..."} is printed and standard output let go;
 *   3. a forked, detached process renames the record to running/, starts the agent (vfork and
 *      exec, in the repository folder, output to running/<id>.log), waits for it, and renames
 *      log and record to done/ or failed/.
 * Nothing else: no lock, no limit on running jobs, no scan of the store, no sync of the moves,
 * no record of the exit, pid or start, no supervisor duties (kill, subreaper, retries, time
 * limits), --args split at blanks only, --priority/--sched/--after and the other tools absent.
 * See bench/floor.md for what each of those costs the reference runner. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

/* A home's jobs folder is held to half a path, so that every name under it fits. */
enum { kMaxWords = 256, kPathMax = 4096, kHomeMax = 2048, kRecordMax = 16384 };

static char home_jobs[kHomeMax];

static int fail(int status, const char* what) {
    printf("{\"ok\":false,\"error\":\"%s\"}\n", what);
    return status;
}

static void state_path(char* out, const char* state, const char* id, const char* ending) {
    snprintf(out, kPathMax, "%s/%s/%s%s", home_jobs, state, id, ending);
}

/* Moves the job's log (when there is one) and then its record from one state to the next. */
static void move_job(const char* id, const char* from, const char* to) {
    char a[kPathMax], b[kPathMax];
    state_path(a, from, id, ".log");
    state_path(b, to, id, ".log");
    rename(a, b);
    state_path(a, from, id, ".json");
    state_path(b, to, id, ".json");
    rename(a, b);
}

static int sync_folder(const char* state) {
    char path[kPathMax];
    snprintf(path, sizeof path, "%s/%s", home_jobs, state);
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int synced = fsync(fd);
    close(fd);
    return synced;
}

/* Appends `text` to `out` as the inside of a JSON string (quotes, backslashes, controls). */
static void append_json(char* out, size_t size, const char* text) {
    size_t n = strlen(out);
    for (; *text && n + 7 < size; ++text) {
        const unsigned char c = (unsigned char)*text;
        if (c == '"' || c == '\\')
            n += (size_t)snprintf(out + n, size - n, "\\%c", c);
        else if (c < 0x20)
            n += (size_t)snprintf(out + n, size - n, "\\u%04x", c);
        else
            out[n++] = (char)c, out[n] = '\0';
    }
}

/* With VQ_FLOOR_RECORD_SYNCS set, the job process rewrites its record before each move, as the
 * reference runner does (a temp file synced, renamed over the old): a measure of what those two
 * syncs cost the cycle, apart from everything else the runner does. */
static int rewrite_syncs;

static void rewrite_record(const char* state, const char* id) {
    if (!rewrite_syncs)
        return;
    char temp[kPathMax], final[kPathMax], record[kRecordMax];
    state_path(final, state, id, ".json");
    state_path(temp, state, id, ".json.tmp");
    const int in = open(final, O_RDONLY | O_CLOEXEC);
    const ssize_t size = in >= 0 ? read(in, record, sizeof record) : -1;
    if (in >= 0)
        close(in);
    const int out = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (size > 0 && out >= 0 && write(out, record, (size_t)size) == size && fsync(out) == 0)
        rename(temp, final);
    if (out >= 0)
        close(out);
}

/* The detached part: the job's life from starting to its end. */
static void run_job(const char* id, const char* repo, char** argv, char** env_pairs, int pairs) {
    setsid();
    rewrite_record("starting", id);
    move_job(id, "starting", "running");
    char log[kPathMax];
    state_path(log, "running", id, ".log");
    const int log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    for (int i = 0; i < pairs; ++i)
        putenv(env_pairs[i]);
    int status = 1;
    const pid_t agent = vfork();
    if (agent == 0) {
        if (chdir(repo) == 0 && log_fd >= 0 && dup2(log_fd, 1) >= 0 && dup2(log_fd, 2) >= 0)
            execvp(argv[0], argv);
        _exit(127);
    }
    if (agent > 0)
        while (waitpid(agent, &status, 0) < 0 && errno == EINTR) {
        }
    if (log_fd >= 0)
        close(log_fd);
    rewrite_record("running", id);
    move_job(id, "running",
             agent > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "done" : "failed");
}

int main(int argc, char** argv) {
    /* REPO AGENT [--args TEXT] [-e NAME=VALUE]... [--priority P] --output-json */
    if (argc < 3)
        return fail(2, "usage: velquint-runner-submit REPO AGENT [--args TEXT] [-e NAME=VALUE]");
    const char* repo = argv[1];
    char* words[kMaxWords];
    int count = 0;
    words[count++] = argv[2];
    char* pairs[kMaxWords];
    int pair_count = 0;
    const char* args_text = "";
    for (int i = 3; i < argc; ++i) {
        if (strcmp(argv[i], "--output-json") == 0)
            continue;
        if (i + 1 >= argc)
            return fail(2, "unexpected argument");
        if (strcmp(argv[i], "--args") == 0) {
            args_text = argv[++i];
            for (char* w = strtok(argv[i], " "); w && count < kMaxWords - 1; w = strtok(NULL, " "))
                words[count++] = w;
        } else if (strcmp(argv[i], "-e") == 0 && pair_count < kMaxWords) {
            pairs[pair_count++] = argv[++i];
        } else if (strcmp(argv[i], "--priority") == 0) {
            ++i; /* no queue, so no order to keep */
        } else {
            return fail(2, "not in the floor");
        }
    }
    words[count] = NULL;

    const char* home = getenv("VQ_RUNNER_HOME");
    if (!home || !*home || strlen(home) + sizeof "/jobs" > kHomeMax)
        return fail(1, "the floor needs VQ_RUNNER_HOME, shorter than 2 KiB");
    snprintf(home_jobs, sizeof home_jobs, "%s/jobs", home);
    mkdir(home, 0700);
    mkdir(home_jobs, 0700);
    static const char* const kStates[] = {"starting", "running", "done", "failed", "killed"};
    for (size_t i = 0; i < sizeof kStates / sizeof *kStates; ++i) {
        char path[kPathMax];
        snprintf(path, sizeof path, "%s/%s", home_jobs, kStates[i]);
        mkdir(path, 0700);
    }

    /* Unique without a lock: the microsecond and this process's id. */
    struct timeval now;
    gettimeofday(&now, NULL);
    char id[64];
    snprintf(id, sizeof id, "j%lld%06ld-%d", (long long)now.tv_sec, (long)now.tv_usec,
             (int)getpid());

    char record[kRecordMax] = "{\"id\":\"";
    append_json(record, sizeof record, id);
    strcat(record, "\",\"repo\":\"");
    append_json(record, sizeof record, repo);
    strcat(record, "\",\"agent\":\"");
    append_json(record, sizeof record, argv[2]);
    strcat(record, "\",\"args\":\"");
    append_json(record, sizeof record, args_text);
    strcat(record, "\"}\n");

    char temp[kPathMax], final[kPathMax];
    state_path(temp, "starting", id, ".json.tmp");
    state_path(final, "starting", id, ".json");
    const int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const size_t size = strlen(record);
    if (fd < 0 || write(fd, record, size) != (ssize_t)size || fsync(fd) != 0)
        return fail(1, "cannot write the job record");
    close(fd);
    if (rename(temp, final) != 0 || sync_folder("starting") != 0)
        return fail(1, "cannot make the job record durable");

    printf("{\"ok\":true,\"id\":\"%s\"}\n", id);
    fflush(stdout);
    /* The caller reads to the end of our output: let it go before the job's process starts. */
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    close(null_fd);
    rewrite_syncs = getenv("VQ_FLOOR_RECORD_SYNCS") != NULL;
    if (fork() == 0) {
        run_job(id, repo, words, pairs, pair_count);
        _exit(0);
    }
    return 0;
}
