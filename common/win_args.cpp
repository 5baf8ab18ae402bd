/*
 * Applies the Windows argument convention. kept_length weighs an argument in bytes or UTF-16 units
 * and cuts it at the limit, quote_argument quotes the kept part with backslashes doubled before
 * quotes, and split_command_line parses a whole line into arguments as the Windows C runtime does.
 */
#include "win_args.h"

#include "wtf8.h"

std::size_t length_in_units(std::string_view text, LengthUnit unit) {
    return unit == LengthUnit::kByte ? text.size() : utf16_length(text);
}

const char* unit_name(LengthUnit unit) {
    return unit == LengthUnit::kByte ? "bytes" : "UTF-16 units";
}

std::size_t kept_length(std::string_view arg, LengthUnit unit) {
    // A double quote counts two, and is never split from its backslash; nor is a character cut.
    std::size_t kept = 0;
    std::size_t weight = 0;
    // Weight may overshoot by one: with 8187 counted, a double quote brings it to 8189 and is
    // still kept, while 8189 plain bytes keep only 8188.
    while (kept < arg.size() && weight < kArgKeptLimit) {
        if (arg[kept] == '"') {
            weight += 2;
            ++kept;
        } else if (unit == LengthUnit::kByte) {
            weight += 1;
            ++kept;
        } else {
            weight += next_wtf8_character(arg, kept) >= 0x10000 ? 2 : 1;
        }
    }
    return kept;
}

std::string quote_argument(std::string_view arg) {
    const std::size_t kept = kept_length(arg); // the length rule first

    std::string out;
    out.reserve(kept + 2);
    out += '"';
    std::size_t backslashes = 0;
    // Backslashes are held back until the next character shows whether they stand before a quote:
    // one backslash before a quote is written as three and then the quote.
    for (std::size_t i = 0; i < kept; ++i) {
        const char c = arg[i];
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // A trailing run stands before the closing quote, so it is doubled too.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

static bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> args;
    std::size_t p = 0;
    const std::size_t n = line.size();

    // Program name: no backslash processing.
    std::string name;
    // The name ends at its closing quote, and a missing closing quote takes the rest of the line.
    if (p < n && line[p] == '"') {
        ++p;
        while (p < n && line[p] != '"')
            name += line[p++];
        if (p < n)
            ++p;
    } else {
        while (p < n && !is_blank(line[p]))
            name += line[p++];
    }
    args.push_back(std::move(name));

    bool in_quotes = false;
    for (;;) {
        while (p < n && is_blank(line[p]))
            ++p;
        if (p >= n)
            break;
        std::string arg;
        for (;;) {
            std::size_t backslashes = 0;
            while (p < n && line[p] == '\\') {
                ++p;
                ++backslashes;
            }
            bool copy = true;
            if (p < n && line[p] == '"') {
                if (backslashes % 2 == 0) {
                    if (in_quotes && p + 1 < n && line[p + 1] == '"') {
                        ++p; // "" inside quotes: one literal quote, quoting goes on
                    } else {
                        copy = false;
                        in_quotes = !in_quotes;
                    }
                }
                // Only before a quote do backslashes halve: three and then a quote give one
                // backslash and a literal quote, while a run before any other character stays
                // whole.
                backslashes /= 2;
            }
            arg.append(backslashes, '\\');
            // A blank inside quotes does not end the argument: a"b c"d gives the single argument
            // ab cd.
            if (p >= n || (!in_quotes && is_blank(line[p])))
                break;
            if (copy)
                arg += line[p];
            ++p;
        }
        args.push_back(std::move(arg));
    }
    return args;
}
