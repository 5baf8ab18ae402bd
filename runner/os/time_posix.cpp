// POSIX: the clock, and the wall clocks of time zones through TZ and the C library.
#include "os/os.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

// Seconds since the Unix epoch from the system clock, which moves when the system time is set;
// elapsed time is measured with monotonic_milliseconds instead.
int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t now_nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// CLOCK_MONOTONIC does not move when the system time is set, so differences between readings give
// elapsed time; nanoseconds are truncated, e.g. 2 s and 999999999 ns give 2999.
int64_t monotonic_milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

void sleep_milliseconds(int64_t milliseconds) {
    // Splits the delay into seconds and nanoseconds, e.g. 1500 gives 1 s and 500000000 ns;
    // nanosleep writes the time still left into `left`, so a signal interruption resumes for the
    // remainder only, and any other failure ends the loop.
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

ZoneScope::ZoneScope(const std::string& zone) {
    // Records whether TZ was set, and its value, so the destructor can put back exactly that
    // state; an empty zone unsets TZ, the C library's own zone. tzset follows each change because
    // localtime_r need not reread TZ by itself.
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_)
        old_ = old;
    if (zone.empty())
        unsetenv("TZ");
    else
        setenv("TZ", zone.c_str(), 1);
    tzset();
}

ZoneScope::~ZoneScope() {
    // Restores unset or the old value, then reloads it, so nested scopes unwind correctly when
    // destroyed in reverse order.
    if (had_)
        setenv("TZ", old_.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

WallClock wall_clock(int64_t t) {
    const time_t at = static_cast<time_t>(t);
    struct tm local {};
    // tm counts years from 1900 and months from 0, hence the corrections; tm_gmtoff is seconds
    // east of UTC, e.g. 3600 for CET in winter.
    localtime_r(&at, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,  local.tm_hour,  local.tm_min,
            local.tm_sec,         local.tm_wday,    local.tm_isdst, local.tm_gmtoff};
}

int64_t instant_of(const WallClock& c) {
    struct tm t {};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    t.tm_isdst = c.is_dst;
    // mktime takes tm_isdst as a hint: 1 or 0 picks the daylight or standard reading of a repeated
    // hour, negative lets the library decide; it normalises out-of-range fields and returns -1
    // when it cannot represent the time.
    return mktime(&t);
}

WallClock wall_clock_in(const std::string& zone, int64_t t) {
    // The scope's lifetime brackets the single reading, so TZ is back to the caller's value on
    // return.
    ZoneScope scope(zone);
    return wall_clock(t);
}

int64_t instant_in(const std::string& zone, const WallClock& c) {
    ZoneScope scope(zone);
    return instant_of(c);
}

std::string submitter_zone() {
    if (const char* tz = std::getenv("TZ"))
        return *tz ? tz : "UTC0"; // an empty TZ means UTC to the C library
    // /etc/localtime names the zone by the file it links to.
    char target[PATH_MAX];
    // readlink writes no terminator, so the string is built from its returned length; a plain file
    // or a missing link gives n below 1 and an empty result.
    const ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
    if (n > 0) {
        const std::string path(target, static_cast<std::size_t>(n));
        const std::string marker = "zoneinfo/";
        const auto at = path.find(marker);
        // The name after the marker must be non-empty, e.g. "/usr/share/zoneinfo/Europe/Berlin"
        // yields ":Europe/Berlin", the colon marking a database name.
        if (at != std::string::npos && at + marker.size() < path.size()) {
            std::string zone = ":"; // appended to: GCC 12 warns wrongly of ":" + ... at -O3
            return zone.append(path, at + marker.size());
        }
    }
    return {};
}

namespace {

// The default database folder, used unless TZDIR names another; the magic's terminating NUL is not
// compared.
constexpr const char* kZoneFolder = "/usr/share/zoneinfo";
constexpr char kZoneFileMagic[] = "TZif";

// Whether `path` is a file of the zone database: it starts as every such file does.
bool zone_file(const std::string& path) {
    // O_NONBLOCK keeps open from waiting on a FIFO named by the path; fstat then rejects anything
    // but a regular file before the header is read.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    char head[sizeof kZoneFileMagic - 1] = {};
    const bool read_whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                            read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head);
    close(fd);
    return read_whole && std::string_view(head, sizeof head) == std::string_view(kZoneFileMagic);
}

// A reader of the POSIX TZ rule, as the C library takes it: std offset [dst [offset]
// [,start[/time],end[/time]]].
struct RuleReader {
    std::string_view s;
    std::size_t p = 0;

    bool at_end() const {
        return p == s.size();
    }
    bool eat(char c) {
        if (p < s.size() && s[p] == c) {
            ++p;
            return true;
        }
        return false;
    }
    bool number(int low, int high) {
        const std::size_t start = p;
        int value = 0;
        // At most three digits, so the value cannot overflow; fails with no digit or outside [low,
        // high], e.g. offset(167) takes "167" but not "168".
        while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p])) && p - start < 3)
            value = value * 10 + (s[p++] - '0');
        return p > start && value >= low && value <= high;
    }
    // Three letters or more, or <...> with letters, digits, + and -.
    bool name() {
        const std::size_t start = p;
        if (eat('<')) {
            while (p < s.size() &&
                   (std::isalnum(static_cast<unsigned char>(s[p])) || s[p] == '+' || s[p] == '-'))
                ++p;
            // Counts the characters between the brackets, so "<+05>" passes with three and "<+5>"
            // fails.
            return p - start - 1 >= 3 && eat('>');
        }
        while (p < s.size() && std::isalpha(static_cast<unsigned char>(s[p])))
            ++p;
        return p - start >= 3;
    }
    // [+-]hh[:mm[:ss]], hours up to `high`.
    bool offset(int high) {
        if (!eat('+'))
            eat('-');
        if (!number(0, high))
            return false;
        for (int part = 0; part < 2 && eat(':'); ++part) {
            if (!number(0, 59))
                return false;
        }
        return true;
    }
    // Tells the optional daylight offset apart from the ',' that starts the change rules.
    bool has_offset() const {
        return p < s.size() &&
               (std::isdigit(static_cast<unsigned char>(s[p])) || s[p] == '+' || s[p] == '-');
    }
    // Jn, n or Mm.w.d, then an optional /time.
    bool change() {
        // J counts days 1 to 365 without 29 February, a bare number counts from 0, M is month,
        // week (5 the last) and weekday; the time after '/' may reach 167 hours.
        if (eat('J')) {
            if (!number(1, 365))
                return false;
        } else if (eat('M')) {
            if (!number(1, 12) || !eat('.') || !number(1, 5) || !eat('.') || !number(0, 6))
                return false;
        } else if (!number(0, 365)) {
            return false;
        }
        return !eat('/') || offset(167);
    }
    bool rule() {
        // Trace of "CET-1CEST,M3.5.0,M10.5.0/3": name CET, offset -1, name CEST, no offset since
        // ',' follows, then two changes and the end; "UTC0" ends after its first offset.
        if (!name() || !offset(24))
            return false;
        if (at_end())
            return true;
        if (!name())
            return false;
        if (has_offset() && !offset(24))
            return false;
        if (at_end())
            return true;
        return eat(',') && change() && eat(',') && change() && at_end();
    }
};

} // namespace

bool zone_known(const std::string& zone) {
    // Empty means the C library's own zone and is accepted.
    if (zone.empty())
        return true;
    const bool file_only = zone[0] == ':';
    const std::string name = file_only ? zone.substr(1) : zone;
    // A name is tried first as a database file (as given when absolute, else under TZDIR or the
    // default folder), then as a rule; a leading ':' allows the file only, and ":" alone fails.
    if (!name.empty()) {
        const char* folder = std::getenv("TZDIR");
        const std::string path =
            name[0] == '/' ? name
                           : std::string(folder && *folder ? folder : kZoneFolder) + "/" + name;
        if (zone_file(path))
            return true;
    }
    RuleReader reader{name};
    return !file_only && reader.rule();
}

std::string known_zone_forms() {
    return "neither a zone of its zone database (such as Europe/Berlin) nor a POSIX TZ rule (such "
           "as UTC0 or CET-1CEST,M3.5.0,M10.5.0/3)";
}

} // namespace os
