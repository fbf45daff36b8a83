// Message-IDs and Content-IDs without their angle brackets.
//
// Headers write an id as "<local@domain>"; the store, the providers and the
// message builder keep and compare it bare. Everyone who takes the brackets
// off calls StripAngles, and the few places that strip differently say so
// with the Brackets argument.
#pragma once

#include <string_view>

namespace kestiva::mailheader {

enum class Brackets {
  // Blanks trimmed, then one leading "<" and one trailing ">" removed,
  // each only when present: "  <<a@b>>  " gives "<a@b>", "<a@b" gives
  // "a@b". Blanks inside the brackets stay.
  kOnePair,
  // As kOnePair, then blanks trimmed again: "< a@b >" gives "a@b".
  kOnePairTrimmed,
  // Every "<" and ">" at either end removed and nothing else, blanks
  // included: " <a@b>" gives " <a@b", "<<a@b>>" gives "a@b".
  kAll,
};

// The id inside its brackets; a view into `id`. Blanks are those of
// TrimSpace (space, tab, line ends, vertical tab, form feed).
std::string_view StripAngles(std::string_view id, Brackets how = Brackets::kOnePair);

}  // namespace kestiva::mailheader
