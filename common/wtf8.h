// Lossless conversion between the UTF-16 of Windows and the 8-bit text the client works in.
// Windows strings (names, arguments, environment values) may hold unpaired surrogates, which
// UTF-8 cannot carry; WTF-8 writes each as the three bytes its code point would take, so every
// UTF-16 string comes back unchanged, and valid UTF-16 gives plain UTF-8.
//
// Bytes that are ill-formed (a byte that starts no character, a character cut short) become
// U+FFFD, one for each maximal ill-formed part, as the Unicode standard recommends: a lone
// Latin-1 byte gives one U+FFFD, and the characters around it are kept.
#pragma once

#include <string>
#include <string_view>

std::string wtf8_from_utf16(std::u16string_view text);

// The inverse of wtf8_from_utf16. Ill-formed bytes (which no Windows string gives) become
// U+FFFD.
std::u16string utf16_from_wtf8(std::string_view text);

// The number of UTF-16 units utf16_from_wtf8 gives for `text`.
std::size_t utf16_length(std::string_view text);

// Decodes the WTF-8 character at text[p] and moves p past it (past the ill-formed part, giving
// U+FFFD, when there is none).
char32_t next_wtf8_character(std::string_view text, std::size_t& p);

// Text to be shown, strict UTF-8 (an encoded surrogate is ill-formed too) as UTF-16.
std::u16string utf16_for_display(std::string_view text);

// `text` as strict UTF-8, each ill-formed part (an encoded surrogate too) as U+FFFD: what a
// strict reader takes, made from bytes that may be anything.
std::string utf8_for_display(std::string_view text);
void append_utf8_for_display(std::string& out, std::string_view text);

// How many bytes at the end of `text` are the well-formed start of a UTF-8 character that the
// end cuts short (0 to 3): bytes to hold back until the rest of the character arrives.
std::size_t unfinished_utf8_tail(std::string_view text);

#ifdef _WIN32
// utf16_from_wtf8 as the wchar_t text that the Windows API takes.
std::wstring wide_from_wtf8(std::string_view text);
#endif
