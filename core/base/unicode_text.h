// Unicode-aware splitting and lower-casing for text rules (subjects,
// addresses). Mail headers use any script, so ASCII-only helpers would
// leave non-breaking spaces and non-Latin capitals behind.
// Invalid UTF-8 bytes are kept as they are and never count as white space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/text.h"

namespace kestiva {

// Every letter mapped to its simple lower case.
std::string ToLowerUnicode(std::string_view s);
// The non-empty runs between white space.
std::vector<std::string_view> UnicodeFields(std::string_view s);

}  // namespace kestiva
