// Finding document links in one message: an HTML scan over tokens (anchors,
// document chips, quote regions) or a line scan of the plain body, then a
// merge by file id that keeps the best title seen for each file.
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/drivelinks/drivelinks.h"
#include "core/html/tokenizer.h"

namespace kestiva::drivelinks {
namespace {

// Counted in code points, not bytes, and the single spaces CleanTitle puts between words count
// too.
constexpr size_t kMaxTitleRunes = 200;

// Link texts that name an action or a product instead of the document, so they make no title.
// UsableLinkText compares against them after lower-casing and after trimming punctuation at both
// ends, so an entry with a capital letter or a closing period could not match. The array size is
// spelled out and has to grow with the list.
constexpr std::array<std::string_view, 49> kGenericLinkTexts = {
    "open", "open in docs", "open in sheets", "open in slides", "open in forms", "open in drive",
    "open in google docs", "open in google sheets", "open in google slides", "open in google forms",
    "open in google drive", "open document", "open spreadsheet", "open presentation", "open form",
    "open file", "open folder", "open link", "view", "view document", "view file", "view folder",
    "view in drive", "view in google drive", "here", "click here", "link", "this link", "the link",
    "download", "edit", "start editing", "fill out form", "respond", "go to document", "google docs",
    "google sheets", "google slides", "google forms", "google drive", "docs", "sheets", "slides",
    "drive", "document", "spreadsheet", "presentation", "file", "folder",
};

// Last resort for a title. A kind not listed here, "file" included, gets the general wording of
// the last line.
std::string_view DefaultTitle(std::string_view kind) {
  if (kind == "doc") return "Google Doc";
  if (kind == "sheet") return "Google Sheet";
  if (kind == "slides") return "Google Slides";
  if (kind == "form") return "Google Form";
  if (kind == "drawing") return "Google Drawing";
  if (kind == "folder") return "Drive folder";
  return "Drive file";
}

// An empty result means the icon says nothing about the kind, and Add then tries the extension of
// the title.
std::string_view IconWordKind(std::string_view word) {
  if (word == "form") return "form";
  if (word == "word" || word == "document") return "doc";
  if (word == "excel" || word == "spreadsheet") return "sheet";
  if (word == "drawing") return "drawing";
  if (word == "powerpoint" || word == "presentation") return "slides";
  return {};
}

// Expects the extension in lower case and without its dot. The returned views point at literals,
// so they outlive the argument.
std::string_view ExtensionKind(std::string_view ext) {
  if (ext == "doc" || ext == "docx" || ext == "odt" || ext == "rtf") return "doc";
  if (ext == "xls" || ext == "xlsx" || ext == "ods" || ext == "csv") return "sheet";
  if (ext == "ppt" || ext == "pptx" || ext == "odp") return "slides";
  return {};
}

// Input is valid UTF-8 everywhere below (bodies are repaired on entry).
std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // DecodeRune reports the byte length of the rune through len, which the loop step uses to move
  // on. The lower-case form may take a different number of bytes, so offsets found in the result
  // must not be used on the original string.
  for (size_t i = 0, len = 0; i < s.size(); i += len) AppendRune(out, u_tolower(DecodeRune(s, i, &len)));
  return out;
}

bool IsPunctSymbolOrSpace(char32_t r) {
  if (IsUnicodeSpace(r)) return true;
  switch (u_charType(r)) {
    case U_DASH_PUNCTUATION: case U_START_PUNCTUATION: case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION: case U_OTHER_PUNCTUATION: case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION: case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// Strips both ends and leaves the middle alone: "[Open in Docs]" becomes "Open in Docs", and a
// text made of symbols alone becomes empty. The result is a view into s.
std::string_view TrimPunctSymbolSpace(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && IsPunctSymbolOrSpace(DecodeRune(s, 0, &len))) s.remove_prefix(len);
  while (!s.empty()) {
    // Finds the last rune by stepping back over UTF-8 continuation bytes (binary 10xxxxxx), since
    // the last byte alone may be just part of one.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!IsPunctSymbolOrSpace(DecodeRune(s, start, &len))) break;
    s = s.substr(0, start);
  }
  return s;
}

// Cheap substring test that spares most of the work on text without a matching host. It knows
// three spellings, so a host in another mix of cases does not pass.
bool MayContain(std::string_view text) {
  return text.find("google.com") != std::string_view::npos || text.find("GOOGLE.COM") != std::string_view::npos ||
         text.find("Google.com") != std::string_view::npos;
}

// Case-sensitive, and the two phrases differ in the first letter of "forwarded", so neither search
// covers the other.
bool IsForwardMarker(std::string_view text) {
  return text.find("Forwarded message") != std::string_view::npos ||
         text.find("Begin forwarded message") != std::string_view::npos;
}

// Any number of reply prefixes may come before the forward prefix: "Re: Fwd: Plan" matches, "Re:
// Plan" does not.
bool IsForwardSubject(std::string_view subject) {
  static const re2::RE2 kForward(R"((?i)^\s*(?:(?:re|aw|sv)\s*:\s*)*(?:fwd?|fw|wg|tr|rv)\s*:)");
  return re2::RE2::PartialMatch(ToValidUTF8(subject), kForward);
}

// Turns raw text into a one-line title: image placeholders and runs of white space become one
// space, and the length is capped. "  Q3 \n plan " gives "Q3 plan". Text with nothing visible
// gives an empty string, which callers take as no title.
std::string CleanTitle(std::string_view raw) {
  static const re2::RE2 kImage(R"(\[image:[^\]]*\])");
  std::string s(raw);
  re2::RE2::GlobalReplace(&s, kImage, " ");
  std::string out;
  size_t runes = 0;
  bool pending_space = false;
  for (size_t i = 0, len = 0; i < s.size() && runes < kMaxTitleRunes; i += len) {
    char32_t r = DecodeRune(s, i, &len);
    // Zero-width characters vanish without acting as a space, so a word split by one is joined
    // again.
    if (r == 0x200B || r == 0x200C || r == 0x200D || r == 0xFEFF) continue;
    if (IsUnicodeSpace(r)) {
      // The space is just noted here and written when a visible rune follows, so white space at
      // the start or end adds nothing.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      ++runes;
      pending_space = false;
      // The space itself can use up the limit. With 199 runes written it becomes the 200th, the
      // loop stops, and the final trim takes it off again.
      if (runes == kMaxTitleRunes) break;
    }
    out.append(s, i, len);
    ++runes;
  }
  return std::string(TrimUnicodeSpace(out));
}

// Tells whether a link's text can name the document. Text that starts like an address or contains
// one of the two link hosts is refused, as are texts of symbols alone and the generic phrases.
bool UsableLinkText(std::string_view text) {
  std::string lower = ToLowerUnicode(text);
  if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("www.")) return false;
  if (lower.find(kHosts.Document) != std::string::npos || lower.find(kHosts.Drive) != std::string::npos) return false;
  std::string_view core = TrimPunctSymbolSpace(lower);
  if (core.empty()) return false;
  return std::find(kGenericLinkTexts.begin(), kGenericLinkTexts.end(), core) == kGenericLinkTexts.end();
}

// Takes the document name out of a sharing notice's subject. It runs from the first opening quote
// to the last closing one, so quotes inside the name survive: 'shared "The "big" plan" with you'
// gives 'The "big" plan'. The lower-cased copy serves just for the keyword test; offsets come from
// the subject itself.
std::string ShareSubjectTitle(std::string_view subject) {
  std::string lower = ToLowerUnicode(subject);
  if (lower.find("shared") == std::string::npos && lower.find("invitation to") == std::string::npos) return {};
  size_t open = std::string_view::npos, open_len = 0;
  for (size_t i = 0, len = 0; i < subject.size(); i += len) {
    char32_t r = DecodeRune(subject, i, &len);
    if (r == '"' || r == 0x201C) {
      open = i;
      open_len = len;
      break;
    }
  }
  if (open == std::string_view::npos) return {};
  std::string_view rest = subject.substr(open + open_len);
  size_t close = std::string_view::npos;
  for (size_t i = 0, len = 0; i < rest.size(); i += len) {
    char32_t r = DecodeRune(rest, i, &len);
    if (r == '"' || r == 0x201D) close = i;
  }
  // No closing quote, or nothing between the quotes, means no title.
  if (close == std::string_view::npos || close == 0) return {};
  return CleanTitle(rest.substr(0, close));
}

// Reads the kind from an icon's file name: "icon_1_spreadsheet_x32.png" yields the word
// "spreadsheet" and so "sheet". The address must also contain the icon domain, or any image with a
// similar name would count.
std::string_view IconKind(std::string_view icon) {
  static const re2::RE2 kIcon(R"(icon_\d+_([a-z0-9]+)_(?:list|x\d+)\.png)");
  if (icon.find(kHosts.IconDomain) == std::string_view::npos) return {};
  std::string word;
  if (!re2::RE2::PartialMatch(ToLowerUnicode(icon), kIcon, &word)) return {};
  return IconWordKind(word);
}

// "http://" or "https://" and a run of characters that cannot end a link in
// running text.
const re2::RE2& BareAddress() {
  static const re2::RE2 kBare(R"(https?://[^\s<>()\[\]{}"']+)");
  return kBare;
}

std::string_view TrimAddressEnd(std::string_view a) {
  while (!a.empty() && std::string_view(".,;:!?*").find(a.back()) != std::string_view::npos) a.remove_suffix(1);
  return a;
}

struct Candidate {
  DriveLink link;
  // Where the title came from: 3 a document chip, 2 the link text, 1 the subject of a sharing
  // notice, 0 the default for the kind. Finish lets a higher rank replace a lower one.
  int rank = 0;
  // Found in quoted text; Finish uses such links just when the message is a forward.
  bool quoted = false;
};

// Collects candidates from one body and merges them at the end. One of the two scans runs first,
// then Finish. The subject is fetched on demand, at most once, through a reference, so the
// function passed in must outlive this object.
class Extractor {
 public:
  explicit Extractor(const std::function<std::string()>& subject) : subject_source_(subject) {}

  void ScanHTML(std::string_view body);
  void ScanPlain(std::string_view body);
  std::vector<DriveLink> Finish();

 private:
  // The link currently open. Its text gathers in pieces until CloseAnchor; span_text holds the
  // part inside spans, which for a chip is the preferred title.
  struct Anchor {
    std::string href, text, span_text, icon;
    int span_depth = 0;
    bool chip = false;
  };
  // An open element followed by tag name. depth counts nested elements of the same name, so in a
  // quoting div an inner div moves it from 1 to 2 and back, and the region ends when its own end
  // tag brings it to 0.
  struct Region {
    std::string tag;
    int depth = 0;
  };

  void LoadSubject() {
    if (subject_loaded_) return;
    // Set before the source is called, so an empty subject is not asked for again.
    subject_loaded_ = true;
    std::string subject = subject_source_ ? ToValidUTF8(subject_source_()) : std::string();
    share_title_ = ShareSubjectTitle(subject);
    forward_subject_ = IsForwardSubject(subject);
  }
  bool Full() const { return candidates_.size() >= kMaxCandidates; }
  void Add(std::string_view address, std::string_view text, std::string_view title, std::string_view icon,
           bool quoted);
  void AddBareAddresses(std::string_view text, bool quoted, const std::vector<std::string>& except = {});
  void CloseAnchor(bool quoted);

  const std::function<std::string()>& subject_source_;
  bool subject_loaded_ = false;
  std::string share_title_;
  bool forward_subject_ = false;
  bool forward_marker_ = false;
  std::vector<Candidate> candidates_;

  std::optional<Anchor> anchor_;
  std::string chip_icon_;  // first image inside the open chip region
};

// Turns one address into a candidate, or does nothing if ParseURL refuses it or the list is full.
// The title is sought in the order chip title, link text, sharing subject, default.
void Extractor::Add(std::string_view address, std::string_view text, std::string_view title,
                    std::string_view icon, bool quoted) {
  if (Full()) return;
  auto link = ParseURL(address);
  if (!link) return;
  Candidate c{std::move(*link), 0, quoted};
  if (std::string t = CleanTitle(title); !t.empty()) {
    c.link.Title = std::move(t);
    c.rank = 3;
  } else if (std::string lt = CleanTitle(text); !lt.empty() && UsableLinkText(text)) {
    c.link.Title = std::move(lt);
    c.rank = 2;
  } else {
    // Reached when neither chip nor link text gave a title, so a message whose links name
    // themselves does not cost a subject lookup here.
    LoadSubject();
    if (!share_title_.empty()) {
      c.link.Title = share_title_;
      c.rank = 1;
    }
  }
  // The address did not tell the type, so the icon is asked first and then the title's extension:
  // "budget.xlsx" has its dot at 6, "xlsx" follows, and the kind becomes "sheet". A title ending
  // in a dot has no extension.
  if (c.link.Kind == "file") {
    std::string_view kind = IconKind(icon);
    if (kind.empty()) {
      size_t dot = c.link.Title.rfind('.');
      if (dot != std::string::npos && dot + 1 < c.link.Title.size()) {
        kind = ExtensionKind(ToLowerUnicode(std::string_view(c.link.Title).substr(dot + 1)));
      }
    }
    if (!kind.empty()) c.link.Kind = kind;
  }
  // Has to follow the narrowing of the kind, or a file recognised as a sheet would be titled
  // "Drive file".
  if (c.link.Title.empty()) c.link.Title = DefaultTitle(c.link.Kind);
  candidates_.push_back(std::move(c));
}

void Extractor::AddBareAddresses(std::string_view text, bool quoted, const std::vector<std::string>& except) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  // FindAndConsume hands back capture groups, not the whole match, so the pattern is wrapped in
  // one.
  static const re2::RE2 kCapture("(" + BareAddress().pattern() + ")");
  while (!Full() && re2::RE2::FindAndConsume(&input, kCapture, &match)) {
    std::string_view address = TrimAddressEnd(std::string_view(match.data(), match.size()));
    // These were already added with a label. Adding them again would use up candidate slots and
    // could fetch the subject for nothing.
    if (std::find(except.begin(), except.end(), address) != except.end()) continue;
    Add(address, "", "", "", quoted);
  }
}

// Adds the open link, if there is one. The anchor is moved out and reset first, so the several
// places that may end a link can each call this without adding it twice.
void Extractor::CloseAnchor(bool quoted) {
  if (!anchor_) return;
  Anchor a = std::move(*anchor_);
  anchor_.reset();
  std::string_view title;
  // Just a chip supplies a title of rank 3; for other links the text goes through the
  // UsableLinkText test in Add.
  if (a.chip) title = TrimUnicodeSpace(a.span_text).empty() ? a.text : a.span_text;
  // A chip's anchor without an image of its own shows the chip's icon.
  std::string_view icon = a.icon.empty() && a.chip ? std::string_view(chip_icon_) : std::string_view(a.icon);
  Add(a.href, a.text, title, icon, quoted);
}

// Substring match on the lower-cased class attribute, so the needle must be lower case and
// "gmail_quote" also finds "gmail_quote_container".
bool HasClass(const html::Token& t, std::string_view needle) {
  const html::Attribute* cls = t.Attr("class");
  return cls && ToLowerASCII(cls->value).find(needle) != std::string::npos;
}

bool IsQuoteStart(const html::Token& t) {
  if (HasClass(t, "gmail_quote") || HasClass(t, "yahoo_quoted") || HasClass(t, "protonmail_quote")) return true;
  if (t.data != "blockquote") return false;
  const html::Attribute* type = t.Attr("type");
  return type && EqualFoldASCII(type->value, "cite");
}

// One pass over the tokens that tracks three things at once: the open link, the quote region and
// the chip region. Links are added when they end, bare addresses as soon as their text is read.
void Extractor::ScanHTML(std::string_view body) {
  std::optional<Region> quote, chip;
  // Once set it stays set, so everything after the divider counts as quoted up to the end of the
  // body.
  bool after_divider = false;
  html::Tokenizer z(body);
  for (;;) {
    if (Full()) return;
    html::TokenType type = z.Next();
    const html::Token& t = z.token();
    // The state before this token takes effect; the cases below that change it work out their own
    // value.
    bool quoted = quote.has_value() || after_divider;
    switch (type) {
      case html::TokenType::kEnd:
        CloseAnchor(quoted);
        return;
      case html::TokenType::kText:
        if (IsForwardMarker(t.data)) forward_marker_ = true;
        // Text in a link is kept for its title and not searched for bare addresses, since the href
        // is what counts.
        if (anchor_) {
          anchor_->text += t.data;
          if (anchor_->span_depth >= 1) anchor_->span_text += t.data;
        } else if (MayContain(t.data)) {
          AddBareAddresses(t.data, quoted);
        }
        break;
      case html::TokenType::kStartTag:
      case html::TokenType::kSelfClosingTag: {
        bool start = type == html::TokenType::kStartTag;
        if (const html::Attribute* id = t.Attr("id"); id && id->value == "divRplyFwdMsg") after_divider = true;
        // Self-closing tags open no region, because no end tag would bring the depth back down.
        if (start) {
          if (quote && quote->tag == t.data) {
            ++quote->depth;
          } else if (!quote && IsQuoteStart(t)) {
            quote = Region{t.data, 1};
          }
          if (chip && chip->tag == t.data) {
            ++chip->depth;
          } else if (!chip && t.data != "a" && (HasClass(t, "gmail_drive_chip") || HasClass(t, "gmail_chip"))) {
            chip = Region{t.data, 1};
            chip_icon_.clear();
          }
        }
        if (t.data == "img") {
          const html::Attribute* src = t.Attr("src");
          std::string_view s = src ? std::string_view(src->value) : std::string_view();
          if (anchor_ && anchor_->icon.empty()) {
            anchor_->icon = s;
          } else if (chip && chip_icon_.empty()) {
            chip_icon_ = s;
          }
        } else if (t.data == "span") {
          if (start && anchor_) ++anchor_->span_depth;
        } else if (t.data == "a") {
          // Links don't nest, so a new one ends the one before, even if it has no href itself. The
          // quote state is read afresh because this very tag may have changed it.
          CloseAnchor(quote.has_value() || after_divider);
          const html::Attribute* href = t.Attr("href");
          if (start && href) {
            anchor_ = Anchor{};
            anchor_->href = href->value;
            anchor_->chip = chip.has_value() || HasClass(t, "gmail_drive_chip");
          }
        }
        break;
      }
      case html::TokenType::kEndTag:
        if (t.data == "a") {
          CloseAnchor(quoted);
        } else if (t.data == "span") {
          if (anchor_ && anchor_->span_depth > 0) --anchor_->span_depth;
        }
        if (quote && quote->tag == t.data && --quote->depth == 0) {
          // A link left open when the quote ends still belongs to it, so it is added as quoted
          // before the region is cleared.
          CloseAnchor(true);
          quote.reset();
        }
        if (chip && chip->tag == t.data && --chip->depth == 0) chip.reset();
        break;
      case html::TokenType::kComment:
      case html::TokenType::kDoctype:
        break;
    }
  }
}

// Works line by line. A line that marks a forward or introduces a quote is not searched for links
// itself.
void Extractor::ScanPlain(std::string_view body) {
  static const re2::RE2 kWrote(R"(^On .{4,300} wrote:\s*$)");
  static const re2::RE2 kOriginal(R"((?i)^-{2,}\s*original message\s*-{2,})");
  static const re2::RE2 kBracketed(R"(<(https?://[^\s<>]+)>)");
  // Set by an "On ... wrote:" or "Original Message" line and kept to the end, so text below it
  // counts as quoted even without ">".
  bool quoting = false;
  while (!Full()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = TrimUnicodeSpace(line);
    if (IsForwardMarker(trimmed)) {
      forward_marker_ = true;
    } else if (re2::RE2::PartialMatch(trimmed, kWrote) || re2::RE2::PartialMatch(trimmed, kOriginal)) {
      quoting = true;
    } else if (MayContain(line)) {
      bool quoted = quoting || trimmed.starts_with('>');
      std::vector<std::string> bracketed;
      re2::StringPiece input(line.data(), line.size());
      re2::StringPiece whole, address;
      static const re2::RE2 kWhole("(" + kBracketed.pattern() + ")");
      while (!Full() && re2::RE2::FindAndConsume(&input, kWhole, &whole, &address)) {
        // The match points into the line's own bytes, so the pointer difference is its offset.
        // What stands before the bracket is the label: "> Plan - <address>" gives "Plan" after the
        // trimming below.
        std::string_view label = TrimUnicodeSpace(line.substr(0, whole.data() - line.data()));
        while (!label.empty() && (label.front() == '>' || label.front() == ' ')) label.remove_prefix(1);
        for (;;) {
          if (label.ends_with(":") || label.ends_with("-") || label.ends_with(" ")) {
            label.remove_suffix(1);
          } else if (label.ends_with("\u2013") || label.ends_with("\u2014")) {
            // The en dash and the em dash each take three bytes in UTF-8.
            label.remove_suffix(3);
          } else {
            break;
          }
        }
        bracketed.emplace_back(address.data(), address.size());
        Add(bracketed.back(), label, "", "", quoted);
      }
      AddBareAddresses(line, quoted, bracketed);
    }
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
}

// Merges the candidates by file id, direct ones first in the order found, then quoted ones if the
// message is a forward. A quoted link in a plain reply is left out.
std::vector<DriveLink> Extractor::Finish() {
  std::vector<DriveLink> links;
  std::vector<int> ranks;
  std::unordered_map<std::string, size_t> index;
  auto merge = [&](const Candidate& c) {
    auto it = index.find(c.link.FileID);
    if (it == index.end()) {
      // The limit stops new files; later candidates for files already listed can still improve
      // them.
      if (links.size() >= kMaxLinks) return;
      index.emplace(c.link.FileID, links.size());
      links.push_back(c.link);
      ranks.push_back(c.rank);
      return;
    }
    DriveLink& kept = links[it->second];
    // Strictly greater, so among equal ranks the first title stays. A bare address (0) followed by
    // a chip (3) takes the chip's title but keeps its own place and URL.
    if (c.rank > ranks[it->second]) {
      kept.Title = c.link.Title;
      ranks[it->second] = c.rank;
    }
    if (kept.Kind == "file" && c.link.Kind != "file") kept.Kind = c.link.Kind;
  };
  bool any_quoted = false;
  for (const Candidate& c : candidates_) {
    if (c.quoted) any_quoted = true;
    else merge(c);
  }
  if (any_quoted) {
    // A marker in the body already proves the forward, so the subject is fetched just when there
    // is none.
    if (!forward_marker_) LoadSubject();
    if (forward_marker_ || forward_subject_) {
      for (const Candidate& c : candidates_) {
        if (c.quoted) merge(c);
      }
    }
  }
  return links;
}

}  // namespace

std::vector<DriveLink> ExtractLazy(std::string_view html, std::string_view plain,
                                   const std::function<std::string()>& subject) {
  Extractor x(subject);
  // Any HTML that isn't blank decides alone: if it yields no links, the plain body is not tried.
  if (!TrimUnicodeSpace(html).empty()) {
    if (!MayContain(html)) return {};
    x.ScanHTML(ToValidUTF8(html));
  } else {
    if (!MayContain(plain)) return {};
    x.ScanPlain(ToValidUTF8(plain));
  }
  return x.Finish();
}

std::vector<DriveLink> Extract(std::string_view html, std::string_view plain, std::string_view subject) {
  // Needs a name because the extractor holds a reference to it. The captured view is read during
  // the call below, while the caller's subject still exists.
  std::function<std::string()> source = [subject] { return std::string(subject); };
  return ExtractLazy(html, plain, source);
}

std::string MarshalDriveLinks(const std::vector<DriveLink>& links) {
  OrderedJson out = OrderedJson::array();
  for (const DriveLink& l : links) {
    out.push_back({{"url", l.URL}, {"fileId", l.FileID}, {"kind", l.Kind}, {"title", l.Title}});
  }
  return DumpJSON(out);
}

// Strict about structure and lenient about content: one entry that is not an object fails the
// whole list, while a missing or non-string field becomes an empty string. Links are not checked
// again with ParseURL.
Result<std::vector<DriveLink>> UnmarshalDriveLinks(std::string_view json) {
  auto parsed = ParseJSON(json);
  if (!parsed) return Fail(Wrap("drive links", parsed.error()));
  if (!parsed->is_array()) return Fail(Error::New("drive links: not a list"));
  std::vector<DriveLink> links;
  for (const Json& j : *parsed) {
    if (!j.is_object()) return Fail(Error::New("drive links: entry is not an object"));
    auto text = [&j](const char* key) {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Filled by position, so the order must follow the fields of DriveLink.
    links.push_back({text("url"), text("fileId"), text("kind"), text("title")});
  }
  return links;
}

}  // namespace kestiva::drivelinks
