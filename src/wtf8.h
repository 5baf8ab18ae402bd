// Lossless conversion between the UTF-16 of Windows and the 8-bit text the client works in.
// Windows strings (names, arguments, environment values) may hold unpaired surrogates, which
// UTF-8 cannot carry; WTF-8 writes each as the three bytes its code point would take, so every
// UTF-16 string comes back unchanged, and valid UTF-16 gives plain UTF-8.
#pragma once

#include <string>
#include <string_view>

std::string wtf8_from_utf16(std::u16string_view text);

// The inverse of wtf8_from_utf16. Bytes that are no WTF-8 (which no Windows string gives) each
// become U+FFFD.
std::u16string utf16_from_wtf8(std::string_view text);

// The number of UTF-16 units utf16_from_wtf8 gives for `text`.
std::size_t utf16_length(std::string_view text);

#ifdef _WIN32
// utf16_from_wtf8 as the wchar_t text that the Windows API takes.
std::wstring wide_from_wtf8(std::string_view text);
#endif
