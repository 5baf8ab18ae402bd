#include "wtf8.h"

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool is_high_surrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

void append_code_point(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void append_utf16(std::u16string& out, char32_t c) {
    if (c >= 0x10000) {
        out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
        out += static_cast<char16_t>(c);
    }
}

// One decoded character: its code point (U+FFFD for an ill-formed part) and its byte count.
// `cut` tells a well-formed start that the end of the text cut short.
struct Decoded {
    char32_t c;
    std::size_t length;
    bool cut;
};

// Decodes at text[p] by the table of well-formed byte sequences in the Unicode standard: the
// second byte's range depends on the first, which rules out overlong forms, code points past
// U+10FFFF and (unless `surrogates`, for WTF-8) encoded surrogates. An ill-formed part ends at
// the first byte that no well-formed sequence could have there.
Decoded decode_at(std::string_view text, std::size_t p, bool surrogates) {
    const auto lead = static_cast<unsigned char>(text[p]);
    if (lead < 0x80)
        return {lead, 1, false};
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, low = lead == 0xE0 ? 0xA0 : 0x80,
        high = lead == 0xED && !surrogates ? 0x9F : 0xBF;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
    else
        return {kReplacement, 1, false};
    char32_t c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (p + i >= text.size())
            return {kReplacement, i, true};
        const auto next = static_cast<unsigned char>(text[p + i]);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
            return {kReplacement, i, false};
        c = (c << 6) | (next & 0x3F);
    }
    return {c, length, false};
}

} // namespace

std::string wtf8_from_utf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (is_high_surrogate(c) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        append_code_point(out, c); // an unpaired surrogate as its own three bytes
    }
    return out;
}

char32_t next_wtf8_character(std::string_view text, std::size_t& p) {
    const Decoded decoded = decode_at(text, p, true);
    p += decoded.length;
    return decoded.c;
}

std::u16string utf16_from_wtf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t p = 0; p < text.size();)
        append_utf16(out, next_wtf8_character(text, p));
    return out;
}

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t p = 0; p < text.size();)
        units += next_wtf8_character(text, p) >= 0x10000 ? 2 : 1;
    return units;
}

std::u16string utf16_for_display(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t p = 0; p < text.size();) {
        const Decoded decoded = decode_at(text, p, false);
        append_utf16(out, decoded.c);
        p += decoded.length;
    }
    return out;
}

void append_utf8_for_display(std::string& out, std::string_view text) {
    // Plain ASCII, by far the most text, is taken whole.
    std::size_t p = 0;
    while (p < text.size() && static_cast<unsigned char>(text[p]) < 0x80)
        ++p;
    out.append(text.substr(0, p));
    while (p < text.size()) {
        const Decoded decoded = decode_at(text, p, false);
        if (decoded.c == kReplacement)
            append_code_point(out, kReplacement);
        else
            out.append(text.substr(p, decoded.length)); // as it stands: it is well-formed
        p += decoded.length;
    }
}

std::string utf8_for_display(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_utf8_for_display(out, text);
    return out;
}

std::size_t unfinished_utf8_tail(std::string_view text) {
    // A character is at most four bytes long, so its start is among the last three.
    const std::size_t from = text.size() > 3 ? text.size() - 3 : 0;
    for (std::size_t p = from; p < text.size(); ++p) {
        const Decoded decoded = decode_at(text, p, false);
        if (decoded.cut)
            return text.size() - p;
    }
    return 0;
}

#ifdef _WIN32
std::wstring wide_from_wtf8(std::string_view text) {
    const std::u16string wide = utf16_from_wtf8(text);
    return std::wstring(wide.begin(), wide.end());
}
#endif
