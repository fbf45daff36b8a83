// Unicode white space as mail text needs it: the White_Space characters
// (tabs, line ends, no-break spaces, the typographic spaces), not just ASCII.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestiva::html {

bool IsUnicodeSpace(char32_t r);

// Decodes the UTF-8 character at s[i]; `*len` gets its byte length (1 for an
// invalid byte, which decodes as U+FFFD).
char32_t DecodeRune(std::string_view s, size_t i, size_t* len);

// `s` without Unicode white space at either end.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace kestiva::html
