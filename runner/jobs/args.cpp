#include "jobs/args.h"

#include "win_args.h"

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// What a backslash keeps its meaning before, within double quotes.
bool escapable_in_double_quotes(char c) {
    return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n';
}

// The words of `text` as a POSIX shell splits them, with no expansion of any kind: blanks
// separate words outside quotes; '...' keeps every character as it is; "..." too, except that
// a backslash before $ ` " \ or a line break keeps that character alone (a line break goes);
// outside quotes a backslash keeps the character after it (a line break goes). Every other
// character, $ * ~ ; | & # < > among them, stands for itself.
bool split_posix(const std::string& text, std::vector<std::string>* words, std::string* error) {
    words->clear();
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (is_blank(c)) {
            if (in_word)
                words->push_back(word);
            word.clear();
            in_word = false;
        } else if (c == '\'') {
            const std::size_t end = text.find('\'', i + 1);
            if (end == std::string::npos) {
                *error = "the ' at byte " + std::to_string(i + 1) + " is not closed";
                return false;
            }
            word.append(text, i + 1, end - i - 1);
            in_word = true;
            i = end;
        } else if (c == '"') {
            const std::size_t open = i;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size() &&
                    escapable_in_double_quotes(text[i + 1])) {
                    if (text[++i] != '\n')
                        word += text[i];
                } else {
                    word += text[i];
                }
            }
            if (i >= text.size()) {
                *error = "the \" at byte " + std::to_string(open + 1) + " is not closed";
                return false;
            }
            in_word = true;
        } else if (c == '\\') {
            if (i + 1 >= text.size()) {
                *error = "it ends with a lone \\ (write \\\\ for a backslash)";
                return false;
            }
            if (text[++i] != '\n') {
                word += text[i];
                in_word = true;
            }
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word)
        words->push_back(word);
    return true;
}

} // namespace

bool split_args(const std::string& text, const std::string& rule, std::vector<std::string>* args,
                std::string* error) {
    if (rule == kPosixWords) {
        if (split_posix(text, args, error))
            return true;
        *error = "--args does not split into words: " + *error +
                 ". It is split as a POSIX shell splits words, with nothing expanded: '...' "
                 "keeps every character, \"...\" keeps every character but \\ before $ ` \" \\, "
                 "and \\ outside quotes keeps the next character; so --args '-c \"echo hello "
                 "world\"' or --args \"-c 'echo hello world'\"";
        return false;
    }
    if (!rule.empty() && rule != kWindowsCommandLine) {
        *error = "the arguments were split by a rule this program does not know: " + rule;
        return false;
    }
    // The tail of a command line, behind a program name that stands for the agent's.
    *args = split_command_line("agent " + text);
    args->erase(args->begin());
    return true;
}
