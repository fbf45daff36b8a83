#include "core/imap/preview.h"

#include <re2/re2.h>

#include "core/base/text.h"
#include "core/html/entities.h"
#include "core/imap/internal.h"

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
  static const RE2 re("(?i)[(<\\[]\\s*(?:https?://|www\\.)[^\\s)>\\]]*\\s*[)>\\]]?|(?:https?://|www\\.)\\S+", Latin1());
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

// Invisible characters, and control characters other than white space
// (NUL, DEL, C1 controls): none of them belongs in a preview.
bool IsInvisible(char32_t r) {
  if ((r < 0x20 && !IsUnicodeSpace(r)) || r == 0x7F || (r >= 0x80 && r <= 0x9F && !IsUnicodeSpace(r))) return true;
  return r == 0x034F || r == 0x200B || r == 0x200C || r == 0x2060 || r == 0xFEFF || r == 0x00AD || r == 0x180E;
}

bool IsASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Previews are mostly ASCII: those bytes are judged without decoding.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    bool space;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      // A run of ASCII that is not white space goes over whole.
      size_t run = i;
      while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80 && !IsASCIISpace(s[run])) ++run;
      if (run > i) {
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.append(s.substr(i, run - i));
        i = run;
        continue;
      }
      space = true;
    } else {
      space = IsUnicodeSpace(DecodeRune(s, i, &len));
    }
    if (space) {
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

}  // namespace

std::string UnescapeHTML(std::string_view s) { return html::UnescapeString(s); }

std::string decodeQuotedPrintable(std::string_view s) {
  if (s.find('=') == std::string_view::npos) return std::string(s);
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
    } else if (i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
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
  // Previews are stored and shown: bytes of no character become U+FFFD.
  std::string s = IsValidUTF8(text) ? std::string(text) : ToValidUTF8(text);
  for (int round = 0; round < 2 && s.find('&') != std::string::npos; round++) {
    std::string next = UnescapeHTML(s);
    if (next == s) break;
    s = std::move(next);
  }
  std::string visible;
  visible.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // A run of printable ASCII and white space holds nothing invisible.
    size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (!((c >= 0x20 && c < 0x7F) || IsASCIISpace(static_cast<char>(c)))) break;
      run++;
    }
    if (run > i) {
      visible.append(s, i, run - i);
      i = run;
      continue;
    }
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    if (!IsInvisible(r)) visible.append(s, i, len);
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
