/*
 * Converts between UTF-16 and WTF-8, where every code point, lone surrogates included, takes the
 * ordinary UTF-8 byte layout. wtf8_from_utf16 joins each well-formed surrogate pair into one code
 * point before encoding. utf16_from_wtf8 and utf16_length walk the bytes with next_code_point and
 * split code points of 0x10000 and above back into pairs. A lone surrogate written as its own
 * three bytes therefore decodes to the same single unit.
 */
#include "wtf8.h"

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool is_high_surrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Chooses the byte count by range, the lead byte carrying the top bits; e.g. U+20AC is below
// 0x10000, so it becomes 0xE0|2, 0x80|0x02, 0x80|0x2C, that is E2 82 AC.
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

// Decodes one code point at text[p], surrogate code points included; advances p. A byte that
// starts no well-formed sequence gives U+FFFD and is passed over alone.
char32_t next_code_point(std::string_view text, std::size_t& p) {
    const auto lead = static_cast<unsigned char>(text[p]);
    std::size_t length = 0;
    char32_t c = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        ++p;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, c = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, c = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, c = lead & 0x07, least = 0x10000;
    } else {
        ++p;
        return kReplacement;
    }
    // A sequence cut off by the end of the text gives one U+FFFD, and each following byte is
    // decoded on its own.
    if (p + length > text.size()) {
        ++p;
        return kReplacement;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[p + i]);
        if ((next & 0xC0) != 0x80) {
            ++p;
            return kReplacement;
        }
        c = (c << 6) | (next & 0x3F);
    }
    // `least` rejects overlong forms such as E0 80 80; values in D800..DFFF are deliberately let
    // through, as WTF-8 carries them.
    if (c < least || c > 0x10FFFF) {
        ++p;
        return kReplacement;
    }
    p += length;
    return c;
}

} // namespace

std::string wtf8_from_utf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (is_high_surrogate(c) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            // E.g. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        append_code_point(out, c); // an unpaired surrogate as its own three bytes
    }
    return out;
}

std::u16string utf16_from_wtf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t p = 0; p < text.size();) {
        const char32_t c = next_code_point(text, p);
        // Reverses the pairing: 0x1F600 - 0x10000 = 0xF600, whose top ten bits 0x3D give D83D and
        // low ten bits 0x200 give DE00.
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// Walks the bytes exactly as utf16_from_wtf8 does, counting units instead of building them.
std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t p = 0; p < text.size();)
        units += next_code_point(text, p) >= 0x10000 ? 2 : 1;
    return units;
}

#ifdef _WIN32
// Copies unit by unit, relying on wchar_t being 16 bits on Windows.
std::wstring wide_from_wtf8(std::string_view text) {
    const std::u16string wide = utf16_from_wtf8(text);
    return std::wstring(wide.begin(), wide.end());
}
#endif
