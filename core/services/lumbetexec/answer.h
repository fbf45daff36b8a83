// The answer forms the executor's kinds share.
#pragma once

#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/text.h"

namespace kestiva::services::lumbetexec {

inline constexpr std::string_view kUnsupported = "Kestiva does not support that from your phone yet.";

// {"ok": false, "error": text}
inline std::string Refuse(std::string_view text) {
  OrderedJson j;
  j["ok"] = false;
  j["error"] = std::string(text);
  return DumpJSON(j);
}

// Nothing refused for good: {"ok": false, "error": text} marked "away"
// (nothing answered the hub on the way) or else "later" (a passing fault:
// asked again, it may well be answered), so that the phone waits and asks
// again instead of taking the words for a verdict.
inline std::string RefuseForNow(std::string_view text, bool away = false) {
  OrderedJson j;
  j["ok"] = false;
  j["error"] = std::string(text);
  j[away ? "away" : "later"] = true;
  return DumpJSON(j);
}

inline std::string Trim(const std::string& s) { return std::string(TrimSpace(s)); }

}  // namespace kestiva::services::lumbetexec
