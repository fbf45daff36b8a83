#include "core/imap/preview.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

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

// What each byte is to the white-space collapse and the invisible-character
// filter, so their ASCII runs cost one table look-up a byte.
enum ByteClass : unsigned char {
  kWord = 0,     // printable ASCII, not white space
  kSpace = 1,    // ASCII white space
  kControl = 2,  // other ASCII control bytes and DEL
  kHigh = 3,     // the first or a later byte of a multibyte character
};

constexpr std::array<unsigned char, 256> MakeByteClasses() {
  std::array<unsigned char, 256> t{};
  for (int b = 0; b < 256; b++) {
    const char c = static_cast<char>(b);
    if (b >= 0x80) {
      t[b] = kHigh;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      t[b] = kSpace;
    } else if (b < 0x20 || b == 0x7F) {
      t[b] = kControl;
    } else {
      t[b] = kWord;
    }
  }
  return t;
}
constexpr std::array<unsigned char, 256> kByteClass = MakeByteClasses();

unsigned char ClassOf(char c) { return kByteClass[static_cast<unsigned char>(c)]; }

// Appends s with its runs of white space collapsed to single blanks and
// both ends trimmed. A preview keeps only a prefix of the result, so once
// *out holds more than `limit` bytes the rest is left out: every byte up to
// the limit, and the one after it that a character-boundary cut looks at,
// is then the same as in the whole result (blanks are only ever written
// before a word, so nothing written later changes what is there).
void CollapseSpaceInto(std::string_view s, size_t limit, std::string* out) {
  const size_t base = out->size();
  bool pending_space = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    bool space;
    const unsigned char cls = ClassOf(s[i]);
    if (cls != kHigh) {
      // A run of ASCII that is not white space goes over whole.
      size_t run = i;
      while (run < s.size() && (ClassOf(s[run]) == kWord || ClassOf(s[run]) == kControl)) ++run;
      if (run > i) {
        if (pending_space) out->push_back(' ');
        pending_space = false;
        out->append(s.substr(i, run - i));
        i = run;
        if (out->size() - base > limit) return;
        continue;
      }
      space = true;
    } else {
      space = IsUnicodeSpace(DecodeRune(s, i, &len));
    }
    if (space) {
      pending_space = out->size() > base;
    } else {
      if (pending_space) out->push_back(' ');
      pending_space = false;
      out->append(s.substr(i, len));
      if (out->size() - base > limit) return;
    }
    i += len;
  }
}

std::string CollapseSpace(std::string_view s, size_t limit = std::string::npos) {
  std::string out;
  out.reserve(std::min(s.size(), limit == std::string::npos ? s.size() : limit + 4));
  CollapseSpaceInto(s, limit, &out);
  return out;
}

// Whether the text holds "://" or "www." in any case: only then can the
// link pattern match (every branch of it needs one of the two).
bool MayHoldLink(std::string_view s) {
  if (s.find("://") != std::string_view::npos) return true;
  // Dots are rarer than "w"s: look behind each one.
  for (size_t i = s.find('.', 3); i != std::string_view::npos; i = s.find('.', i + 1)) {
    // Or-ing in 0x20 folds "W" to "w" and maps no other byte onto "w".
    if ((s[i - 3] | 0x20) == 'w' && (s[i - 2] | 0x20) == 'w' && (s[i - 1] | 0x20) == 'w') return true;
  }
  return false;
}

std::string StripPreviewLinksUpTo(std::string_view text, size_t limit) {
  if (!MayHoldLink(text)) return CollapseSpace(text, limit);
  std::string s(text);
  RE2::GlobalReplace(&s, LinkPattern(), " ");
  return CollapseSpace(s, limit);
}

