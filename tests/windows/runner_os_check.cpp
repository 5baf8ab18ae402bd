// Checks of the Windows runner's clock, time zones and program runs, run under wine by
// test_windows_runner_os.py: the C runtime's reading of TZ, the wall clock and its inverse, cron's
// due times across daylight-saving changes as on Linux, the test clock VQ_RUNNER_NOW, and
// run_program's pipes and search. Prints one line per failed check; exit status 1 when any failed.
//   runner_os_check            the checks
//   runner_os_check --now      prints os::now_seconds()
//   runner_os_check --echo ... copies standard input to standard output, writes its arguments
//                              to standard error one a line, and exits with 3
#include "os/os.h"
#include "schedules/cron.h"
#include "wtf8.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::printf("FAIL %s\n", what.c_str());
        ++failures;
    }
}

std::string text(const os::WallClock& c) {
    char out[96];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d wd%d dst%d %+ld", c.year, c.month,
                  c.day, c.hour, c.minute, c.second, c.weekday, c.is_dst, c.offset);
    return out;
}

void check_wall_clocks() {
    const struct {
        const char* zone;
        int64_t t;
        const char* expected;
    } cases[] = {
        {"EST5EDT", 1767225600, "2025-12-31 19:00:00 wd3 dst0 -18000"},
        {"EST5EDT", 1783000000, "2026-07-02 09:46:40 wd4 dst1 -14400"},
        {"EST5EDT", 1772953199, "2026-03-08 01:59:59 wd0 dst0 -18000"}, // the change
        {"EST5EDT", 1772953200, "2026-03-08 03:00:00 wd0 dst1 -14400"},
        {"EST5EDT", 1143961199, "2006-04-02 01:59:59 wd0 dst0 -18000"}, // the rule before 2007
        {"EST5EDT", 1143961200, "2006-04-02 03:00:00 wd0 dst1 -14400"},
        {"EST5EDT", 1162101599, "2006-10-29 01:59:59 wd0 dst1 -14400"},
        {"EST5EDT", 1162101600, "2006-10-29 01:00:00 wd0 dst0 -18000"},
        {"UTC0", 1783000000, "2026-07-02 13:46:40 wd4 dst0 +0"},
        {"JST-9", 1767225600, "2026-01-01 09:00:00 wd4 dst0 +32400"},
        {"IST-5:30", 1767225600, "2026-01-01 05:30:00 wd4 dst0 +19800"},
    };
    for (const auto& c : cases) {
        const std::string got = text(os::wall_clock_in(c.zone, c.t));
        check(got == c.expected, std::string("wall clock in ") + c.zone + " at " +
                                     std::to_string(c.t) + ": " + got + ", not " + c.expected);
    }
    // And back, the daylight-saving hint choosing between the two readings of a repeated hour.
    const struct {
        const char* zone;
        os::WallClock clock;
        int64_t expected;
    } instants[] = {
        {"EST5EDT", {2026, 1, 1, 0, 0, 0, 0, 0, 0}, 1767243600},
        {"EST5EDT", {2026, 11, 1, 1, 30, 0, 0, 1, 0}, 1793511000},
        {"EST5EDT", {2026, 11, 1, 1, 30, 0, 0, 0, 0}, 1793514600},
        {"JST-9", {2026, 1, 1, 9, 0, 0, 0, 0, 0}, 1767225600},
    };
    for (const auto& c : instants) {
        const int64_t got = os::instant_in(c.zone, c.clock);
        check(got == c.expected, std::string("instant in ") + c.zone + " of " + text(c.clock) +
                                     ": " + std::to_string(got));
    }
}

