// The --args text of any bytes, split into the agent's arguments by the POSIX rule. Whatever the
// splitter accepts, its words quoted again and split give the same words; a refusal says why.
#include "jobs/args.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A word as a POSIX shell reads it back: in single quotes, each quote of its own written '\''.
std::string shell_quoted(const std::string& word) {
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> words;
    std::string error;
    if (!split_args(text, kPosixWords, &words, &error)) {
        if (error.empty())
            std::abort();
        return 0;
    }
    std::string again;
    for (const std::string& word : words) {
        again += again.empty() ? "" : " ";
        again += shell_quoted(word);
    }
    std::vector<std::string> split_again;
    if (!split_args(again, kPosixWords, &split_again, &error) || split_again != words)
        std::abort();
    return 0;
}
