#include "core/imap/preview.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include "core/base/text.h"
#include "core/imap/entities.h"

namespace kestiva::imap {
namespace {

// The patterns are ASCII, so matching byte-wise (Latin-1) behaves as on
// characters and never trips over invalid UTF-8 in mail.
RE2::Options Latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& LinkPattern() {
  static const RE2 re(
      "(?i)[(<\\[]\\s*(?:https?://|www\\.)[^\\s)>\\]]*\\s*[)>\\]]?|(?:https?://|www\\.)\\S+", Latin1());
  return re;
}
const RE2& StyleScriptPattern() {
  static const RE2 re("(?is)<style[^>]*>.*?</style>|<script[^>]*>.*?</script>", Latin1());
  return re;
}
const RE2& UnclosedStyleScriptPattern() {
  static const RE2 re("(?is)<(?:style|script)[^>]*>.*$", Latin1());
  return re;
}

void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at s[i]; an invalid byte is (0xFFFD, 1) with
// *valid false.
uint32_t DecodeRune(std::string_view s, size_t i, size_t* len, bool* valid) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  *valid = true;
  *len = 1;
  if (c < 0x80) return c;
  int n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) {
    *valid = false;
    return 0xFFFD;
  }
  std::string_view seq = s.substr(i, n);
  if (!IsValidUTF8(seq)) {
    *valid = false;
    return 0xFFFD;
  }
  uint32_t r = c & (0xFF >> (n + 1));
  for (int k = 1; k < n; k++) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = static_cast<size_t>(n);
  return r;
}

bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsInvisible(uint32_t r) {
  return r == 0x034F || r == 0x200B || r == 0x200C || r == 0x2060 || r == 0xFEFF || r == 0x00AD || r == 0x180E;
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    bool valid;
    uint32_t r = DecodeRune(s, i, &len, &valid);
    if (valid && IsUnicodeSpace(r)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Characters a numeric reference in 0x80..0x9F stands for (windows-1252).
const uint16_t kC1Replacements[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

const EntityEntry* FindEntity(std::string_view name) {
  const EntityEntry* begin = kEntities;
  const EntityEntry* end = kEntities + kEntityCount;
  const EntityEntry* it = std::lower_bound(begin, end, name, [](const EntityEntry& e, std::string_view n) {
    return std::string_view(e.name) < n;
  });
  if (it != end && std::string_view(it->name) == name) return it;
  return nullptr;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Reads a reference at s[i] == '&'. Appends its text and returns the bytes
// used; 0 when it is no reference (the "&" is kept by the caller).
size_t ReadReference(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    j++;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) j++;
    size_t start = j;
    uint32_t v = 0;
    while (j < s.size()) {
      char c = s[j];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) break;
      if (v <= 0x10FFFF) v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      j++;
    }
    if (j == start) return 0;
    if (j < s.size() && s[j] == ';') j++;
    if (v >= 0x80 && v <= 0x9F) v = kC1Replacements[v - 0x80];
    else if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
    AppendRune(out, v);
    return j - i;
  }
  while (j < s.size() && IsAlnum(s[j]) && j - i < 40) j++;
  std::string name(s.substr(i + 1, j - i - 1));
  if (name.empty()) return 0;
  if (j < s.size() && s[j] == ';') {
    if (const EntityEntry* e = FindEntity(name + ";")) {
      out += e->value;
      return j + 1 - i;
    }
  }
  // Legacy references may stand without ";" and run into following text.
  for (size_t k = name.size(); k > 1; k--) {
    if (const EntityEntry* e = FindEntity(std::string_view(name).substr(0, k))) {
      out += e->value;
      return k + 1;
    }
  }
  return 0;
}

}  // namespace

std::string UnescapeHTML(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      size_t used = ReadReference(s, i, out);
      if (used > 0) {
        i += used;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

std::string decodeQuotedPrintable(std::string_view s) {
  if (s.find('=') == std::string_view::npos) return std::string(s);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c != '=' || i + 1 >= s.size()) {
      out.push_back(c);
      continue;
    }
    if (s[i + 1] == '\n') {
      i += 1;
    } else if (s[i + 1] == '\r' && i + 2 < s.size() && s[i + 2] == '\n') {
      i += 2;
    } else if (i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string stripHTMLToText(std::string_view html) {
  std::string s = ToValidUTF8(html);
  RE2::GlobalReplace(&s, StyleScriptPattern(), "");
  RE2::GlobalReplace(&s, UnclosedStyleScriptPattern(), "");
  std::string out;
  out.reserve(s.size());
  bool in_tag = false;
  for (char c : s) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out.push_back(c);
    }
  }
  return out;
}

std::string StripPreviewLinks(std::string_view text) {
  std::string lower = ToLowerASCII(text);
  if (lower.find("://") == std::string::npos && lower.find("www.") == std::string::npos) {
    return CollapseSpace(text);
  }
  std::string s(text);
  RE2::GlobalReplace(&s, LinkPattern(), " ");
  return CollapseSpace(s);
}

std::string CleanPreviewText(std::string_view text) {
  std::string s(text);
  for (int round = 0; round < 2 && s.find('&') != std::string::npos; round++) {
    std::string next = UnescapeHTML(s);
    if (next == s) break;
    s = std::move(next);
  }
  std::string visible;
  visible.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    bool valid;
    uint32_t r = DecodeRune(s, i, &len, &valid);
    if (!(valid && IsInvisible(r))) visible.append(s, i, len);
    i += len;
  }
  return StripPreviewLinks(visible);
}

std::string ExtractPreview(std::string_view raw) {
  if (raw.empty()) return "";
  std::string s = decodeQuotedPrintable(raw);
  std::string t;
  t.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '\r') {
      t.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') i++;
    } else if (c == '\t') {
      t.push_back(' ');
    } else {
      t.push_back(c);
    }
  }
  if (t.find('<') != std::string::npos && t.find('>') != std::string::npos) t = stripHTMLToText(t);
  std::string clean = CleanPreviewText(t);
  return std::string(CutUTF8(clean, kPreviewMaxBytes));
}

}  // namespace kestiva::imap
