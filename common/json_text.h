// JSON text and lines of text, as the client and the runner both write and read them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The pieces of `text` between `separator`s, as reading it with getline gives them: a separator
// at the very end closes the last piece, and an empty text has none.
std::vector<std::string> split_text(std::string_view text, char separator);

// Whether an unpaired UTF-16 surrogate is written as its JSON escape. On Windows the text came
// from UTF-16, and WTF-8 carries such a surrogate in three bytes that no strict UTF-8 reader
// takes; elsewhere the bytes are the caller's own, and pass unchanged so that a script gets them
// back exactly.
#ifdef _WIN32
constexpr bool kSurrogatesEscaped = true;
#else
constexpr bool kSurrogatesEscaped = false;
#endif

// Appends `text` to `out` with double quotes, backslashes and control characters below 0x20
// escaped, and with `surrogates_escaped` each unpaired surrogate as \udXXX, so that it can stand
// between the quotes of a JSON string. Other bytes pass unchanged.
void append_json_text(std::string& out, std::string_view text,
                      bool surrogates_escaped = kSurrogatesEscaped);

// `text` as a JSON string: between double quotes, escaped as append_json_text escapes it.
std::string json_string(std::string_view text);

// {"ok":false,"error":"<error>"}: the answer line of a failure, its text escaped.
std::string error_json(std::string_view error);
