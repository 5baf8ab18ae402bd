// The crontab rewrite, fed any listing, home and program path. For a listing the register tool
// accepts: registering then unregistering gives the listing back byte for byte (with a newline
// after a last line that had none, which the crontab program needs anyway), registering twice
// changes nothing more, the registered listing holds the home's line once, and another home's
// line is never taken for this one's.
#include "schedules/crontab.h"

#include <cstdint>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>

namespace {

bool ends_with(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() &&
           text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// How many lines of `text` end with `marker`, a last line without its newline included.
int lines_ending_with(const std::string& text, const std::string& marker) {
    int count = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        count += ends_with(text.substr(start, end - start), marker);
        start = end + 1;
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string home = in.ConsumeRandomLengthString();
    const std::string other_home = in.ConsumeRandomLengthString();
    const std::string program = in.ConsumeRandomLengthString();
    const bool carry_home = in.ConsumeBool();
    // Lines already there: another home's, and an older one of this home.
    const int put_other = in.ConsumeIntegralInRange(0, 2);
    const bool put_own = in.ConsumeBool();
    std::string listing = in.ConsumeRemainingBytesAsString();

    std::string line, other_line, error;
    const bool made = tick_line(program, home, carry_home, &line, &error);
    if (made != (home.find_first_of("\r\n") == std::string::npos &&
                 program.find_first_of("\r\n") == std::string::npos))
        std::abort();
    if (!made) {
        if (error.empty())
            std::abort();
        return 0;
    }
    const std::string marker = tick_marker(home);
    if (line.find('\n') != std::string::npos || !ends_with(line, marker))
        std::abort();
    if (tick_line(program, other_home, !carry_home, &other_line, &error)) {
        if (ends_with(other_line, marker) != (other_home == home))
            std::abort();
        if (put_other)
            listing.insert(put_other == 1 ? 0 : listing.size(), other_line + "\n");
    }
    if (put_own)
        listing = "* * * * * older " + marker + "\n" + listing;

    const std::string registered = with_line(listing, line, marker);
    // The register tool refuses a listing it may not read truly, unless it changes nothing.
    if (registered != listing && listing_is_ambiguous(listing))
        return 0;
    if (!has_line(registered, line) || lines_ending_with(registered, marker) != 1 ||
        with_line(registered, line, marker) != registered)
        std::abort();
    // What the crontab program would list after installing the listing as it is.
    const bool unfinished = !listing.empty() && listing.back() != '\n';
    const std::string finished = unfinished ? listing + "\n" : listing;
    const std::string unregistered = without_line(registered, marker);
    if (unregistered != without_line(finished, marker) ||
        lines_ending_with(unregistered, marker) != 0)
        std::abort();
    if (lines_ending_with(listing, marker) == 0 && unregistered != finished)
        std::abort();
    return 0;
}
