// The sender store's own helpers, shared by its .cc files and tests; not
// part of the area's interface. Nothing outside core/db/senders includes
// this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/text.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db::senderstore {

// Addresses, patterns and targets are compared trimmed and lower-cased;
// SQL's lower() folds ASCII only, so this does too.
inline std::string NormAddr(std::string_view s) { return ToLowerASCII(TrimUnicodeSpace(s)); }

// RFC 3339 UTC text with whole seconds: the form these stores write and
// compare as text.
inline std::string UTCText(TimePoint t) { return FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t)); }
inline std::string NowText(Database& db) { return UTCText(db.clock().Now()); }

// A LIKE operand from outside text: "\" doubled, "%" and "_" escaped, for
// use with ESCAPE '\'.
inline std::string EscapeLikeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Distinct trimmed lower-cased non-empty texts in first-seen order.
inline std::vector<std::string> DistinctNorm(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& s : in) {
    std::string n = NormAddr(s);
    if (!n.empty() && seen.insert(n).second) out.push_back(std::move(n));
  }
  return out;
}

// Distinct non-empty texts exactly as given, in first-seen order: for
// equality lookups that must use a plain column index.
inline std::vector<std::string> DistinctRaw(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& s : in) {
    if (!s.empty() && seen.insert(s).second) out.push_back(s);
  }
  return out;
}

// A JSON string literal (for payload texts built without a JSON library).
inline std::string JSONString(std::string_view s) {
  std::string list = JSONList(std::vector<std::string>{std::string(s)});
  return list.substr(1, list.size() - 2);
}

// Reads column 0 of every row as text.
inline Result<std::vector<std::string>> ReadTextColumn(Result<Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) out.push_back(rows->Text(0));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// SQL fragments.
inline constexpr const char* kLive = "COALESCE(e.is_deleted, 0) = 0";
inline constexpr const char* kGroupAccounts = "e.account_id IN (SELECT id FROM accounts WHERE group_id = ?)";
// A message's identity when counting copies once.
inline constexpr const char* kMsgKey = "COALESCE(NULLIF(e.message_id, ''), e.id)";
// Mail in these folders never counts as a sender's mail.
inline constexpr const char* kNotJunkFolder =
    "NOT EXISTS (SELECT 1 FROM folders f WHERE f.id = e.folder_id AND f.folder_type IN "
    "('trash', 'spam', 'drafts', 'blocked'))";

}  // namespace kestiva::db::senderstore