// CleanPreviewText whose result may stop once it is longer than `limit`
// bytes (see CollapseSpaceInto): the same bytes up to and one past it.
std::string CleanPreviewTextUpTo(std::string_view text, size_t limit) {
  // Previews are stored and shown: bytes of no character become U+FFFD.
  std::string s = IsValidUTF8(text) ? std::string(text) : ToValidUTF8(text);
  for (int round = 0; round < 2 && s.find('&') != std::string::npos; round++) {
    std::string next = UnescapeHTML(s);
    if (next == s) break;
    s = std::move(next);
  }
  // Most text holds nothing invisible: find the first such byte before
  // copying anything.
  size_t first = 0;
  while (first < s.size()) {
    const unsigned char cls = ClassOf(s[first]);
    if (cls == kControl) break;
    if (cls == kHigh) {
      size_t len;
      if (IsInvisible(DecodeRune(s, first, &len))) break;
      first += len;
      continue;
    }
    first++;
  }
  if (first == s.size()) return StripPreviewLinksUpTo(s, limit);
  std::string visible;
  visible.reserve(s.size());
  visible.append(s, 0, first);
  for (size_t i = first; i < s.size();) {
    // A run of printable ASCII and white space holds nothing invisible.
    size_t run = i;
    while (run < s.size() && ClassOf(s[run]) <= kSpace) run++;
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
  return StripPreviewLinksUpTo(visible, limit);
}

// Whether one of the eight bytes of w is b.
bool HasByte(uint64_t w, char b) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighBits = 0x8080808080808080ULL;
  const uint64_t v = w ^ (kOnes * static_cast<unsigned char>(b));
  return ((v - kOnes) & ~v & kHighBits) != 0;
}

// Quoted-printable undone leniently and line ends and tabs made blanks, in
// one pass: the same bytes as decodeQuotedPrintable followed by the
// normalisation, since a CR decoded from "=0D" is normalised like any other.
std::string DecodeAndNormalise(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool after_cr = false;  // the last byte given was a CR (written as LF)
  auto put = [&](char c) {
    if (c == '\n' && after_cr) {
      after_cr = false;
      return;
    }
    after_cr = c == '\r';
    out.push_back(c == '\r' ? '\n' : c == '\t' ? ' ' : c);
  };
  auto plain = [](char c) { return c != '=' && c != '\r' && c != '\t'; };
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (plain(c)) {
      // A run of bytes that neither decoding nor normalising touches goes
      // over whole; only its first byte can be the LF of a CR LF.
      if (c == '\n' && after_cr) {
        after_cr = false;
        i++;
        continue;
      }
      size_t run = i + 1;
      // Eight bytes at a time while none of them is "=", CR or TAB.
      for (; run + 8 <= s.size(); run += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + run, 8);
        if (HasByte(w, '=') || HasByte(w, '\r') || HasByte(w, '\t')) break;
      }
      while (run < s.size() && plain(s[run])) run++;
      out.append(s, i, run - i);
      after_cr = false;
      i = run;
      continue;
    }
    if (c != '=' || i + 1 >= s.size()) {
      put(c);
    } else if (s[i + 1] == '\n') {
      i += 1;
    } else if (s[i + 1] == '\r' && i + 2 < s.size() && s[i + 2] == '\n') {
      i += 2;
    } else if (i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
      put(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      put(c);
    }
    i++;
  }
  return out;
}

// Whether some "<" is followed by an "s" in either case: both style and
// script patterns start so, and cannot match otherwise.
bool MayHoldStyleOrScript(std::string_view s) {
  for (size_t i = s.find('<'); i != std::string_view::npos && i + 1 < s.size(); i = s.find('<', i + 1)) {
    if ((s[i + 1] | 0x20) == 's') return true;
  }
  return false;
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
  std::string s = IsValidUTF8(html) ? std::string(html) : ToValidUTF8(html);
  if (MayHoldStyleOrScript(s)) RE2::GlobalReplace(&s, StyleScriptPattern(), "");
  if (MayHoldStyleOrScript(s)) RE2::GlobalReplace(&s, UnclosedStyleScriptPattern(), "");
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

std::string StripPreviewLinks(std::string_view text) { return StripPreviewLinksUpTo(text, std::string::npos); }

std::string CleanPreviewText(std::string_view text) { return CleanPreviewTextUpTo(text, std::string::npos); }

std::string ExtractPreview(std::string_view raw) {
  if (raw.empty()) return "";
  std::string t = DecodeAndNormalise(raw);
  if (t.find('<') != std::string::npos && t.find('>') != std::string::npos) t = stripHTMLToText(t);
  std::string clean = CleanPreviewTextUpTo(t, kPreviewMaxBytes);
  return std::string(CutUTF8(clean, kPreviewMaxBytes));
}

}  // namespace kestiva::imap
