/*
 * Scans the words after argv[1] for options and flags, reads a decimal int32 clamped to its range,
 * and writes result lines to standard output. An error line is error_json's text, ended with a
 * newline by print_line.
 */
#include "text.h"

#include "platform.h"

#include <cstring>

const char* find_option(int argc, const char* const* argv, const char* name) {
    // Stops one short of the end so that argv[i + 1] always exists.
    for (int i = 2; i < argc - 1; ++i) {
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    }
    return nullptr;
}

bool find_flag(int argc, const char* const* argv, const char* name) {
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0)
            return true;
    }
    return false;
}

static bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int32_t read_int32(const char* text) {
    const char* p = text;
    while (is_c_space(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // Accumulate towards the sign so that INT32_MIN itself reads exactly; stop growing once
    // past the range, since every further digit only clamps harder.
    int64_t value = 0;
    const int64_t limit = negative ? -int64_t{INT32_MIN} : int64_t{INT32_MAX};
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (value <= limit)
            value = value * 10 + (*p - '0');
    }
    if (value > limit)
        value = limit;
    // For "-2147483649" the digits reach 2147483649, past the limit 2147483648, so the value
    // clamps to that and negates to INT32_MIN; "99999999999" clamps to INT32_MAX.
    return static_cast<int32_t>(negative ? -value : value);
}

void print_line(std::string line) {
    line += '\n';
    write_stdout(line.data(), line.size());
}

void print_error(std::string_view error) {
    print_line(error_json(error));
}

void print_not_supported(std::string_view what) {
    std::string error(what);
    error += " is not supported in native runner mode (set PIPELINE_BACKEND=http to use the HTTP "
             "API)";
    print_error(error);
}
