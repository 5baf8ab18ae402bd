// Any argument list through the line building and the split a Windows program makes: each
// argument is either added whole, and the tool receives exactly it, or refused, leaving the line
// as it was. A refusal says why truly: the length rule would cut it, or the line would pass its
// capacity - 1 units.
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
    // The first byte picks the line; a small one makes refusals frequent.
    const std::size_t capacities[] = {kJumpKillLineCapacity, kSubmitLineCapacity, 64, 17};
    const std::size_t capacity = capacities[data[0] % 4];
    const std::vector<std::string> args = split_at_nul(data + 1, size - 1);

    std::string line = "t";
    std::vector<std::string> added;
    for (const auto& a : args) {
        const std::string before = line;
        const Appended result = nv_append(line, capacity, a.c_str());
        const bool too_long = kept_length(a) < a.size();
        const bool too_wide = length_in_units(before + ' ' + quote_argument(a)) > capacity - 1;
        if (result == Appended::kWhole) {
            if (too_long || too_wide)
                std::abort();
            added.push_back(a);
        } else if (line != before || (result == Appended::kArgumentTooLong) != too_long ||
                   (result == Appended::kLineFull && (too_long || !too_wide))) {
            std::abort();
        }
    }
    if (length_in_units(line) > capacity - 1)
        std::abort();
    const auto split = split_command_line(line);
    if (split.empty() || split[0] != "t" ||
        std::vector<std::string>(split.begin() + 1, split.end()) != added)
        std::abort();
    return 0;
}
