/*
 * Records the span of main's argv strings, then overwrites that span in place. set_command_line
 * does nothing until remember_command_line has run with at least one argument.
 */
#include "jobs/title.h"

#include <cstring>

namespace {

char* line_start = nullptr;
std::size_t line_size = 0; // the argv strings lie one after another, NUL-ended

} // namespace

void remember_command_line(int argc, char** argv) {
    if (argc < 1)
        return;
    line_start = argv[0];
    const char* end = argv[argc - 1] + std::strlen(argv[argc - 1]) + 1;
    line_size = static_cast<std::size_t>(end - line_start);
}

void set_command_line(const std::string& text) {
    if (!line_start)
        return;
    std::memset(line_start, 0, line_size);
    // At most line_size - 1 bytes are copied, so the blanked last byte stays a NUL end.
    std::memcpy(line_start, text.data(), std::min(text.size(), line_size - 1));
}
