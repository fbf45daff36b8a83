// Character reference decoding and HTML escaping.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/text.h"
#include "core/html/entities.h"

namespace kestiva::html {
namespace {

// What browsers show for numeric references in the C1 range: the
// windows-1252 characters that legacy pages meant by them.
constexpr char32_t kC1Replacements[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr size_t kLongestEntityName = 32;  // "CounterClockwiseContourIntegral;"

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Decodes the reference that starts at s[i] == '&'. Returns the number of
// input bytes used, 0 when the text there is no reference.
size_t DecodeOne(std::string_view s, size_t i, bool in_attribute, std::string& out) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    size_t digits_begin = j;
    uint32_t v = 0;
    bool overflow = false;
    for (; j < s.size(); ++j) {
      char c = s[j];
      int d = HexDigitValue(c);
      if (d < 0 || (!hex && d > 9)) break;
      v = v * (hex ? 16 : 10) + d;
      if (v > 0x10FFFF) overflow = true, v = 0x110000;
    }
    if (j == digits_begin) return 0;
    if (j < s.size() && s[j] == ';') ++j;
    char32_t r = v;
    if (overflow || r == 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
      r = 0xFFFD;
    } else if (r >= 0x80 && r <= 0x9F) {
      r = kC1Replacements[r - 0x80];
    }
    AppendRune(out, r);
    return j - i;
  }
  // Named: the longest name in the table that the text starts with.
  size_t end = j;
  while (end < s.size() && end - j < kLongestEntityName && IsAlnum(s[end])) ++end;
  if (end < s.size() && s[end] == ';' && end - j < kLongestEntityName) ++end;
  for (size_t len = end - j; len > 0; --len) {
    std::string_view name = s.substr(j, len);
    auto hit = LookupEntity(name);
    if (!hit) continue;
    if (name.back() != ';' && in_attribute) {
      size_t next = j + len;
      if (next < s.size() && (s[next] == '=' || IsAlnum(s[next]))) return 0;
    }
    out.append(*hit);
    return 1 + len;
  }
  return 0;
}

}  // namespace

std::string UnescapeString(std::string_view s, bool in_attribute) {
  size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.substr(0, amp));
  for (size_t i = amp; i < s.size();) {
    if (s[i] == '&') {
      size_t used = DecodeOne(s, i, in_attribute, out);
      if (used > 0) {
        i += used;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

std::string EscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace kestiva::html
