// The answer lines every tool writes, the same on every platform.
#include "os/os.h"

#include "json_text.h"

namespace os {

void print_line(std::string line) {
    line += '\n';
    write_stdout(line.data(), line.size());
}

void print_error(std::string_view error) {
    print_line(error_json(error));
}

} // namespace os
