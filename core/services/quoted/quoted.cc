// Top posts and the sender's own quoted messages; see quoted.h.
#include "core/services/quoted/quoted.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/services/patterns/patterns.h"

namespace kestiva::services::quoted {

namespace {

namespace pt = kestiva::services::patterns;

// Only a CR directly before an LF is dropped; a lone CR stays as an ordinary byte. stripQuotedCut
// repeats this test to map an offset back, so the two must change together.
std::string FoldCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// Start of the first match of re in s at or after `from`, and its end.
std::optional<std::pair<size_t, size_t>> FirstMatch(const re2::RE2& re, const std::string& s, size_t from = 0) {
  re2::StringPiece m;
  // The check on `from` lets a caller step one byte past the end, as FoldedCut does after an empty
  // match there, and get "no match".
  if (from > s.size() || !re.Match(s, from, s.size(), re2::RE2::UNANCHORED, &m, 1)) return std::nullopt;
  // The match is a view into s, so the pointer difference is an offset from the start of s, not
  // from `from`.
  size_t at = static_cast<size_t>(m.data() - s.data());
  return std::make_pair(at, at + m.size());
}

// The cut of stripQuoted in the folded text; `s` is folded and repaired.
size_t FoldedCut(const std::string& s) {
  const auto& t = pt::T();
  // Each step below can only move the cut towards the start. If none applies, it stays at s.size()
  // and the whole text is kept.
  size_t cut = s.size();
  // Attribution, the two banners and the header line.
  for (size_t idx : {0u, 2u, 3u, 4u}) {
    if (auto m = FirstMatch(*t.stripQuoted[idx], s)) cut = std::min(cut, m->first);
  }
  // An attribution that a mail program wrapped: its line, then a line that
  // ends in "wrote:" (perhaps quoted).
  for (size_t from = 0; auto m = FirstMatch(*t.stripQuoted[1], s, from);) {
    size_t line = m->second;
    // Only a match that stops right at an LF can have its tail on the next line.
    if (line < s.size() && s[line] == '\n') {
      size_t next_end = s.find('\n', line + 1);
      std::string_view next(s.data() + line + 1, (next_end == std::string::npos ? s.size() : next_end) - line - 1);
      while (!next.empty() && (next.front() == '>' || next.front() == ' ')) next.remove_prefix(1);
      next = TrimSpace(next);
      if (next.size() >= 6 && next.substr(next.size() - 6) == "wrote:") {
        cut = std::min(cut, m->first);
        // Matches are found from front to back, so the first confirmed one is also the earliest.
        break;
      }
    }
    // An empty match must still advance by one byte, or the loop would find it again forever.
    from = m->second > m->first ? m->second : m->first + 1;
  }
  // Two ">" lines in a row start a quote.
  int run = 0;
  size_t run_start = 0;
  for (size_t pos = 0; pos <= s.size();) {
    size_t nl = s.find('\n', pos);
    size_t end = nl == std::string::npos ? s.size() : nl;
    std::string_view trimmed = TrimSpace(std::string_view(s).substr(pos, end - pos));
    // A blank line fails this test too, so it resets the run like any other unquoted line.
    if (!trimmed.empty() && trimmed.front() == '>') {
      if (run == 0) run_start = pos;
      ++run;
      if (run == 2) {
        // The cut goes to the first line of the pair, not the second. In "top\n> one\n>
        // two\nafter" the second line is met at pos 10 with the cut at 21, and the cut becomes 4.
        if (pos < cut) cut = run_start;
        break;
      }
    } else {
      run = 0;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return cut;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a longer suffix the subtraction would wrap around and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// The text with every white-space character removed.
std::string WithoutSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(s, i, &len);
    // The original bytes are copied rather than encoded again from the decoded character.
    if (!IsUnicodeSpace(r)) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// Filled once by ownQuotedMessages. The address is not empty by the time NamesSender runs; an
// empty one would be found in every text, and everybody would count as the sender.
struct Sender {
  std::string address;   // trimmed, lower-cased
  std::string local;     // before the "@"
  std::string name_key;  // lower-cased, no white space; empty unless two words
};

// Whether an attribution or "From:" text names the sender.
bool NamesSender(const Sender& who, std::string_view text) {
  // name_key is built without white space too, so a name matches however it was spaced or wrapped.
  std::string s = pt::RepairSameLength(ToLowerUnicode(WithoutSpace(text)));
  if (s.find(who.address) != std::string::npos) return true;
  if (who.name_key.empty() || s.find(who.name_key) == std::string::npos) return false;
  re2::StringPiece input(s);
  re2::StringPiece m;
  while (pt::T().ownQuotedAddress->Match(input, 0, input.size(), re2::RE2::UNANCHORED, &m, 1)) {
    std::string_view addr(m.data(), m.size());
    if (addr.substr(0, addr.find('@')) == who.local) return true;
    // Continue behind this address, since a later one in the same text may still fit.
    input.remove_prefix(static_cast<size_t>(m.data() - input.data()) + m.size());
  }
  return false;
}

// Tests the same two banner patterns that FoldedCut cuts at.
bool IsBanner(std::string_view text) {
  std::string s = pt::RepairSameLength(text);
  return re2::RE2::PartialMatch(s, *pt::T().stripQuoted[2]) || re2::RE2::PartialMatch(s, *pt::T().stripQuoted[3]);
}

}  // namespace

size_t stripQuotedCut(std::string_view text) {
  std::string folded = FoldCRLF(text);
  // The repaired copy has the same length as the folded text, so the cut holds for both.
  size_t cut = FoldedCut(pt::RepairSameLength(folded));
  // Back to the text as given: every CR LF before the cut was one byte more.
  size_t folded_pos = 0, i = 0;
  // For "ab\r\n> q\r\n> r" the folded cut is 3 and i stops at 4. If the cut falls on a folded LF,
  // i stops before its CR, so the pair is not split.
  while (folded_pos < cut && i < text.size()) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    ++i;
    ++folded_pos;
  }
  return i;
}

std::string stripQuoted(std::string_view text) {
  std::string folded = FoldCRLF(text);
  // The cut is found in the repaired copy but applied to the folded text, so broken bytes come
  // back unchanged.
  folded.resize(FoldedCut(pt::RepairSameLength(folded)));
  return folded;
}

quotedLine splitQuoteDepth(std::string_view line) {
  quotedLine out;
  size_t i = 0;
  for (;;) {
    // j looks ahead over blanks, and i follows only when a marker is found. Blanks after the last
    // marker therefore still belong to the text.
    size_t j = i;
    while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
    if (j < line.size() && line[j] == '>') {
      ++out.depth;
      i = j + 1;
      continue;
    }
    break;
  }
  std::string_view rest = out.depth > 0 ? line.substr(i) : line;
  if (out.depth > 0 && !rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  // The text is copied, so the result does not depend on the buffer behind `line`.
  out.text = std::string(rest);
  return out;
}

bool isHeaderLine(std::string_view text) {
  std::string s = ToLowerASCII(TrimSpace(text));
  // "from:" is left out on purpose of this list's use: ownQuotedMessages treats such a line as the
  // start of a message, not as part of the block below it.
  for (std::string_view p : {"sent:", "date:", "to:", "cc:", "subject:", "reply-to:"}) {
    // compare shortens its range when s is shorter than the prefix, so no length check is needed.
    if (s.compare(0, p.size(), p) == 0) return true;
  }
  return false;
}

std::vector<std::string> ownQuotedMessages(std::string_view body, std::string_view sender_address,
                                           std::string_view sender_name) {
  std::vector<std::string> results;
  Sender who;
  who.address = ToLowerUnicode(TrimUnicodeSpace(sender_address));
  if (who.address.empty()) return results;
  size_t at = who.address.find('@');
  // Without an "@", or with one in front, the whole address serves as the local part, which is
  // therefore never empty.
  who.local = at == std::string::npos || at == 0 ? who.address : who.address.substr(0, at);
  if (UnicodeFields(sender_name).size() >= 2) who.name_key = ToLowerUnicode(WithoutSpace(sender_name));

  std::string folded = FoldCRLF(body);
  std::vector<quotedLine> lines;
  for (size_t pos = 0; pos <= folded.size();) {
    size_t nl = folded.find('\n', pos);
    size_t end = nl == std::string::npos ? folded.size() : nl;
    lines.push_back(splitQuoteDepth(std::string_view(folded).substr(pos, end - pos)));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  auto join = [](const std::vector<std::string>& kept) {
    std::string out;
    for (size_t k = 0; k < kept.size(); ++k) {
      if (k) out.push_back('\n');
      out += kept[k];
    }
    return out;
  };

  size_t i = 0;
  // A pass adds at most one result, so testing the size here is enough to hold the limit.
  while (i < lines.size() && results.size() < 3) {
    const quotedLine& line = lines[i];
    std::string_view trimmed = TrimSpace(line.text);
    if (trimmed.substr(0, 3) == "On ") {
      // The attribution, joined from up to three lines of its depth.
      std::string attribution(trimmed);
      size_t last = i;
      // Joining stops at "wrote:", at a change of depth, or after line i + 2.
      while (!EndsWith(attribution, "wrote:") && last + 1 < lines.size() && last - i + 1 < 3 &&
             lines[last + 1].depth == line.depth) {
        ++last;
        attribution += " ";
        attribution += TrimSpace(lines[last].text);
      }
      if (!EndsWith(attribution, "wrote:") || !NamesSender(who, attribution)) {
        // Step by one line only, so that the lines just joined are also tried as starts of their
        // own.
        ++i;
        continue;
      }
      std::vector<std::string> kept;
      size_t j = last + 1;
      for (; j < lines.size(); ++j) {
        const quotedLine& q = lines[j];
        // A blank line at this depth or above does not end the message; only one with text does.
        if (q.depth <= line.depth && !TrimSpace(q.text).empty()) break;
        // Only lines exactly one level deeper belong to this message. Still deeper ones are quotes
        // inside it and are passed over.
        if (q.depth == line.depth + 1) kept.push_back(q.text);
      }
      if (!kept.empty()) results.push_back(join(kept));
      // Deeper quoted messages inside are examined too.
      i = last + 1;
      continue;
    }
    if (StartsWithFold(trimmed, "from:") && NamesSender(who, trimmed)) {
      // The header lines directly below are skipped. A blank line is not a header line, so it ends
      // the skipping and becomes the first line kept.
      size_t j = i + 1;
      while (j < lines.size() && lines[j].depth == line.depth && isHeaderLine(lines[j].text)) ++j;
      std::vector<std::string> kept;
      for (; j < lines.size() && lines[j].depth >= line.depth; ++j) {
        const quotedLine& q = lines[j];
        // This style puts the message at the same depth as its header, so deeper lines are quotes
        // within it, and a shallower line ends the loop.
        if (q.depth != line.depth) continue;
        std::string_view t = TrimSpace(q.text);
        if (StartsWithFold(t, "from:") || IsBanner(q.text) || (t.substr(0, 3) == "On " && EndsWith(t, "wrote:"))) {
          break;
        }
        kept.push_back(q.text);
      }
      if (!kept.empty()) results.push_back(join(kept));
      // Resume at the line that ended the message, as it may itself open another one. Unlike after
      // an attribution, the deeper lines passed over are not examined again.
      i = j > i ? j : i + 1;
      continue;
    }
    ++i;
  }
  return results;
}

}  // namespace kestiva::services::quoted
