// Building a lead story's body from a stored message; see lead.h.
#include "core/services/edition/lead.h"

#include <re2/re2.h>

#include <cctype>
#include <cmath>
#include <map>

#include "core/base/text.h"
#include "core/html/tokenizer.h"
#include "core/imageprivacy/imageprivacy.h"
#include "core/mailtext/markdown.h"
#include "core/services/patterns/patterns.h"

namespace kestiva::services::edition {

namespace {

// Turns one stored message into the body of a lead story: a few readable paragraphs, a word count
// with reading time, and optionally one picture. The text path splits the message's canonical text
// into blocks, cleans each, drops those that look like boilerplate or menus, and fits the rest
// into a character budget. The picture path walks the img tags in document order and takes the
// first that passes the size, wording and privacy checks. Text lengths are counted in UTF-8
// characters, not bytes, so budgets mean the same in every script.
constexpr int kMaxParagraphs = 4;
// When one paragraph is already kept, a second is cut to fit only if at least this many characters
// of the budget remain.
constexpr int kMinRoomForCut = 120;
constexpr int kWordsPerMinute = 230;
constexpr int kMaxImageTags = 40;
// Compared with the length of the whole data: URL text, so the encoding overhead counts too.
constexpr size_t kMaxDataImageBytes = 153600;

// The expressions are compiled once and shared, since they run over every block of a message. The
// heading and list patterns anchor at line starts, so they need the line breaks still in place.
struct Patterns {
  RE2 boilerplate{
      "(?i)(view (this|it|the) (e-?mail|newsletter|issue)|view in (your )?browser|read (it )?online|open in (your "
      ")?browser|unsubscribe|manage (your )?(preferences|subscription)|update (your )?preferences|email "
      "preferences|forward (this )?to a friend|was this (email )?forwarded|sponsored by|advertisement|privacy "
      "policy|terms of (use|service)|all rights reserved|\xC2\xA9|copyright|follow us|you('re| are) receiving|you "
      "received this|sent to you because|add us to your address book|if you no longer|no longer wish|mailing "
      "list|download (the|our) app|get the app)"};
  RE2 separator{"\\s[|\xE2\x80\xA2\xC2\xB7]\\s"};
  RE2 blocks{"\\n\\s*\\n"};
  RE2 md_image{"!\\[[^\\]]*\\]\\([^)]*\\)"};
  RE2 md_link{"\\[([^\\]]*)\\]\\([^)]*\\)"};
  RE2 bare_url{"(?i)(?:https?://|www\\.)\\S*"};
  RE2 heading{"(?m)^\\s{0,3}#{1,6}\\s*"};
  RE2 list_marker{"(?m)^\\s*(?:[-*+\xE2\x80\xA2]|\\d+[.)])\\s+"};
  RE2 asterisks{"\\*{1,3}([^*\\n]+?)\\*{1,3}"};
  // Demands a character that is no letter, digit or underscore, or the text's edge, on both sides,
  // so names like snake_case_word stay whole. The neighbours are captured because the replacement
  // must put them back.
  RE2 underscores{"(^|[^\\p{L}\\p{N}_])_{1,3}([^_\\s][^_\\n]*?)_{1,3}($|[^\\p{L}\\p{N}_])"};
  RE2 spaces{"\\s+"};
  RE2 letter{"\\p{L}"};
  RE2 upper{"\\p{Lu}"};
};

// Initialisation of a local static is thread-safe, and the object is never deleted, so it stays
// usable while the program shuts down.
const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}

// Matched as substrings of lower-cased text, so entries must be lower case.
const char* const kImageExclusions[] = {
    "logo",    "spacer",   "pixel",    "tracking",  "beacon", "icon",        "badge",     "avatar",
    "social",  "facebook", "twitter",  "linkedin",  "instagram", "youtube",  "tiktok",    "button",
    "divider", "signature", "emoji",   "blank",     "transparent", "1x1",    "header-bg", "footer",
    "rating",  "star",     "arrow",    "bullet",    "sponsor",
};

// Counts matches by deleting them from its own copy; the caller's text is untouched.
int Matches(std::string s, const RE2& re) { return RE2::GlobalReplace(&s, re, ""); }

int Words(std::string_view s) {
  int n = 0;
  bool in = false;
  for (char c : s) {
    bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!blank && !in) ++n;
    in = !blank;
  }
  return n;
}

