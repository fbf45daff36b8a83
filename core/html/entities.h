// Character references of HTML: the named table and the decoding rules that
// browsers apply to text and attribute values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestiva::html {

// The UTF-8 text of a named reference. `name` is what follows "&", with the
// ";" included when the reference has one ("amp;"); legacy names such as
// "amp" are also found without it.
std::optional<std::string_view> LookupEntity(std::string_view name);

// Decodes every character reference in `s` as the HTML tokenizer does:
// longest named match, numeric references with the replacements for NUL,
// surrogates, out-of-range values and the C1 range. In an attribute value a
// named reference without ";" followed by "=" or a letter or digit stays as
// written. Carriage returns are not touched.
std::string UnescapeString(std::string_view s, bool in_attribute = false);

// Escapes "&", "'", "<", ">" and '"' so that the text is safe both as element
// content and inside a quoted attribute value.
std::string EscapeString(std::string_view s);

}  // namespace kestiva::html
