/*
 * Stands in for the platform calls with one global FakeWorld: a fuzz target fills its environment,
 * present job states and log beforehand, then reads back what went to standard output and which
 * tool lines ran. Paths exist only as a bit mask of state folders, the clock jumps on each
 * reading, and store watches never deliver. watch_wait ends a followed job by switching the states
 * to done after a few waits. The file also gives split_at_nul for cutting fuzz input into strings
 * and is_json, a small validator for output.
 */
#include "fake_platform.h"

#include "platform.h"

#include <algorithm>
#include <cstring>

// Nothing in this file resets it; every field keeps its value across calls until a target changes
// it.
FakeWorld world;

void platform_init() {}

const char* env_lookup(const char* name) {
    auto it = world.env.find(name);
    return it == world.env.end() ? nullptr : it->second.c_str();
}

char path_separator(const char*) {
    return '/';
}

bool path_exists(const char* path) {
    // The position in this table is the bit index: bit 0 is starting through bit 4 killed, so
    // present_states 4 makes only paths containing "/done/" exist.
    static const char* const names[] = {"/starting/", "/running/", "/done/", "/failed/",
                                        "/killed/"};
    for (unsigned i = 0; i < 5; ++i) {
        if (std::strstr(path, names[i]) && (world.present_states >> i & 1))
            return true;
    }
    return false;
}

bool path_is_directory(const char*) {
    return false;
}

// Time flies here, so that even the longest timeout ends after a few thousand polls.
int64_t clock_seconds() {
    // Each reading adds 65536 seconds and returns the new value: the first call gives 65536, the
    // second 131072.
    return world.clock += 65536;
}

void sleep_milliseconds(int) {}

int64_t monotonic_milliseconds() {
    // Reads the same counter without advancing it, so only clock_seconds and watch_wait move it.
    return world.clock * 1000;
}

void write_stdout(const void* data, std::size_t size) {
    world.out.append(static_cast<const char*>(data), size);
}

namespace os {
void write_stdout(const void* data, std::size_t size) {
    world.out.append(static_cast<const char*>(data), size);
}
} // namespace os

std::string finish_stdout() {
    return {};
}

// Any path opens with handle 1, and log_opened remembers whether a log was offered.
LogOpen log_open(const char*, LogFile* file) {
    file->handle = 1;
    world.log_opened = world.has_log;
    return world.has_log ? LogOpen::kOpened : LogOpen::kMissing;
}

int64_t log_size(const LogFile&) {
    return static_cast<int64_t>(world.log.size());
}

// An offset equal to the size reads 0 bytes; e.g. a log "abcdef" read at offset 4 with size 10
// copies 2 bytes.
int64_t log_read_at(const LogFile&, int64_t offset, void* buffer, std::size_t size) {
    if (offset < 0 || offset > static_cast<int64_t>(world.log.size()))
        return -1;
    const std::size_t n = std::min(size, world.log.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, world.log.data() + offset, n);
    return static_cast<int64_t>(n);
}

int64_t log_send_to_stdout(const LogFile&, int64_t, int64_t) {
    return -1;
}

void log_close(const LogFile&) {}

bool log_replaced(const LogFile&, const char*) {
    return false;
}

bool stdout_gone() {
    return false;
}

bool stdout_reader_gone() {
    return false;
}

// No notifications here: every wait simply runs out, as on a store that has none.
struct StoreWatch {};

// Allocated here and freed by watch_stop.
StoreWatch* watch_start(const std::vector<std::string>&, const std::vector<std::string>&) {
    return new StoreWatch;
}

bool watch_retry(StoreWatch*) {
    return false;
}

void watch_file(StoreWatch*, const char*) {}

void watch_output(StoreWatch*) {}

int watch_arrived(const StoreWatch*) {
    return -1;
}

bool watch_complete(const StoreWatch*) {
    return false;
}

// A followed job ends after a few waits, as every job does.
bool watch_wait(StoreWatch*, int) {
    // Waits one to three leave the states alone; the fourth and each later one sets the mask to
    // the done bit only, dropping every other state.
    world.clock += 1;
    if (++world.waits > 3)
        world.present_states = 1U << 2; // done
    return false;
}

void watch_stop(StoreWatch* watch) {
    delete watch;
}

bool tool_line_fits(const char*) {
    return true;
}

int run_tool_line(const char* line) {
    world.lines.push_back(line);
    return 0;
}

// E.g. bytes "a\0\0b" give {"a", "", "b"}, and zero bytes give one empty string.
std::vector<std::string> split_at_nul(const uint8_t* data, std::size_t size) {
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            pieces.emplace_back();
        else
            pieces.back() += static_cast<char>(data[i]);
    }
    return pieces;
}

namespace {

// Validates by recursive descent over a reference to the text: each method advances p past what it
// accepts and returns false at the first byte it cannot.
struct Json {
    const std::string& s;
    std::size_t p = 0;

    void blank() {
        while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r'))
            ++p;
    }
    bool literal(const char* word) {
        const std::size_t n = std::strlen(word);
        if (s.compare(p, n, word) != 0)
            return false;
        p += n;
        return true;
    }
    bool string() {
        if (p >= s.size() || s[p] != '"')
            return false;
        for (++p; p < s.size(); ++p) {
            const auto c = static_cast<unsigned char>(s[p]);
            if (c == '"') {
                ++p;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c == '\\') {
                if (++p >= s.size())
                    return false;
                if (s[p] == 'u') {
                    for (int i = 0; i < 4; ++i) {
                        if (++p >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[p])))
                            return false;
                    }
                } else if (!std::strchr("\"\\/bfnrt", s[p])) {
                    return false;
                }
            }
        }
        return false;
    }
    // Takes an optional minus and a run of digits only, so for "1.5" it stops at '.', which the
    // caller then meets as an unexpected byte.
    bool number() {
        const std::size_t start = p;
        if (p < s.size() && s[p] == '-')
            ++p;
        while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p])))
            ++p;
        return p > start;
    }
    // Skips blanks on both sides so that members sees the comma or closing bracket directly.
    bool value() {
        blank();
        if (p >= s.size())
            return false;
        bool ok;
        switch (s[p]) {
        case '{':
            ok = members('}', true);
            break;
        case '[':
            ok = members(']', false);
            break;
        case '"':
            ok = string();
            break;
        default:
            ok = literal("true") || literal("false") || literal("null") || number();
        }
        blank();
        return ok;
    }
    // Serves objects and arrays alike: the first ++p steps over the opening bracket, an empty
    // container closes at once, and after each value a comma loops while the closing byte ends it;
    // "[1,]" fails because value() then meets ']'.
    bool members(char close, bool keyed) {
        ++p;
        blank();
        if (p < s.size() && s[p] == close) {
            ++p;
            return true;
        }
        for (;;) {
            if (keyed) {
                blank();
                if (!string())
                    return false;
                blank();
                if (p >= s.size() || s[p++] != ':')
                    return false;
            }
            if (!value())
                return false;
            if (p < s.size() && s[p] == ',') {
                ++p;
                continue;
            }
            if (p < s.size() && s[p] == close) {
                ++p;
                return true;
            }
            return false;
        }
    }
};

} // namespace

bool is_json(const std::string& text) {
    Json json{text};
    // The whole text must be used: "1 2" parses 1 and skips the blank, but p stops at '2', short
    // of the size.
    return json.value() && json.p == text.size();
}
