/* The benchmark's driver, in C so that the driver is never what is measured: it starts every
 * command with posix_spawn (no shell, no interpreter), reads the id a submit printed from its
 * output, and times with the monotonic clock.
 *
 *   drive cycle ROUNDS WARMUP CASES   one submit, then a wait for that job, per case and round;
 *                                     each round runs the cases in a fresh random order. Prints
 *                                     {"NAME":{"median":S,"min":S,"rounds":N,"submit_median":S,
 *                                     "wait_median":S},...}: the cycle, and its two halves.
 *   drive burst SUBMITTERS JOBS CASES JOBS submits of the first case, SUBMITTERS at a time; then
 *                                     its wait for the id the last submit printed, and, when the
 *                                     case names count folders, until they hold JOBS records.
 *                                     Prints {"submits":PER_S,"done":PER_S}.
 * CASES is a file, one case a line, fields separated by tabs:
 *   NAME  ENV (NAME=VALUE words, or -)  SUBMIT (words)  WAIT (words, {} the id; or -)
 *   [COUNT (folders, separated by commas, whose *.json records count as ended)]
 * Words are split at blanks: paths in the benchmark's temp folder have none. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kMaxCases = 16, kMaxWords = 64, kMaxEnv = 512, kLine = 8192, kOut = 4096, kId = 256 };
enum { kMaxSubmitters = 256, kCountPollMicroseconds = 200 };

typedef struct {
    char name[64];
    char* env[kMaxEnv];
    char* submit[kMaxWords];
    char* wait[kMaxWords]; /* wait[0] NULL: none */
    char* count;           /* NULL: none */
} Case;

static Case cases[kMaxCases];
static int case_count;

static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void die(const char* what) {
    fprintf(stderr, "drive: %s\n", what);
    exit(1);
}

static int split(char* text, char** words, int max) {
    int n = 0;
    for (char* w = strtok(text, " "); w && n < max - 1; w = strtok(NULL, " "))
        words[n++] = w;
    words[n] = NULL;
    return n;
}

/* The environment: ours, with the case's NAME=VALUE words in place of the same names. */
static void make_env(Case* c, char* words) {
    int n = 0;
    char* given[kMaxWords];
    const int count = strcmp(words, "-") == 0 ? 0 : split(words, given, kMaxWords);
    for (int i = 0; i < count; ++i)
        c->env[n++] = given[i];
    for (char** e = environ; *e && n < kMaxEnv - 1; ++e) {
        int overridden = 0;
        for (int i = 0; i < count; ++i) {
            const size_t len = (size_t)(strchr(given[i], '=') - given[i]) + 1;
            overridden |= strncmp(*e, given[i], len) == 0;
        }
        if (!overridden)
            c->env[n++] = *e;
    }
    c->env[n] = NULL;
}

static void read_cases(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f)
        die("cannot open the cases");
    static char lines[kMaxCases][kLine];
    while (case_count < kMaxCases && fgets(lines[case_count], kLine, f)) {
        char* line = lines[case_count];
        line[strcspn(line, "\n")] = '\0';
        char* fields[5] = {0};
        int n = 0;
        for (char* at = line; at && n < 5; ++n) {
            fields[n] = at;
            at = strchr(at, '\t');
            if (at)
                *at++ = '\0';
        }
        if (n < 4)
            die("a case needs NAME, ENV, SUBMIT and WAIT");
        Case* c = &cases[case_count++];
        snprintf(c->name, sizeof c->name, "%s", fields[0]);
        make_env(c, fields[1]);
        split(fields[2], c->submit, kMaxWords);
        if (strcmp(fields[3], "-") == 0)
            c->wait[0] = NULL;
        else
            split(fields[3], c->wait, kMaxWords);
        c->count = n > 4 && fields[4][0] ? fields[4] : NULL;
    }
    fclose(f);
    if (case_count == 0)
        die("no cases");
}

/* Starts argv with the case's environment, its standard output on *out (a pipe) or /dev/null. */
static pid_t start(Case* c, char** argv, int* out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (out) {
        if (pipe2(fds, O_CLOEXEC) != 0)
            die("pipe");
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, NULL, argv, c->env) != 0)
        die("cannot start a command");
    posix_spawn_file_actions_destroy(&actions);
    if (out) {
        close(fds[1]);
        *out = fds[0];
    }
    return pid;
}

static void read_all(int fd, char* out) {
    size_t n = 0;
    ssize_t got;
    while (n < kOut - 1 && (got = read(fd, out + n, kOut - 1 - n)) > 0)
        n += (size_t)got;
    out[n] = '\0';
    close(fd);
}

static void reap(pid_t pid, const char* what) {
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "drive: %s failed\n", what);
        exit(1);
    }
}

/* The id a submit printed: the "id" of a JSON answer, else the first line. */
static void id_of(const char* out, char* id) {
    const char* at = strstr(out, "\"id\":\"");
    if (at) {
        at += 6;
        const size_t len = strcspn(at, "\"");
        snprintf(id, kId, "%.*s", (int)len, at);
    } else {
        snprintf(id, kId, "%.*s", (int)strcspn(out, "\r\n"), out);
    }
}

