// Character-set conversion to UTF-8 over ICU converters.
//
// Mail names its character sets every which way ("latin1", "ISO_8859-1:1987",
// "cp1252", "x-sjis"), so lookup goes first through the IANA registry of
// names and aliases and, where a caller allows it, then through the labels
// of the WHATWG Encoding Standard that browsers accept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestiva::mailheader {

enum class CharsetLookup {
  kIANA,           // IANA names and aliases only
  kIANAThenWHATWG  // IANA first, then WHATWG encoding labels
};

// True for the names that need no conversion: empty, "utf-8", "utf8",
// "us-ascii" and "ascii" (after trimming, in any case).
bool IsUTF8Compatible(std::string_view charset);

// Converts `bytes` from `charset` to UTF-8. nullopt when the name is unknown
// or ICU has no converter for it; a UTF-8-compatible name returns the bytes
// unchanged. Malformed input sequences become U+FFFD, as a browser does.
// Safe from any thread.
std::optional<std::string> ConvertToUTF8(std::string_view charset, std::string_view bytes,
                                         CharsetLookup lookup = CharsetLookup::kIANA);

}  // namespace kestiva::mailheader
