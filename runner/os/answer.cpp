// The answer lines every tool writes, the same on every platform.
#include "os/os.h"

#include "json_text.h"

namespace os {

void print_line(std::string line) {
    line += '\n';
    write_stdout(line.data(), line.size());
}

void print_error(std::string_view error) {
    std::string line = R"({"ok":false,"error":")";
    append_json_text(line, error);
    line += "\"}";
    print_line(line);
}

} // namespace os
