// The preview helpers give the same bytes as the straightforward reading
// they replace: the whole text decoded, unescaped, filtered, stripped of
// links and collapsed, and only then cut. The fast path stops early, skips
// copies and patterns that cannot match; the reference below does none of
// that, so any difference is a fault of the shortcuts.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/imap/internal.h"
#include "core/imap/preview.h"

namespace kestiva::imap {
namespace {

namespace reference {

// Matching goes byte by byte because the first test hands StripLinks its texts as they are, broken
// UTF-8 included.
RE2::Options Latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}
const RE2& Link() {
  static const RE2 re("(?i)[(<\\[]\\s*(?:https?://|www\\.)[^\\s)>\\]]*\\s*[)>\\]]?|(?:https?://|www\\.)\\S+", Latin1());
  return re;
}
const RE2& StyleScript() {
  static const RE2 re("(?is)<style[^>]*>.*?</style>|<script[^>]*>.*?</script>", Latin1());
  return re;
}
// This runs to the end of the text, so it has to come after StyleScript; run first, it would also
// swallow what follows a properly closed element.
const RE2& UnclosedStyleScript() {
  static const RE2 re("(?is)<(?:style|script)[^>]*>.*$", Latin1());
  return re;
}

// Control characters that count as white space are spared, because dropping them before Collapse
// would join the words on either side.
bool Invisible(char32_t r) {
  if ((r < 0x20 && !IsUnicodeSpace(r)) || r == 0x7F || (r >= 0x80 && r <= 0x9F && !IsUnicodeSpace(r))) return true;
  return r == 0x034F || r == 0x200B || r == 0x200C || r == 0x2060 || r == 0xFEFF || r == 0x00AD || r == 0x180E;
}

// Split at runs of white space, join with single blanks.
std::string Collapse(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    if (IsUnicodeSpace(r)) {
      // A word is stored only when it has bytes, so leading, trailing and repeated white space
      // never yields an empty word or a second blank.
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is emptied before the next word.
      cur.clear();
    } else {
      cur.append(s.substr(i, len));
    }
    i += len;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  std::string out;
  for (size_t i = 0; i < words.size(); i++) {
    if (i > 0) out.push_back(' ');
    out += words[i];
  }
  return out;
}

std::string StripLinks(std::string_view text) {
  // The lower-cased copy serves only this check; the replacement works on the text itself, so
  // letter case survives in what remains.
  std::string lower = ToLowerASCII(text);
  if (lower.find("://") == std::string::npos && lower.find("www.") == std::string::npos) return Collapse(text);
  std::string s(text);
  RE2::GlobalReplace(&s, Link(), " ");
  return Collapse(s);
}

std::string Clean(std::string_view text) {
  std::string s = ToValidUTF8(text);
  // Two rounds at most: "&amp;amp;amp;" becomes "&amp;amp;", then "&amp;", and stays so.
  for (int round = 0; round < 2 && s.find('&') != std::string::npos; round++) {
    std::string next = UnescapeHTML(s);
    if (next == s) break;
    s = std::move(next);
  }
  std::string visible;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    if (!Invisible(r)) visible.append(s, i, len);
    i += len;
  }
  return StripLinks(visible);
}

std::string StripHTML(std::string_view html) {
  std::string s = ToValidUTF8(html);
  RE2::GlobalReplace(&s, StyleScript(), "");
  RE2::GlobalReplace(&s, UnclosedStyleScript(), "");
  std::string out;
  // A ">" is dropped even outside a tag, and a "<" that is never closed hides the rest: "a > b and
  // c < d" gives "a  b and c ".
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

std::string Extract(std::string_view raw) {
  if (raw.empty()) return "";
  std::string s = decodeQuotedPrintable(raw);
  std::string crlf;
  // This works on decoded bytes, so a CR from "=0D" pairs with a following LF. CR CR LF becomes CR
  // LF here and two LFs in the next loop, as after_cr in DecodeAndNormalise gives.
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      crlf.push_back('\n');
      i++;
    } else {
      crlf.push_back(s[i]);
    }
  }
  std::string t;
  for (char c : crlf) t.push_back(c == '\r' ? '\n' : c == '\t' ? ' ' : c);
  if (t.find('<') != std::string::npos && t.find('>') != std::string::npos) t = StripHTML(t);
  // The whole text is cleaned before the cut, whereas ExtractPreview may stop collapsing once past
  // kPreviewMaxBytes.
  std::string clean = Clean(t);
  return std::string(CutUTF8(clean, kPreviewMaxBytes));
}

}  // namespace reference

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// Texts that sit where the shortcuts decide something: the length limit,
// white space of every kind, invisible and control characters, entities,
// links, style and script, quoted-printable and broken UTF-8.
std::vector<std::string> TrickyTexts() {
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", zwsp = "\xE2\x80\x8B", nel = "\xC2\x85";
  // Some literals are split after a hex escape, because the escape would take in a following hex
  // digit such as "e". The text with an embedded NUL needs its explicit length, or it would end
  // there. Near the limit, 399 "x" and a two-byte character put that character across bytes 400
  // and 401, so the cut must drop it whole.
  std::vector<std::string> t = {
      "",
      " ",
      "\r\n\t \v\f",
      "word",
      "  lead and trail  ",
      "a" + nbsp + "b" + ideo + "c" + nel + "d\xE2\x80\x80" "e\xE2\x80\xA8" "f\xE2\x80\xAF" "g",
      "ww" + zwsp + "w.example.org/hidden stays a link once the invisible goes",
      "WwW.Example.ORG upper-case link",
      "ftp://host/x and mailto:x@y (no link but a scheme)",
      "wwW, not a link: www",
      "[ https://x.y/z ] (www.a.b) <http://c.d> trailing",
      "&amp;amp;amp; &lt;b&gt; &#x41;&#65;&#0;&#1;&#x7f; &nbsp;&nbsp;x &copy &notit; &",
      "<html><head><STYLE>p{color:red}</STYLE><Script>x()</scRipt></head><body><p>Hi <b>there</b></p>",
      "<p>before<style>unclosed style runs to the end",
      "<<style>>x</style>style>y",
      "<s>strike</s> <span>span</span> < s > <",
      "a > b and c < d",
      "soft=\r\nbreak=\nlf =3D=3d =0D=0Ax =0Dy =09tab =\r=",
      "caf=E9 =C3=A9t=C3=A9 =E2=80=8B zero =ZZ bad",
      std::string("nul\0and\x01" "ctl\x7f del\xC2\x9A" "c1\xC2\x85nel", 26),
      "bad \x80\xFF\xC3 utf8 \xE2\x82 cut \xF0\x9F\x98 end",
      "cr\rlf\ncrlf\r\n\r\r\n\n\r",
      Repeat("x", 399) + "\xC3\xA9\xC3\xA9",
      Repeat("x", 398) + "\xE2\x82\xAC" + "tail",
      Repeat("x", 400) + " y",
      Repeat("x", 401),
      Repeat("ab ", 200),
      Repeat("a\t\t\r\n  ", 300),
      Repeat(" ", 390) + Repeat("b", 20),
      Repeat("\xE2\x82\xAC", 150),
      Repeat("\xE2\x82\xAC ", 150),
      Repeat("word" + nbsp + nbsp, 120),
      Repeat("zw" + zwsp, 200),
      Repeat("&amp;", 120) + " end",
      Repeat("x", 395) + " https://example.com/a/very/long/link/that/spans/the/cut and after",
      Repeat("y", 380) + " <b>bold</b> &amp; " + Repeat("z", 40),
      Repeat("<p>para</p>\r\n", 100),
      Repeat("q", 396) + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
      Repeat("\x80", 500),
  };
  return t;
}