static void wait_for(Case* c, const char* id) {
    if (!c->wait[0])
        return;
    char* argv[kMaxWords];
    int i = 0;
    for (; c->wait[i]; ++i)
        argv[i] = strcmp(c->wait[i], "{}") == 0 ? (char*)id : c->wait[i];
    argv[i] = NULL;
    reap(start(c, argv, NULL), "a wait");
}

static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

/* One cycle; returns the time its submit took (the rest is its wait). */
static double cycle(Case* c) {
    int fd;
    char out[kOut], id[kId];
    const double begin = now_seconds();
    const pid_t pid = start(c, c->submit, &fd);
    read_all(fd, out);
    reap(pid, "a submit");
    const double submitted = now_seconds();
    id_of(out, id);
    wait_for(c, id);
    return submitted - begin;
}

static double median_of(double* values, int n) {
    qsort(values, (size_t)n, sizeof(double), by_value);
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

static int run_cycle(int rounds, int warmup) {
    static double times[kMaxCases][100000], submits[kMaxCases][100000], waits[kMaxCases][100000];
    if (rounds > 100000)
        die("at most 100000 rounds");
    srand((unsigned)now_seconds() ^ (unsigned)getpid());
    for (int round = 0; round < warmup + rounds; ++round) {
        int order[kMaxCases];
        for (int i = 0; i < case_count; ++i)
            order[i] = i;
        for (int i = case_count - 1; i > 0; --i) {
            const int j = rand() % (i + 1);
            const int t = order[i];
            order[i] = order[j];
            order[j] = t;
        }
        for (int i = 0; i < case_count; ++i) {
            const double begin = now_seconds();
            const double submit = cycle(&cases[order[i]]);
            const double total = now_seconds() - begin;
            if (round >= warmup) {
                times[order[i]][round - warmup] = total;
                submits[order[i]][round - warmup] = submit;
                waits[order[i]][round - warmup] = total - submit;
            }
        }
    }
    printf("{");
    for (int i = 0; i < case_count; ++i) {
        const double median = median_of(times[i], rounds);
        printf("%s\"%s\":{\"median\":%.9f,\"min\":%.9f,\"rounds\":%d,"
               "\"submit_median\":%.9f,\"wait_median\":%.9f}",
               i ? "," : "", cases[i].name, median, times[i][0], rounds,
               median_of(submits[i], rounds), median_of(waits[i], rounds));
    }
    printf("}\n");
    return 0;
}

/* The records in the count folders. */
static int counted(const char* folders) {
    char list[kLine];
    snprintf(list, sizeof list, "%s", folders);
    int n = 0;
    char* save = NULL;
    for (char* folder = strtok_r(list, ",", &save); folder; folder = strtok_r(NULL, ",", &save)) {
        DIR* dir = opendir(folder);
        if (!dir)
            continue;
        for (struct dirent* e; (e = readdir(dir));) {
            const size_t len = strlen(e->d_name);
            n += e->d_name[0] != '.' && len > 5 && strcmp(e->d_name + len - 5, ".json") == 0;
        }
        closedir(dir);
    }
    return n;
}

static int run_burst(int submitters, int jobs) {
    Case* c = &cases[0];
    if (submitters < 1 || submitters > kMaxSubmitters || jobs < 1)
        die("1 to 256 submitters, at least one job");
    pid_t pids[kMaxSubmitters];
    int fds[kMaxSubmitters];
    char last_id[kId] = "";
    int running = 0, started = 0;
    const double begin = now_seconds();
    while (started < jobs || running > 0) {
        while (started < jobs && running < submitters) {
            pids[running] = start(c, c->submit, &fds[running]);
            ++running;
            ++started;
        }
        int status;
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended < 0)
            die("waitpid");
        int i = 0;
        while (i < running && pids[i] != ended)
            ++i;
        if (i == running)
            continue; /* not a submit of ours */
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            die("a submit failed");
        char out[kOut];
        read_all(fds[i], out);
        id_of(out, last_id);
        pids[i] = pids[running - 1];
        fds[i] = fds[running - 1];
        --running;
    }
    const double submitted = now_seconds();
    wait_for(c, last_id);
    while (c->count && counted(c->count) < jobs)
        usleep(kCountPollMicroseconds);
    const double done = now_seconds();
    printf("{\"submits\":%.1f,\"done\":%.1f}\n", jobs / (submitted - begin), jobs / (done - begin));
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "cycle") == 0) {
        read_cases(argv[4]);
        return run_cycle(atoi(argv[2]), atoi(argv[3]));
    }
    if (argc == 5 && strcmp(argv[1], "burst") == 0) {
        read_cases(argv[4]);
        return run_burst(atoi(argv[2]), atoi(argv[3]));
    }
    fputs("usage: drive cycle ROUNDS WARMUP CASES | drive burst SUBMITTERS JOBS CASES\n", stderr);
    return 2;
}