// The same due times as the POSIX runner finds for EST5EDT (the C library's zone file there,
// the C runtime's United States rule here).
void check_due_times() {
    const struct {
        const char* schedule;
        int64_t after, next, latest, count;
    } cases[] = {
        {"30 2 * * *", 1772946000, 1772953200, 1773124200, 3}, // skipped: due at the change
        {"*/15 * * * *", 1772952300, 1772953200, 1773211500, 288},
        {"30 1 * * *", 1793500000, 1793511000, 1793687400, 3},    // repeated: due once
        {"*/20 1 * * *", 1793500000, 1793509200, 1793688000, 12}, // by the clock: twice
        {"0 12 * * 1-5", 1767225600, 1767286800, 1767373200, 2},
    };
    for (const auto& c : cases) {
        CronSchedule schedule;
        std::string error;
        check(parse_cron(c.schedule, &schedule, &error), c.schedule);
        const int64_t next = next_due(schedule, "EST5EDT", c.after);
        int64_t count = 0;
        const int64_t latest =
            latest_due(schedule, "EST5EDT", c.after, c.after + 3 * 86400, &count);
        check(next == c.next && latest == c.latest && count == c.count,
              std::string(c.schedule) + ": next " + std::to_string(next) + ", latest " +
                  std::to_string(latest) + ", count " + std::to_string(count));
    }
}

void check_zones() {
    _putenv_s("TZ", "JST-9");
    os::wall_clock_in("EST5EDT", 0);
    const char* tz = std::getenv("TZ");
    check(tz && std::strcmp(tz, "JST-9") == 0, "the process's TZ is put back");
    check(os::submitter_zone() == "JST-9", "submitter zone: " + os::submitter_zone());
    check(os::wall_clock(1767225600).hour == 9, "the process reads its own zone again");
    _putenv_s("TZ", "");
    os::wall_clock_in("EST5EDT", 0);
    check(std::getenv("TZ") == nullptr, "no TZ stays none");
    check(os::submitter_zone().empty(), "no TZ: the system's zone");
    for (const char* zone : {"", "UTC0", "EST5EDT", "JST-9", "IST-5:30", "PST+8PDT", "ABC-3:30:15"})
        check(os::zone_known(zone), std::string("known: ") + zone);
    for (const char* zone : {"America/New_York", ":Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3",
                             "<+03>-3", "UT0", "EST", "EST25", "EST5EDT4", "EST5ED", "1EST"})
        check(!os::zone_known(zone), std::string("unknown: ") + zone);
}

void check_runs() {
    // Big enough that feeding it all before reading would stop on a full pipe.
    std::string input;
    for (int i = 0; input.size() < 1 << 20; ++i)
        input += "line " + std::to_string(i) + "\n";
    std::string output, errors;
    const int status = os::run_program(
        {"runner_os_check", "--echo", "two words", "a \"quote\"", "back\\slash\\", ""}, input,
        &output, &errors);
    check(status == 3, "status of a run: " + std::to_string(status) + " " + errors);
    check(output == input, "output of a run: " + std::to_string(output.size()) + " bytes");
    check(errors == "two words\na \"quote\"\nback\\slash\\\n\n", "arguments of a run: " + errors);
    const int missing = os::run_program({"no-such-program-here"}, "", &output, &errors);
    check(missing == -1 && !errors.empty(), "a missing program: " + std::to_string(missing));
}

int echo(const std::vector<std::string>& args) {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
        std::fwrite(buffer, 1, n, stdout);
    for (std::size_t i = 2; i < args.size(); ++i)
        std::fprintf(stderr, "%s\n", args[i].c_str());
    return 3;
}

} // namespace

int wmain(int argc, wchar_t** wargv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        const std::wstring_view arg(wargv[i]);
        args.push_back(wtf8_from_utf16(std::u16string(arg.begin(), arg.end())));
    }
    if (args.size() >= 2 && args[1] == "--echo")
        return echo(args);
    if (args.size() == 2 && args[1] == "--now") {
        std::printf("%lld\n", static_cast<long long>(os::now_seconds()));
        return 0;
    }
    check_wall_clocks();
    check_due_times();
    check_zones();
    check_runs();
    return failures == 0 ? 0 : 1;
}
