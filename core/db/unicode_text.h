// Unicode-aware trimming, splitting and lower-casing for the store's text
// rules (subjects, addresses). Mail headers use any script, so ASCII-only
// helpers would leave non-breaking spaces and non-Latin capitals behind.
// Invalid UTF-8 bytes are kept as they are and never count as white space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestiva::db {

// True for every code point Unicode counts as white space.
bool IsUnicodeSpace(char32_t c);
std::string_view TrimUnicodeSpace(std::string_view s);
// Every letter mapped to its simple lower case.
std::string ToLowerUnicode(std::string_view s);
// The non-empty runs between white space.
std::vector<std::string_view> UnicodeFields(std::string_view s);

}  // namespace kestiva::db
