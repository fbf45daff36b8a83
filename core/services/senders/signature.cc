/*
 * Finds the signature in a message and pulls its fields out with patterns and word checks. Both
 * public entry points bring the body to one text form and pass it to parseText, which reads the
 * reply's own text first and turns to the sender's quoted messages when that gives no title.
 * Within one text, parseTopPost prefers a line that opens with a name, then the block after a
 * delimiter, then the last paragraph. Contact details come from the chosen block and also decide
 * whether a title found without the sender's name is kept.
 */
#include "core/services/senders/signature.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <optional>
#include <vector>

#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/mailtext/markdown.h"
#include "core/services/patterns/patterns.h"
#include "core/services/quoted/quoted.h"
#include "core/services/senders/tables.h"

namespace kestiva::services::senders {

namespace {

using patterns::T;

constexpr size_t kWindowLines = 15;
// Measured in bytes on the cleaned line, so a non-ASCII letter uses up more than one of the 200.
constexpr size_t kMaxLineBytes = 200;

bool IsSeparatorRune(char32_t r) {
  return r == ' ' || r == ',' || r == '|' || r == 0x00B7 || r == 0x2022 || r == 0x2014 || r == 0x2013 || r == '-';
}

// The text without separator characters at either end.
std::string TrimSeparators(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len = 1;
    char32_t r = DecodeRune(s, start, &len);
    if (!IsSeparatorRune(r)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Steps back over UTF-8 continuation bytes to the first byte of the last character. An em dash
    // takes three bytes and could not be recognised from its last byte alone.
    size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    size_t len = 1;
    char32_t r = DecodeRune(s, back, &len);
    if (!IsSeparatorRune(r)) break;
    end = back;
  }
  return std::string(s.substr(start, end - start));
}

std::string LeadingSeparatorsDropped(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len = 1;
    char32_t r = DecodeRune(s, start, &len);
    if (!IsSeparatorRune(r)) break;
    start += len;
  }
  return std::string(s.substr(start));
}

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

size_t WordCount(std::string_view s) { return UnicodeFields(s).size(); }

// The pieces of `s` between the matches of `re`.
std::vector<std::string> SplitAll(std::string_view s, const RE2& re, size_t max_pieces = 0) {
  // With max_pieces set, the last piece holds the unsplit rest; 0 means no limit. Text without a
  // match, even empty text, still gives one piece, so the result is never empty.
  std::vector<std::string> out;
  size_t pos = 0;
  re2::StringPiece input(s.data(), s.size());
  re2::StringPiece m;
  while (pos <= s.size() && (max_pieces == 0 || out.size() + 1 < max_pieces) &&
         re.Match(input, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    size_t at = static_cast<size_t>(m.data() - s.data());
    if (m.empty()) {
      if (at >= s.size()) break;
      ++pos;
      continue;
    }
    out.emplace_back(s.substr(pos, at - pos));
    pos = at + m.size();
  }
  out.emplace_back(s.substr(std::min(pos, s.size())));
  return out;
}

// Trims the pieces and drops blank ones, so callers can choose a case by the number of real parts:
// "CTO", " " and "Acme" count as two.
std::vector<std::string> NonEmpty(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& p : in) {
    std::string t = Trim(p);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, size_t from, const std::string& sep) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

std::string TrailingStopsRemoved(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return Trim(s);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Keeps ASCII digits for counting the length of a phone number: "+1 415 555 0100" becomes
// "14155550100", 11 digits.
std::string onlyDigits(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

struct Fields {
  std::string title, company, tagline;
};

// Reads one line, with the name already removed, as title, company and tagline. The first dash
// separator parts the head from the tail, and the number of list parts in the head then selects
// the reading. "CTO, Acme — We build tools" has two head parts, so the tail is the tagline.
Fields splitSigFields(std::string_view text) {
  std::string t = Trim(text);
  Fields f;
  std::string head = t, tail;
  re2::StringPiece m;
  if (T().sigDashSeparator->Match(t, 0, t.size(), RE2::UNANCHORED, &m, 1)) {
    size_t at = static_cast<size_t>(m.data() - t.data());
    head = Trim(std::string_view(t).substr(0, at));
    tail = Trim(std::string_view(t).substr(at + m.size()));
  }
  std::vector<std::string> parts = NonEmpty(SplitAll(head, *T().sigListSeparator));
  if (parts.size() >= 2) {
    f.title = parts[0];
    f.company = Join(parts, 1, ", ");
    f.tagline = tail;
  } else if (parts.size() == 1 && !tail.empty()) {
    // One head part with a tail means the dashes themselves part the fields, so the whole text is
    // split again. "Founder — Acme — We build tools" gives title, company and tagline in that
    // order; with just two pieces the tagline stays empty.
    std::vector<std::string> pieces = NonEmpty(SplitAll(t, *T().sigDashSeparator));
    if (!pieces.empty()) f.title = pieces[0];
    if (pieces.size() > 1) f.company = pieces[1];
    if (pieces.size() > 2) f.tagline = Join(pieces, 2, " — ");
  } else if (parts.size() == 1) {
    // The limit of two pieces splits at the first match alone, so a company name that contains the
    // separator word again stays whole.
    std::vector<std::string> pieces = SplitAll(parts[0], *T().sigAtSeparator, 2);
    if (pieces.size() == 2) {
      f.title = pieces[0];
      f.company = pieces[1];
    } else {
      f.title = parts[0];
    }
  } else {
    f.tagline = tail;
  }
  f.title = TrailingStopsRemoved(f.title);
  f.company = TrailingStopsRemoved(f.company);
  // Overlong fields are cleared, not cut. This has to come before the tagline check, because a
  // tagline is kept only beside both a title and a company: dropping a long title drops the
  // tagline too, while a long company still leaves the title.
  if (runeCount(f.title) > 60) f.title.clear();
  if (runeCount(f.company) > 60) f.company.clear();
  f.tagline = Trim(f.tagline);
  if (f.title.empty() || f.company.empty() || runeCount(f.tagline) > 100) f.tagline.clear();
  return f;
}

std::string cleanSigLine(std::string_view line) {
  std::string s = Trim(line);
  RE2::GlobalReplace(&s, *T().sigMarkdownLink, "\\1");
  RE2::GlobalReplace(&s, *T().sigBracketedLink, "");
  RE2::GlobalReplace(&s, *T().sigEmphasis, "\\1");
  // Blanks are folded after the link and emphasis replacements, since removing a link from the
  // middle of a line can leave two blanks side by side.
  RE2::GlobalReplace(&s, *T().sigSpace, " ");
  return Trim(s);
}

// Plain, case-sensitive substring tests plus the phone pattern. A line that matches is not read as
// a title or company, and in parseFollowingLines it also ends the search.
bool isContactLine(std::string_view line) {
  return line.find("http") != std::string_view::npos || line.find('@') != std::string_view::npos ||
         line.find("www.") != std::string_view::npos || RE2::PartialMatch(line, *T().contactPhone);
}

// Accepts two to four words that each start with an upper-case letter and hold just letters,
// apostrophes, hyphens and full stops. "Best regards" fails on its second word. A text with a
// job-title word is refused, so that "Sales Director" is not taken for a person. Scripts without
// letter case do not pass.
bool looksLikePersonName(std::string_view text) {
  auto words = UnicodeFields(text);
  if (words.size() < 2 || words.size() > 4 || hasTitleWord(text)) return false;
  for (auto w : words) {
    size_t len = 1;
    char32_t first = DecodeRune(w, 0, &len);
    if (!u_isupper(static_cast<UChar32>(first))) return false;
    for (size_t i = 0; i < w.size(); i += len) {
      char32_t r = DecodeRune(w, i, &len);
      if (!(u_isalpha(static_cast<UChar32>(r)) || r == '\'' || r == '-' || r == '.')) return false;
    }
  }
  return true;
}

// Gives the display name without outer quotes, or "" when it cannot identify a signature line: it
// holds an @, equals the address, or has fewer than three runes. With "" the search goes by the
// shape of a person's name instead.
std::string cleanSenderName(std::string_view name, std::string_view address) {
  std::string_view s = TrimSpace(name);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  std::string out(s);
  if (out.empty() || out.find('@') != std::string::npos || EqualFoldASCII(out, TrimSpace(address)) ||
      runeCount(out) < 3) {
    return "";
  }
  return out;
}

struct Contacts {
  std::string phone, linkedin, twitter, github, website;
  bool any() const {
    return !phone.empty() || !linkedin.empty() || !twitter.empty() || !github.empty() || !website.empty();
  }
};

Contacts extractContacts(std::string_view block) {
  Contacts c;
  if (auto m = patterns::FindFirst(*T().linkedInProfile, block)) c.linkedin = *m;
  if (auto m = patterns::FindFirst(*T().twitterProfile, block)) c.twitter = *m;
  if (auto m = patterns::FindFirst(*T().gitHubProfile, block)) c.github = *m;
  re2::StringPiece input(block.data(), block.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos < block.size() && T().contactLink->Match(input, pos, block.size(), RE2::UNANCHORED, &m, 1)) {
    // Moves past the match by at least one byte, so the loop advances even on an empty match. The
    // offset is valid because the match points into block itself.
    pos = static_cast<size_t>(m.data() - block.data()) + std::max<size_t>(m.size(), 1);
    std::string link(m.data(), m.size());
    std::string lower = ToLowerASCII(link);
    // Links to these networks are passed over, so the website is the first link that is none of
    // them.
    if (lower.find("linkedin.com") != std::string::npos || lower.find("twitter.com") != std::string::npos ||
        lower.find("github.com") != std::string::npos || lower.find("x.com/") != std::string::npos) {
      continue;
    }
    while (!link.empty() && std::string_view(".,);]").find(link.back()) != std::string_view::npos) link.pop_back();
    c.website = link;
    break;
  }
  if (auto p = patterns::FindFirst(*T().contactPhone, block)) {
    // Just the first phone match is considered. With fewer than 7 or more than 15 digits it is
    // dropped, and no later match is tried.
    size_t digits = onlyDigits(*p).size();
    if (digits >= 7 && digits <= 15) c.phone = Trim(*p);
  }
  return c;
}

// Splits at each LF and keeps blank lines. Text ending in LF gives a final empty line, so line
// positions match the original text.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Reads the one or two lines below a line that holds the name alone. The window has no blank
// lines, so a gap under the name does not matter. A contact line, one of more than eight words, or
// one ending in "?" or "!" stops the reading.
Fields parseFollowingLines(const std::vector<std::string>& window, size_t pos) {
  std::vector<std::string> taken;
  for (size_t i = pos + 1; i < window.size() && taken.size() < 2; ++i) {
    std::string l = cleanSigLine(window[i]);
    if (l.empty() || isContactLine(l) || WordCount(l) > 8 || EndsWith(l, "?") || EndsWith(l, "!")) break;
    taken.push_back(std::move(l));
  }
  Fields out;
  if (taken.empty()) return out;
  Fields first = splitSigFields(taken[0]);
  // A first line that yields a company by itself, such as "CTO, Acme", is complete, and the second
  // line is not consulted.
  if (!first.company.empty()) {
    out.title = first.title;
    out.company = first.company;
    return out;
  }
  size_t words = WordCount(taken[0]);
  if (words > 6) return out;
  // Four or more words ending in a full stop read as a sentence, not a title; a short "Sales Mgr."
  // still passes and loses its stop.
  if (EndsWith(taken[0], ".") && words > 3) return out;
  out.title = TrailingStopsRemoved(taken[0]);
  // A second line with a title word is more likely another role than a company, so the company is
  // left empty.
  if (taken.size() > 1 && !hasTitleWord(taken[1])) out.company = TrailingStopsRemoved(taken[1]);
  return out;
}

struct Anchored {
  std::string block;
  Fields fields;
  bool byName = false;
};

std::optional<Anchored> findAnchoredSignature(std::string_view text, const std::string& name) {
  std::vector<std::string> lines = Lines(text);
  // The last 15 non-blank lines, with where each stands in the text.
  std::vector<size_t> at;
  // Walks upwards and inserts at the front, which keeps the positions in text order. They are
  // needed later to cut the block from the full text, blank lines included.
  for (size_t i = lines.size(); i-- > 0 && at.size() < kWindowLines;) {
    if (!TrimSpace(lines[i]).empty()) at.insert(at.begin(), i);
  }
  std::vector<std::string> window;
  for (size_t i : at) window.push_back(lines[i]);
  const std::string lower_name = ToLowerUnicode(name);
  // Searches from the bottom up, so the lowest line that gives an accepted title wins.
  for (size_t w = window.size(); w-- > 0;) {
    std::string line = cleanSigLine(window[w]);
    if (line.empty() || line.size() > kMaxLineBytes) continue;
    std::string remainder;
    bool by_name = false;
    std::string lower_line = ToLowerUnicode(line);
    // Compares in lower case but cuts the original line at the same byte offset. The second test
    // makes sure that lowering that prefix did not change its length, as it does for some letters;
    // otherwise the cut could fall in the wrong place.
    if (!lower_name.empty() && lower_line.compare(0, lower_name.size(), lower_name) == 0 &&
        ToLowerUnicode(std::string_view(line).substr(0, lower_name.size())).size() == lower_name.size()) {
      std::string_view after = std::string_view(line).substr(lower_name.size());
      if (!after.empty()) {
        size_t len = 1;
        // The name has to end here: with the name "Jane Doe", the line "Jane Doerr, CTO" goes on
        // with "r" and is skipped altogether, without trying the person-name route.
        if (!IsSeparatorRune(DecodeRune(after, 0, &len))) continue;
      }
      remainder = std::string(after);
      by_name = true;
    } else {
      re2::StringPiece m;
      if (!T().sigFirstField->Match(line, 0, line.size(), RE2::UNANCHORED, &m, 1)) continue;
      std::string candidate = Trim(TrimSeparators(std::string_view(m.data(), m.size())));
      if (!looksLikePersonName(candidate)) continue;
      remainder = line.substr(std::min(candidate.size(), line.size()));
    }
    remainder = Trim(remainder);
    Fields f;
    if (!remainder.empty()) {
      remainder = LeadingSeparatorsDropped(remainder);
      if (w + 1 < window.size()) {
        std::string next = cleanSigLine(window[w + 1]);
        if (!next.empty() && !isContactLine(next)) {
          bool comma = EndsWith(remainder, ",");
          // The added blanks give a dash at the very end, as in "Founder —", a blank on both
          // sides. A trailing comma joins the next line whatever its length; a dash does so just
          // for a line under five words without a title word, so that prose is not pulled in.
          bool dashed = RE2::PartialMatch(" " + remainder + " ", *T().sigDashSeparator) && WordCount(next) < 5 &&
                        !hasTitleWord(next);
          if (comma || dashed) remainder += " " + next;
        }
      }
      f = splitSigFields(remainder);
    } else {
      f = parseFollowingLines(window, w);
      f.tagline.clear();
    }
    // Without a known title word the line is no anchor, and the search goes on upwards.
    if (f.title.empty() || !hasTitleWord(f.title)) continue;
    Anchored a;
    std::vector<std::string> rest(lines.begin() + static_cast<long>(at[w]), lines.end());
    a.block = Join(rest, 0, "\n");
    a.fields = f;
    a.byName = by_name;
    return a;
  }
  return std::nullopt;
}

// Returns the block and whether a delimiter marked it. The text after the first delimiter wins;
// otherwise the last paragraph is taken, up to ten lines. Blank lines at the foot are skipped
// until a first line is taken, and the next blank one ends the paragraph.
std::pair<std::string, bool> extractSignatureBlock(std::string_view text) {
  re2::StringPiece m;
  if (T().signatureSeparator->Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t end = static_cast<size_t>(m.data() - text.data()) + m.size();
    return {Trim(text.substr(end)), true};
  }
  std::vector<std::string> lines = Lines(text);
  std::vector<std::string> taken;
  for (size_t i = lines.size(); i-- > 0 && taken.size() < 10;) {
    std::string t = Trim(lines[i]);
    if (t.empty()) {
      if (!taken.empty()) break;
      continue;
    }
    taken.insert(taken.begin(), std::move(t));
  }
  return {Join(taken, 0, "\n"), false};
}

// Takes the first line that fits the title and company pattern in full and has a title word.
// Contact lines, sentences and lines of nine or more words are passed over.
Fields extractTitleCompany(std::string_view block) {
  for (const auto& raw : Lines(block)) {
    std::string l = cleanSigLine(raw);
    if (l.empty() || isContactLine(l) || WordCount(l) >= 9 || EndsWith(l, ".") || EndsWith(l, "!") ||
        EndsWith(l, "?")) {
      continue;
    }
    std::string title, company;
    if (RE2::FullMatch(l, *T().titleCompany, &title, &company) && hasTitleWord(title)) {
      Fields f;
      f.title = Trim(title);
      f.company = Trim(company);
      return f;
    }
  }
  return {};
}

// Contact fields are filled from the block in any case; title and company have to earn their
// place. An anchored line that is refused below does not fall back to extractTitleCompany.
ParsedSignature parseTopPost(std::string_view text, const std::string& name) {
  ParsedSignature out;
  auto anchored = findAnchoredSignature(text, name);
  std::string block;
  bool delimited = false;
  if (anchored) {
    block = anchored->block;
  } else {
    std::tie(block, delimited) = extractSignatureBlock(text);
  }
  out.Raw = Trim(block);
  Contacts c = extractContacts(block);
  out.Phone = c.phone;
  out.LinkedIn = c.linkedin;
  out.Twitter = c.twitter;
  out.GitHub = c.github;
  out.Website = c.website;
  if (anchored) {
    // A line matched only by the shape of a person's name needs a phone or link in the block, as
    // it might name someone else in the text.
    if (anchored->byName || c.any()) {
      out.Title = anchored->fields.title;
      out.Company = anchored->fields.company;
      out.Tagline = anchored->fields.tagline;
    }
  } else if (delimited || c.any()) {
    Fields f = extractTitleCompany(block);
    out.Title = f.title;
    out.Company = f.company;
  }
  return out;
}

// CR LF to LF, then invalid UTF-8 repaired.
std::string foldedRepaired(std::string text) {
  if (text.find('\r') != std::string::npos) {
    size_t w = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      // Drops a CR only in front of LF; a lone CR stays. Writing in place works because w never
      // runs ahead of i.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      text[w++] = text[i];
    }
    text.resize(w);
  }
  return patterns::Repair(text);
}

std::string normalizeSigBody(std::string_view body) {
  std::string text(body);
  if (patterns::Search(*T().sigHTML, text)) text = mailtext::FromHTML(text);
  return foldedRepaired(std::move(text));
}

ParsedSignature parseText(const std::string& text, std::string_view sender_address, std::string_view sender_name) {
  std::string name = cleanSenderName(sender_name, sender_address);
  ParsedSignature out = parseTopPost(quoted::stripQuoted(text), name);
  // Without an address the quoted messages cannot be matched to the sender, so the top post's
  // result stands.
  if (!out.Title.empty() || TrimSpace(sender_address).empty()) return out;
  for (const auto& msg : quoted::ownQuotedMessages(text, sender_address, sender_name)) {
    ParsedSignature q = parseTopPost(quoted::stripQuoted(msg), name);
    if (q.Title.empty()) continue;
    // These three are replaced together so that they come from one message. Contact details
    // already found in the newer reply are kept, and just the gaps are filled.
    out.Title = q.Title;
    out.Company = q.Company;
    out.Tagline = q.Tagline;
    auto fill = [](std::string& have, const std::string& got) {
      if (have.empty()) have = got;
    };
    fill(out.Phone, q.Phone);
    fill(out.LinkedIn, q.LinkedIn);
    fill(out.Twitter, q.Twitter);
    fill(out.GitHub, q.GitHub);
    fill(out.Website, q.Website);
    fill(out.Raw, q.Raw);
    break;
  }
  return out;
}

}  // namespace

bool ParsedSignature::hasContact() const {
  return !Phone.empty() || !Title.empty() || !Company.empty() || !LinkedIn.empty() || !Twitter.empty() ||
         !GitHub.empty() || !Website.empty();
}

ParsedSignature ParseSenderSignature(std::string_view body, std::string_view sender_address,
                                     std::string_view sender_name) {
  return parseText(normalizeSigBody(body), sender_address, sender_name);
}

// Skips the HTML test but folds and repairs like the other entry point, so parseText gets the same
// form of text from both.
ParsedSignature ParseSenderSignatureText(std::string_view canonical, std::string_view sender_address,
                                         std::string_view sender_name) {
  return parseText(foldedRepaired(std::string(canonical)), sender_address, sender_name);
}

}  // namespace kestiva::services::senders