// The first n characters of s.
std::string_view FirstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t seen = 0; i < s.size(); ++i) {
    // Continuation bytes are passed over without counting, and the loop stops only at the first
    // byte of a character, so the cut never splits one. For "é€x" and n = 2 it returns 5 bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen == n) break;
    ++seen;
  }
  return s.substr(0, i);
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // Resumes behind the inserted text, so a replacement that contains the searched text is not
  // replaced again. The searched text must not be empty, or the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The order of steps matters: quoted lines go first, markup is removed while line breaks still
// exist, and white space is collapsed last.
std::string cleanLeadParagraph(std::string_view block) {
  std::string s;
  for (std::string_view rest = block; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string_view t = TrimSpace(line);
    if (!t.empty() && t.front() == '>') continue;
    if (!s.empty()) s += '\n';
    s += line;
  }
  const Patterns& p = P();
  // Most blocks hold none of the marks: a pattern runs only where its mark
  // is (a newsletter has hundreds of blocks).
  if (s.find("![") != std::string::npos) RE2::GlobalReplace(&s, p.md_image, " ");
  // Keeps the label and drops the target. Images must be gone by now, since this pattern would
  // also match inside them and leave a stray "!" with the alternative text.
  if (s.find("](") != std::string::npos) RE2::GlobalReplace(&s, p.md_link, "\\1");
  if (s.find("://") != std::string::npos || ToLowerASCII(s).find("www.") != std::string::npos) {
    RE2::GlobalReplace(&s, p.bare_url, " ");
  }
  if (s.find('#') != std::string::npos) RE2::GlobalReplace(&s, p.heading, "");
  // Runs before the emphasis step, so the "*" of a list item is not taken for the start of
  // emphasis.
  RE2::GlobalReplace(&s, p.list_marker, "");
  if (s.find('*') != std::string::npos) RE2::GlobalReplace(&s, p.asterisks, "\\1");
  if (s.find('_') != std::string::npos) RE2::GlobalReplace(&s, p.underscores, "\\1\\2\\3");
  s = ReplaceAll(std::move(s), "**", "");
  s = ReplaceAll(std::move(s), "`", "");
  // RE2's \s covers ASCII white space only, so a no-break space has to become a plain one before
  // the runs are collapsed.
  s = ReplaceAll(std::move(s), "\xC2\xA0", " ");
  for (const char* gone : {"\xE2\x80\x8C", "\xE2\x80\x8B", "\xCD\x8F"}) s = ReplaceAll(std::move(s), gone, "");
  RE2::GlobalReplace(&s, p.spaces, " ");
  return std::string(TrimSpace(s));
}

bool leadParagraphUseful(std::string_view cleaned) {
  if (CharCount(cleaned) < 40 || Words(cleaned) < 7) return false;
  const Patterns& p = P();
  if (RE2::PartialMatch(cleaned, p.boilerplate)) return false;
  // Two or more spaced separators mark a row of links, as in "Home | Shop | Help".
  if (Matches(std::string(cleaned), p.separator) >= 2) return false;
  // Letters and capitals: ASCII counted here, other characters by their
  // Unicode classes.
  int letters = 0, upper = 0;
  std::string other;
  for (unsigned char c : cleaned) {
    if (c < 0x80) {
      letters += std::isalpha(c) != 0;
      upper += std::isupper(c) != 0;
    } else {
      // All bytes of a multi-byte character are 0x80 or above, so whole characters are collected
      // and the Unicode patterns see valid text.
      other += static_cast<char>(c);
    }
  }
  if (!other.empty()) {
    letters += Matches(other, p.letter);
    upper += Matches(other, p.upper);
  }
  // The minimum of 25 letters is tested first and also keeps the division from meeting zero. With
  // 30 letters, 18 capitals pass (0.6) and 19 do not.
  return letters >= 25 && static_cast<double>(upper) / letters <= 0.6;
}