// Only ExtractPreview passes a limit; the other calls compare complete results. EXPECT lets the
// loop go on after a mismatch, so one run reports all failing texts.
TEST(PreviewDifferentialTest, TrickyTextsGiveTheReferenceBytes) {
  for (const auto& in : TrickyTexts()) {
    EXPECT_EQ(ExtractPreview(in), reference::Extract(in)) << "ExtractPreview of: " << in;
    EXPECT_EQ(CleanPreviewText(in), reference::Clean(in)) << "CleanPreviewText of: " << in;
    EXPECT_EQ(StripPreviewLinks(in), reference::StripLinks(in)) << "StripPreviewLinks of: " << in;
    EXPECT_EQ(stripHTMLToText(in), reference::StripHTML(in)) << "stripHTMLToText of: " << in;
  }
}

// Mixtures of the fragments above in many orders and lengths, so that every
// kind of byte also falls on and around the 400-byte limit.
TEST(PreviewDifferentialTest, MixedFragmentsGiveTheReferenceBytes) {
  const std::vector<std::string> texts = TrickyTexts();
  // Half tokens such as "<s", "://" and the lone bytes C3 and A9 can join with their neighbours
  // into tags, links or characters.
  std::vector<std::string> pieces = {" ", "  ", "\t", "\r\n", "\r", "=", "=3D", "=\r\n", "&", "&amp;", "&lt;", "&#x200B;",
                                     "<", ">", "<s", "<style>", "</style>", "www.", "://", "http://a.b", "(", ")",
                                     "\xC2\xA0", "\xE2\x80\x8B", "\xC2\xAD", "\xC3", "\xA9", "\xE2\x82\xAC", "\x01",
                                     std::string(1, '\0'), "abc", "W", "w", "ww", ".", "\n", "=\n", "=0D", "=0a", "\xC2\x85"};
  for (const auto& t : texts) {
    if (!t.empty() && t.size() < 40) pieces.push_back(t);
  }
  // The fixed seed and plain modulo give the same inputs on each run, so a failure can be
  // repeated.
  std::mt19937 rng(86);
  for (int n = 0; n < 3000; n++) {
    std::string in;
    // Targets run from 0 to 899, so inputs fall on both sides of the 400-byte limit, and 0 gives
    // an empty one.
    const size_t target = rng() % 900;
    while (in.size() < target) in += pieces[rng() % pieces.size()];
    ASSERT_EQ(ExtractPreview(in), reference::Extract(in)) << "ExtractPreview of: " << in;
    ASSERT_EQ(CleanPreviewText(in), reference::Clean(in)) << "CleanPreviewText of: " << in;
  }
}

}  // namespace
}  // namespace kestiva::imap
