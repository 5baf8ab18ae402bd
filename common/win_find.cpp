#include "win_find.h"

#include <cwctype>

namespace {

// What makes cmd.exe act on an argument, or split it, unless it stands in double quotes.
constexpr const char* kCmdSpecial = " \t!\"#$%&'()*+,;<=>?@[]^`{|}~";
// A percent sign that cmd.exe leaves alone: "%" and then a variable reference that expands to
// nothing, so that the sign cannot open a reference with the text after it.
constexpr const char* kLiteralPercent = "%%cd:~,%";

bool needs_quotes(const std::string& arg) {
    if (arg.empty())
        return true;
    for (const char c : arg) {
        if (static_cast<unsigned char>(c) < 0x20 ||
            std::string_view(kCmdSpecial).find(c) != std::string_view::npos)
            return true;
    }
    return false;
}

// `text` between double quotes for cmd.exe: a double quote doubled (cmd.exe's quoting goes off
// and on again), each percent sign kept literal, a backslash run before the closing quote
// doubled for a program the script hands it to.
std::string cmd_quoted(const std::string& text) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : text) {
        backslashes = c == '\\' ? backslashes + 1 : 0;
        if (c == '"')
            out += "\"\"";
        else if (c == '%')
            out += kLiteralPercent;
        else
            out += c;
    }
    out.append(backslashes, '\\');
    return out + '"';
}

} // namespace

std::vector<std::wstring> path_entries(const std::wstring& path) {
    std::vector<std::wstring> entries(1);
    bool quoted = false;
    for (const wchar_t c : path) {
        if (c == L'"')
            quoted = !quoted;
        else if (c == L';' && !quoted)
            entries.emplace_back();
        else
            entries.back() += c;
    }
    return entries;
}

bool is_absolute_path(const std::wstring& dir) {
    const bool drive = dir.size() >= 3 && iswalpha(dir[0]) && dir[1] == L':' &&
                       (dir[2] == L'\\' || dir[2] == L'/');
    const bool unc = dir.size() >= 3 && (dir[0] == L'\\' || dir[0] == L'/') &&
                     (dir[1] == L'\\' || dir[1] == L'/');
    return drive || unc;
}

std::vector<std::wstring> path_candidates(const std::wstring& name, const std::wstring& path,
                                          const std::vector<std::wstring>& endings) {
    std::vector<std::wstring> candidates;
    for (std::wstring dir : path_entries(path)) {
        if (!is_absolute_path(dir))
            continue;
        if (dir.back() != L'\\' && dir.back() != L'/')
            dir += L'\\';
        for (const std::wstring& ending : endings)
            candidates.push_back(dir + name + ending);
    }
    return candidates;
}

bool has_ending(const std::wstring& name, const std::vector<std::wstring>& endings) {
    for (const std::wstring& ending : endings) {
        if (ending.empty() || name.size() < ending.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < ending.size(); ++i) {
            same = same &&
                   std::towlower(name[name.size() - ending.size() + i]) == std::towlower(ending[i]);
        }
        if (same)
            return true;
    }
    return false;
}

bool batch_command_line(const std::string& cmd, const std::string& script,
                        const std::vector<std::string>& arguments, std::string* line,
                        std::string* why) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i].find_first_of("\r\n") != std::string::npos) {
            *why = "argument " + std::to_string(i + 1) +
                   " holds a line break, which cmd.exe cannot pass to a batch file";
            return false;
        }
    }
    // /s: cmd.exe takes off the outer pair of quotes and runs what they held as it stands.
    *line = "\"" + cmd + "\" /d /v:off /s /c \"" + cmd_quoted(script);
    for (const std::string& arg : arguments)
        *line += " " + (needs_quotes(arg) ? cmd_quoted(arg) : arg);
    *line += '"';
    return true;
}