// The result has at most `limit` characters, ellipsis included: "alpha beta gamma" at 12 takes the
// first 11, steps back to the blank and gives "alpha beta…".
std::string cutAtWord(std::string_view s, int limit) {
  if (static_cast<int>(CharCount(s)) <= limit) return std::string(s);
  if (limit < 2) return "";
  std::string_view head = FirstChars(s, static_cast<size_t>(limit - 1));
  size_t blank = head.find_last_of(" \t");
  // Steps back to a blank only in the second half of the text; otherwise a long last word would
  // cost most of the excerpt, so it is cut inside the word instead.
  if (blank != std::string_view::npos && blank > head.size() / 2) head = head.substr(0, blank);
  while (!head.empty() && std::string_view(" ,;:-").find(head.back()) != std::string_view::npos) head.remove_suffix(1);
  return std::string(head) + "\xE2\x80\xA6";
}

// The returned word count covers all useful blocks, not just the paragraphs that fit the budget,
// so it can exceed what is shown.
std::pair<std::vector<std::string>, int> EditionLeadExcerpt(std::string_view html, std::string_view text, int budget) {
  std::string canonical = mailtext::Canonical(text, html);
  std::string own(TrimSpace(patterns::ownWords(canonical)));
  std::string body = own.empty() ? canonical : own;
  // "\r\n" must be replaced first; taken alone, its "\r" would add a second line break and turn
  // each line into a block.
  body = ReplaceAll(ReplaceAll(std::move(body), "\r\n", "\n"), "\r", "\n");
  // Blocks are split at blank lines: a blank-line run becomes one marker.
  RE2::GlobalReplace(&body, P().blocks, "\x1E");
  std::vector<std::string> kept;
  int words = 0;
  for (std::string_view rest = body; !rest.empty() || !kept.empty();) {
    size_t cut = rest.find('\x1E');
    std::string cleaned = cleanLeadParagraph(rest.substr(0, cut));
    if (leadParagraphUseful(cleaned)) {
      words += Words(cleaned);
      kept.push_back(std::move(cleaned));
    }
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 1);
  }
  std::vector<std::string> out;
  int total = 0;
  for (auto& block : kept) {
    if (static_cast<int>(out.size()) >= kMaxParagraphs) break;
    int len = static_cast<int>(CharCount(block));
    // With a budget of 600 and a first paragraph of 500, the 100 left are too few and the excerpt
    // ends. After one of 450, the next is cut to at most 150. A first paragraph that is too long
    // is always cut.
    if (total + len > budget) {
      if (out.size() >= 2) break;
      if (out.size() == 1 && budget - total < kMinRoomForCut) break;
      block = cutAtWord(block, budget - total);
      len = static_cast<int>(CharCount(block));
    }
    out.push_back(std::move(block));
    total += len;
    if (total >= budget) break;
  }
  return {std::move(out), words};
}

