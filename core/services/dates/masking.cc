// Masking before date finding: what this sender did not write about this
// message, and the tokens that only look like dates, blanked byte for byte
// so that every offset stays valid in the original text.
#include <algorithm>

#include "core/services/dates/internal.h"
#include "core/services/patterns/patterns.h"
#include "core/services/quoted/quoted.h"

namespace kestiva::services::dates {

namespace {

namespace pt = kestiva::services::patterns;

void BlankRange(std::string& buf, size_t from, size_t to) {
  to = std::min(to, buf.size());
  for (size_t i = from; i < to; ++i) {
    if (buf[i] != '\n') buf[i] = ' ';
  }
}

// Start and end of the first match of re in buf, or nullopt.
std::optional<std::pair<size_t, size_t>> First(const re2::RE2& re, const std::string& buf) {
  re2::StringPiece m;
  if (!re.Match(buf, 0, buf.size(), re2::RE2::UNANCHORED, &m, 1)) return std::nullopt;
  size_t at = static_cast<size_t>(m.data() - buf.data());
  return std::make_pair(at, at + m.size());
}

std::vector<const re2::RE2*> AddressTokens() { return {pt::T().maskLink, pt::T().maskEmail}; }

}  // namespace

void maskNotThisSender(std::string& buf, std::string_view text) {
  size_t len = buf.size();
  size_t cut = std::min(quoted::stripQuotedCut(text), len);
  for (const re2::RE2* re : pt::T().maskQuoted) {
    if (auto m = First(*re, buf); m && m->first < cut) cut = m->first;
  }
  if (auto m = First(*pt::T().maskFooter, buf)) {
    size_t s = m->first;
    if (3 * s < len) {
      // A footer phrase early in the text blanks only its own lines.
      size_t line_start = 0;
      if (s > 0) {
        size_t nl = buf.rfind('\n', s - 1);
        if (nl != std::string::npos) line_start = nl + 1;
      }
      size_t line_end = buf.find('\n', m->second);
      BlankRange(buf, line_start, line_end == std::string::npos ? len : line_end);
    } else if (s < cut) {
      cut = s;
    }
  }
  BlankRange(buf, cut, len);
}

void maskTokens(std::string& buf, const std::vector<const re2::RE2*>& list) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (const re2::RE2* re : list) {
    spans.clear();
    re2::StringPiece input(buf);
    re2::StringPiece m;
    size_t pos = 0;
    while (pos <= buf.size() && re->Match(input, pos, buf.size(), re2::RE2::UNANCHORED, &m, 1)) {
      size_t at = static_cast<size_t>(m.data() - buf.data());
      spans.emplace_back(at, at + m.size());
      pos = m.empty() ? at + 1 : at + m.size();
    }
    for (const auto& [from, to] : spans) BlankRange(buf, from, to);
  }
}

std::string MaskForDates(std::string_view text) {
  std::string buf = pt::RepairSameLength(text);
  maskNotThisSender(buf, text);
  maskTokens(buf, AddressTokens());
  maskTokens(buf, pt::T().nonBodyNumbers);
  return buf;
}

std::string MaskForProse(std::string_view text) {
  std::string buf = pt::RepairSameLength(text);
  maskNotThisSender(buf, text);
  maskTokens(buf, AddressTokens());
  return buf;
}

}  // namespace kestiva::services::dates
