#include "json_text.h"

std::vector<std::string> split_text(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Ends once start passes the last byte, so "a,b," gives two pieces and "a,,b" keeps an empty
    // middle one.
    while (start < text.size()) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            break;
        }
        pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

namespace {

// True when text[i] starts the WTF-8 form of a surrogate, U+D800 to U+DFFF: ED, A0-BF, 80-BF.
bool is_wtf8_surrogate(std::string_view text, std::size_t i) {
    return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xED &&
           (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0 &&
           (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80;
}

} // namespace

void append_json_text(std::string& out, std::string_view text, bool surrogates_escaped) {
    static const char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto c = static_cast<unsigned char>(ch);
        if (surrogates_escaped && is_wtf8_surrogate(text, i)) {
            // \udXXX: the low twelve bits are the two continuation bytes' payloads.
            const unsigned low = ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                                 (static_cast<unsigned char>(text[i + 2]) & 0x3F);
            out += "\\ud";
            out += hex[(low >> 8) & 0xF];
            out += hex[(low >> 4) & 0xF];
            out += hex[low & 0xF];
            // Steps past both continuation bytes, which the escape already stands for.
            i += 2;
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    append_json_text(out, text);
    return out + "\"";
}

std::string error_json(std::string_view error) {
    // The raw string keeps its quotes literal; only the error text goes through escaping.
    std::string line = R"({"ok":false,"error":")";
    append_json_text(line, error);
    line += "\"}";
    return line;
}
