// The extractor's own steps, shared by its .cc files and tests; not part of
// the package's interface.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/receipts/receipts.h"

namespace kestiva::receipts::internal {

// Limits of one message.
inline constexpr size_t kMaxHTML = 524288;
inline constexpr size_t kMaxText = 98304;

// ---- The HTML scan (scan.cc).

struct Link {
  std::string href;  // as written
  std::string text;  // visible text inside the element, trimmed
};

struct HTMLScan {
  std::string text;                     // visible text; rows, cells and blocks as line feeds and tabs
  std::vector<nlohmann::json> jsonld;   // one parsed value per block
  std::vector<nlohmann::json> microdata;  // one object per top-level item
  std::vector<Link> links;
};

HTMLScan scanHTML(std::string_view html);

// Runs of white space (the ASCII ones and U+00A0, U+2007, U+200B, U+202F)
// become one space; a text of white space only becomes " ".
std::string collapseSpace(std::string_view s);

// "https://schema.org/Order" and "Order" both give "Order".
std::string schemaType(std::string_view s);

// A JSON text parsed with nesting of at most 64 levels; nullopt for one
// that does not parse or nests deeper.
std::optional<nlohmann::json> parseJSONBounded(std::string_view text);

// The first schema.org invoice, order or parcel delivery among the values.
std::optional<Result> fromStructured(const std::vector<nlohmann::json>& values, const std::string& source);

// ---- The text rules (extract.cc).

struct MoneyHit {
  int64_t minor = 0;  // negative when a minus sign stands with the number
  std::string currency;
  size_t pos = 0, end = 0;  // byte offsets of the whole match
};

std::vector<MoneyHit> findMoney(std::string_view text);
std::optional<int64_t> parseAmount(std::string_view number, std::string_view currency);
std::string cleanNumber(std::string_view s);
std::string cleanHTTPS(std::string_view href);
std::string normalizeISODate(std::string_view s);
bool isCurrencyCode(std::string_view s);
bool zeroDecimal(std::string_view code);
std::optional<std::string> parseDate(std::string_view s, TimePoint ref);

}  // namespace kestiva::receipts::internal
