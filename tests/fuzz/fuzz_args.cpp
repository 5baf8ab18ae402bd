// The --args text of any bytes, split into the agent's arguments. Whatever the splitter accepts,
// its words quoted again by the same rule and split give the same words; a refusal says why.
#include "args.h"
#include "win_args.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

enum class Rule { kWindows, kPosix, kRefused };

// The Windows convention, as the agent's arguments are split today: the text is the tail of a
// command line behind the agent's name.
[[maybe_unused]] Rule split_windows(const std::string& text, std::vector<std::string>* words,
                                    std::string*) {
    *words = split_command_line("agent " + text);
    words->erase(words->begin());
    return Rule::kWindows;
}

// The splitter under test, and the rule it split by.
Rule split_under_test(const std::string& text, std::vector<std::string>* words,
                      std::string* error) {
    return split_args(text, kPosixWords, words, error) ? Rule::kPosix : Rule::kRefused;
}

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
    const Rule rule = split_under_test(text, &words, &error);
    if (rule == Rule::kRefused) {
        if (error.empty())
            std::abort();
        return 0;
    }
    std::string again;
    for (const std::string& word : words) {
        // The Windows quoting cuts an argument past its length rule: such a word is not quoted.
        if (rule == Rule::kWindows && kept_length(word) < word.size())
            return 0;
        again += again.empty() ? "" : " ";
        again += rule == Rule::kWindows ? quote_argument(word) : shell_quoted(word);
    }
    std::vector<std::string> split_again;
    if (split_under_test(again, &split_again, &error) != rule || split_again != words)
        std::abort();
    return 0;
}