// Reads "600", "600px" or "599.9" (as 599). Percentages, "auto" and other units such as "12em"
// give no value, which callers treat as unknown and not as zero.
std::optional<int> leadImgDim(std::string_view value) {
  std::string v = ToLowerASCII(TrimSpace(value));
  if (v.size() >= 2 && v.compare(v.size() - 2, 2, "px") == 0) v.resize(v.size() - 2);
  v = std::string(TrimSpace(v));
  if (v.empty() || v.back() == '%' || v == "auto") return std::nullopt;
  size_t used = 0;
  double d = 0;
  try {
    d = std::stod(v, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The range check must precede the cast, because converting a double that does not fit an int is
  // undefined.
  if (used != v.size() || !std::isfinite(d) || std::abs(d) > 1e9) return std::nullopt;
  return static_cast<int>(d);
}

std::optional<int> leadStyleDim(std::string_view style, std::string_view property) {
  for (std::string_view rest = style; !rest.empty();) {
    size_t semi = rest.find(';');
    std::string_view decl = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    size_t colon = decl.find(':');
    if (colon == std::string_view::npos) continue;
    // The whole name is compared, so "max-width" is not read as "width". The first matching
    // declaration decides, even when its value is unreadable.
    if (ToLowerASCII(TrimSpace(decl.substr(0, colon))) == property) return leadImgDim(decl.substr(colon + 1));
  }
  return std::nullopt;
}

// Returns a cache key or an inline data: URL, never both; two empty strings mean no picture.
std::pair<std::string, std::string> EditionLeadImage(std::string_view html) {
  if (TrimSpace(html).empty()) return {};
  const imageprivacy::Analysis analysis = imageprivacy::Analyze(html);
  html::Tokenizer tok(html);
  int seen = 0;
  for (html::TokenType t = tok.Next(); t != html::TokenType::kEnd && seen < kMaxImageTags; t = tok.Next()) {
    if ((t != html::TokenType::kStartTag && t != html::TokenType::kSelfClosingTag) || tok.token().data != "img") {
      continue;
    }
    // Counts rejected images too, so the limit bounds the work on a message full of small ones.
    ++seen;
    std::map<std::string, std::string> attrs;
    for (const auto& a : tok.token().attrs) attrs[a.key] = a.value;
    std::string src(TrimSpace(attrs["src"]));
    if (src.empty()) continue;
    std::optional<int> width = leadStyleDim(attrs["style"], "width");
    if (!width) width = leadImgDim(attrs["width"]);
    std::optional<int> height = leadStyleDim(attrs["style"], "height");
    if (!height) height = leadImgDim(attrs["height"]);
    // Only a known size can rule a picture out: a width of 199 is rejected, 200 or a missing width
    // is not.
    if ((width && *width < 200) || (height && *height < 80)) continue;
    const std::string lower_src = ToLowerASCII(src);
    const bool data = lower_src.rfind("data:", 0) == 0;
    std::string words = ToLowerASCII(attrs["alt"] + " " + attrs["class"] + " " + attrs["id"]);
    // The source of an inline picture is left out, because its encoded bytes could contain one of
    // the words by chance.
    if (!data) words += " " + lower_src;
    bool excluded = false;
    for (const char* w : kImageExclusions) excluded = excluded || words.find(w) != std::string::npos;
    if (excluded) continue;
    if (data) {
      if (lower_src.rfind("data:image/", 0) == 0 && lower_src.rfind("data:image/svg", 0) != 0 &&
          src.size() <= kMaxDataImageBytes) {
        return {"", src};
      }
      continue;
    }
    if (lower_src.rfind("cid:", 0) == 0 || lower_src.find(".svg") != std::string::npos) continue;
    // A remote picture is shown only through the image cache, under the key
    // the privacy analysis gave it, and never when the analysis calls it a
    // tracker; one the analysis does not list is not shown.
    bool tracker = false, listed = false;
    for (const auto& ref : analysis.Trackers) tracker = tracker || ref.URL == src;
    for (const auto& ref : analysis.Images) listed = listed || ref.URL == src;
    if (!tracker && listed) return {sha256Hex(src), ""};
  }
  return {};
}

EditionLeadBody BuildEditionLead(const std::string& email_id, std::string_view html, std::string_view text,
                                 int budget, bool images) {
  EditionLeadBody b;
  b.EmailID = email_id;
  b.Status = "nobody";
  if (TrimSpace(html).empty() && TrimSpace(text).empty()) return b;
  auto [paragraphs, words] = EditionLeadExcerpt(html, text, budget);
  b.Paragraphs = std::move(paragraphs);
  b.Words = words;
  // Rounds to the nearest minute but never below one: 40 words give 1, 345 words (1.5) give 2.
  if (words > 0) b.ReadMinutes = std::max(1, static_cast<int>(std::lround(static_cast<double>(words) / kWordsPerMinute)));
  // The status follows the paragraphs alone, so a body with status "nobody" may still carry a
  // picture.
  if (!b.Paragraphs.empty()) b.Status = "ok";
  if (images) std::tie(b.ImageKey, b.ImageDataURL) = EditionLeadImage(html);
  return b;
}

}  // namespace kestiva::services::edition
