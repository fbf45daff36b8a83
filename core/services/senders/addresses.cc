/*
 * Turns loosely written stored text into the plain forms that callers compare, store or show. The
 * functions keep no state and report bad input through an empty or absent result. normalizeAddr
 * and addressDomain both end in lowerTrim, so their results compare equal whatever the ASCII case,
 * while localPart and addrDisplayName keep the case they were given.
 */
#include "core/services/senders/addresses.h"

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/senders/sender_stats.h"
#include "core/db/sqlite/database.h"

namespace kestiva::services::senders {

std::string lowerTrim(std::string_view text) { return ToLowerASCII(TrimSpace(text)); }

std::string normalizeAddr(std::string_view entry) {
  std::string_view s = TrimSpace(entry);
  size_t lt = s.rfind('<');
  if (lt != std::string_view::npos) {
    size_t gt = s.find('>', lt + 1);
    if (gt != std::string_view::npos) s = s.substr(lt + 1, gt - lt - 1);
  }
  return lowerTrim(s);
}

std::vector<std::string> decodeAddrList(std::string_view text, bool* decoded) {
  *decoded = false;
  std::string_view t = TrimSpace(text);
  if (t.empty() || t == "null") return {};
  auto j = ParseJSON(t);
  if (!j || !j->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : *j) {
    // One element that is not a string discards those already gathered and leaves *decoded false,
    // which sets a bad list apart from a valid empty "[]".
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  *decoded = true;
  return out;
}

std::optional<std::vector<std::string>> decodeAddrList(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  bool ok = false;
  auto out = decodeAddrList(*text, &ok);
  if (!ok) return std::nullopt;
  return out;
}

std::set<std::string> ownAddressSet(const std::vector<std::string>& addresses) {
  std::set<std::string> out;
  for (const auto& a : addresses) {
    std::string n = normalizeAddr(a);
    if (!n.empty()) out.insert(std::move(n));
  }
  return out;
}

std::optional<TimePoint> parseActionTime(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return std::nullopt;
  return db::ParseEmailTime(t);
}

std::string quoteReason(std::string_view text) {
  std::string out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(start, i - start));
    }
  }
  // Text of blanks alone gives no quotes at all, while "  late \n reply " gives "late reply"
  // inside one pair.
  if (out.empty()) return "";
  return "\"" + out + "\"";
}

std::string addrDisplayName(std::string_view text) {
  size_t lt = text.rfind('<');
  if (lt == std::string_view::npos || lt == 0) return "";
  std::string_view s = text.substr(0, lt);
  auto strip = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\''; };
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string addressDomain(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return "";
  // For "user@" the start equals the size, which substr accepts and answers with empty text.
  return lowerTrim(address.substr(at + 1));
}

std::string localPart(std::string_view address) {
  size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0) return std::string(address);
  return std::string(address.substr(0, at));
}

std::string DatabaseKey(const db::Database& db) { return db.path().empty() ? db.dsn() : db.path(); }

// floor rounds towards the past, so a stamp is not later than its time.
std::string Stamp(TimePoint t) { return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t)); }

}  // namespace kestiva::services::senders
