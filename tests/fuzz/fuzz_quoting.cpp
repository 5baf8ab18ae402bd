// Any argument list through the line building, the cut at the line's capacity and the split a
// Windows program makes gives back the arguments themselves (each held to the length rule);
// when the line is cut, every argument that fitted whole, then at most one cut short.
#include "fake_platform.h"
#include "tool_run.h"
#include "win_args.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the line; a small one makes cuts frequent.
    const std::size_t capacities[] = {kJumpKillLineCapacity, kSubmitLineCapacity, 64, 17};
    const std::size_t capacity = capacities[data[0] % 4];
    const std::vector<std::string> args = split_at_nul(data + 1, size - 1);

    std::vector<char> line(capacity);
    std::strcpy(line.data(), "t");
    std::vector<std::size_t> ends; // line length after each append
    for (const auto& a : args) {
        nv_append(line.data(), capacity, a.c_str());
        ends.push_back(std::strlen(line.data()));
    }
    const std::size_t length = std::strlen(line.data());
    if (length > capacity - 1)
        std::abort();

    const auto split = split_command_line(line.data());
    if (split.empty() || split[0] != "t")
        std::abort();
    std::size_t whole = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::size_t quoted = quote_argument(args[i]).size();
        const std::size_t start = i == 0 ? 1 : ends[i - 1];
        if (start + 1 + quoted > capacity - 1)
            break; // this one was cut, and all after it dropped
        ++whole;
        const std::string kept = [&] {
            std::size_t n = 0, weight = 0;
            while (n < args[i].size() && weight < kArgKeptLimit)
                weight += args[i][n++] == '"' ? 2 : 1;
            return args[i].substr(0, n);
        }();
        if (split.size() <= i + 1 || split[i + 1] != kept)
            std::abort();
    }
    if (split.size() > whole + 2)
        std::abort();
    return 0;
}
