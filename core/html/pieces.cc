#include "core/html/pieces.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "core/html/css_cascade.h"
#include "core/html/dom.h"
#include "core/html/serialize.h"
#include "core/html/tokenizer.h"

namespace kestiva::html {
namespace {

template <size_t N>
bool OneOf(std::string_view tag, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), tag) != set.end();
}

// Elements no cut falls inside: their content is not markup (raw text,
// RCDATA), is parsed by other rules (foreign content, select), or is kept
// apart from the document (template).
bool Uncuttable(std::string_view tag) {
  static constexpr std::array<std::string_view, 14> kTags = {
      "title", "textarea", "script",   "style",  "xmp", "iframe", "noembed",
      "noframes", "noscript", "plaintext", "template", "svg", "math", "select",
  };
  return OneOf(tag, kTags);
}

bool IsHeading(std::string_view tag) {
  return tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6';
}

// End tags after which a piece reads as a whole: a row, a paragraph, an
// item, a block.
bool EndsABlock(std::string_view tag) {
  static constexpr std::array<std::string_view, 27> kTags = {
      "tr",      "p",      "div",    "li",      "dd",     "dt",      "table",   "tbody",    "thead",
      "tfoot",   "ul",     "ol",     "dl",      "blockquote", "pre", "section", "article",  "header",
      "footer",  "nav",    "aside",  "main",    "center", "form",    "figure",  "details",  "address",
  };
  return IsHeading(tag) || OneOf(tag, kTags);
}

// Start tags that close an open paragraph.
bool ClosesAParagraph(std::string_view tag) {
  static constexpr std::array<std::string_view, 33> kTags = {
      "address", "article", "aside",  "blockquote", "center", "details", "dialog",  "dir",     "div",
      "dl",      "fieldset", "figcaption", "figure", "footer", "form",   "header",  "hgroup",  "hr",
      "main",    "menu",    "nav",    "ol",         "p",      "pre",     "section", "summary", "table",
      "ul",      "li",      "dd",     "dt",         "listing", "xmp",
  };
  return IsHeading(tag) || OneOf(tag, kTags);
}

// What may stand in a head; anything else ends it.
bool BelongsInHead(std::string_view tag) {
  static constexpr std::array<std::string_view, 11> kTags = {
      "base", "basefont", "bgsound", "link", "meta", "noframes", "script", "style", "template", "title", "noscript",
  };
  return OneOf(tag, kTags);
}

// HTML start tags that end an svg or math element they appear in.
bool BreaksOutOfForeignContent(std::string_view tag) {
  static constexpr std::array<std::string_view, 39> kTags = {
      "b",    "big",  "blockquote", "body", "br",    "center", "code",  "dd",   "div",  "dl",
      "dt",   "em",   "embed",      "head", "hr",    "i",      "img",   "li",   "listing", "menu",
      "meta", "nobr", "ol",         "p",    "pre",   "ruby",   "s",     "small", "span", "strong",
      "strike", "sub", "sup",       "table", "tt",   "u",      "ul",    "var",  "font",
  };
  return IsHeading(tag) || OneOf(tag, kTags);
}

// How far down the stack an end tag or an implied end looks for its
// element: real documents close what they opened near the top, and a
// bound keeps hostile markup from costing a walk of the whole stack per
// tag.
constexpr size_t kSearchDepth = 128;

// The elements open at the current token, as far as the tokens tell.
class OpenElements {
 public:
  // Whether a start tag would open an element that no cut may fall inside.
  bool WouldStopCuts(std::string_view tag, bool self_closing) const {
    return CutAllowed() && Uncuttable(tag) && !Closes(tag, self_closing);
  }

  // A start tag (or a self-closing one) whose bytes begin at raw_begin.
  void Start(std::string_view tag, bool self_closing, size_t raw_begin, size_t raw_size) {
    if (foreign_ > 0 && BreaksOutOfForeignContent(tag)) PopThroughOutermostForeign();
    if (tag == "html") {
      if (!open_.empty()) return;  // its attributes go to the root there is
    } else if (tag == "body") {
      CloseThrough({"head"}, {});
      if (std::any_of(open_.begin(), open_.end(), [](const Open& o) { return o.tag == "body"; })) return;
    } else if (!BelongsInHead(tag) && !open_.empty() && open_.back().tag == "head") {
      Pop(open_.size() - 1);
    }
    if (tag == "td" || tag == "th") {
      CloseThrough({"td", "th"}, {"tr", "table", "tbody", "thead", "tfoot"});
    } else if (tag == "tr") {
      CloseThrough({"tr"}, {"table", "tbody", "thead", "tfoot"});
    } else if (tag == "tbody" || tag == "thead" || tag == "tfoot") {
      CloseThrough({"tbody", "thead", "tfoot"}, {"table"});
    } else if (tag == "li") {
      CloseThrough({"li"}, {"ul", "ol", "menu", "td", "th", "table"});
    } else if (tag == "dt" || tag == "dd") {
      CloseThrough({"dt", "dd"}, {"dl", "td", "th", "table"});
    } else if (tag == "option" || tag == "optgroup") {
      if (!open_.empty() && open_.back().tag == "option") Pop(open_.size() - 1);
    } else if (tag == "a") {
      CloseThrough({"a"}, {"td", "th", "table", "caption"});
    }
    if (ClosesAParagraph(tag)) CloseThrough({"p"}, {"td", "th", "table", "caption", "button", "object", "marquee"});
    if (IsHeading(tag) && !open_.empty() && IsHeading(open_.back().tag)) Pop(open_.size() - 1);
    if (Closes(tag, self_closing)) return;
    if (open_.size() >= static_cast<size_t>(kMaxParseDepth)) {
      ++overflow_;
      return;
    }
    open_.push_back({std::string(tag), raw_begin, raw_size});
    if (Uncuttable(tag)) ++uncuttable_;
    if (tag == "svg" || tag == "math") ++foreign_;
  }

  // An end tag; answers where the start tag of the element it closed
  // begins, or SIZE_MAX when it closed none.
  size_t End(std::string_view tag) {
    if (tag == "body" || tag == "html") return SIZE_MAX;  // what follows still goes into the body
    if (overflow_ > 0) {
      --overflow_;
      return SIZE_MAX;
    }
    const size_t i = Find({tag}, {});
    if (i == SIZE_MAX) return SIZE_MAX;
    const size_t begin = open_[i].raw_begin;
    Pop(i);
    return begin;
  }

  bool CutAllowed() const { return uncuttable_ == 0 && overflow_ == 0; }
  bool InForeign() const { return foreign_ > 0; }
  // Inside an element whose content is not shown as markup (a style sheet,
  // a title) or is foreign.
  bool InUncuttable() const { return uncuttable_ > 0; }
  // Deeper than the parser goes: a piece that starts here cannot be parsed.
  bool TooDeep() const { return overflow_ > 0; }

  // The start tags of the open elements, outermost first.
  std::string Reopen(std::string_view html) const {
    std::string out;
    for (const Open& o : open_) out.append(html.substr(o.raw_begin, o.raw_size));
    return out;
  }

 private:
  struct Open {
    std::string tag;
    size_t raw_begin = 0, raw_size = 0;
  };

  // Elements that end where they begin: void ones, and self-closing ones
  // in foreign content (svg and math themselves included).
  bool Closes(std::string_view tag, bool self_closing) const {
    return IsVoidElement(tag) || (self_closing && (foreign_ > 0 || tag == "svg" || tag == "math"));
  }

  // The nearest open element named one of `tags`, looking no further down
  // than an element named one of `stops`; SIZE_MAX when there is none.
  size_t Find(std::initializer_list<std::string_view> tags, std::initializer_list<std::string_view> stops) const {
    for (size_t n = 0; n < open_.size() && n < kSearchDepth; ++n) {
      const size_t i = open_.size() - 1 - n;
      if (std::find(tags.begin(), tags.end(), open_[i].tag) != tags.end()) return i;
      if (std::find(stops.begin(), stops.end(), open_[i].tag) != stops.end()) return SIZE_MAX;
    }
    return SIZE_MAX;
  }

  void CloseThrough(std::initializer_list<std::string_view> tags, std::initializer_list<std::string_view> stops) {
    if (size_t i = Find(tags, stops); i != SIZE_MAX) Pop(i);
  }

  void PopThroughOutermostForeign() {
    for (size_t i = 0; i < open_.size(); ++i) {
      if (open_[i].tag == "svg" || open_[i].tag == "math") {
        Pop(i);
        return;
      }
    }
  }

  // Keeps the first n elements.
  void Pop(size_t n) {
    while (open_.size() > n) {
      if (Uncuttable(open_.back().tag)) --uncuttable_;
      if (open_.back().tag == "svg" || open_.back().tag == "math") --foreign_;
      open_.pop_back();
    }
  }

  std::vector<Open> open_;
  int uncuttable_ = 0;
  int foreign_ = 0;
  // Start tags beyond the parser's depth, not kept; end tags take them
  // off first.
  size_t overflow_ = 0;
};

// Elements that show something of their own, with no word in them.
bool ShownAlone(std::string_view tag) {
  static constexpr std::array<std::string_view, 16> kTags = {
      "img",   "svg",    "math",  "video",   "audio",  "canvas", "picture", "iframe",
      "object", "embed", "input", "textarea", "select", "hr",     "meter",   "progress",
  };
  return OneOf(tag, kTags);
}

// Whether a token puts anything on the page: a word outside an element
// whose content is not shown as markup, or an element that shows itself. A
// head, its style sheets, the blanks between them and elements still empty
// show nothing.
bool Shows(TokenType t, std::string_view raw, std::string_view tag, const OpenElements& open) {
  if (t == TokenType::kText) {
    return !open.InUncuttable() && raw.find_first_not_of(" \t\r\n\f") != std::string_view::npos;
  }
  return (t == TokenType::kStartTag || t == TokenType::kSelfClosingTag) && ShownAlone(tag);
}

// Where a long text (a token ending at `ceiling`) may be cut near `want`,
// after `floor`: at the start of a character, before a "&" or "<" that
// would otherwise be parted from what follows it, and after a line break
// rather than before it (a pre element drops a line break that opens it).
size_t TextCutPoint(std::string_view html, size_t floor, size_t want, size_t ceiling) {
  size_t p = want;
  while (p > floor && (static_cast<unsigned char>(html[p]) & 0xC0) == 0x80) --p;
  for (size_t back = p; back > floor && p - back < 32; --back) {
    const char c = html[back - 1];
    if (c == ';' || c == '>' || c == ' ' || c == '\n' || c == '\t') break;
    if (c == '&' || c == '<') {
      p = back - 1;
      break;
    }
  }
  if (p > floor && html[p - 1] == '\r' && html[p] == '\n') --p;
  if (p > floor && p + 1 < ceiling && html[p] == '\n') ++p;
  return p;
}

}  // namespace

DocumentCut CutDocument(std::string_view html, size_t budget, size_t max_pieces) {
  DocumentCut cut;
  budget = std::max<size_t>(budget, 16);
  max_pieces = std::max<size_t>(max_pieces, 1);
  if (html.size() <= budget) {
    cut.pieces.push_back({0, html.size(), "", 0, false});
    return cut;
  }
  const size_t cap = 4 * budget;
  OpenElements open;
  // The piece being read (its end is set when it ends).
  PieceBounds piece;
  // A piece that would begin before the last element no cut may fall
  // inside: where the piece goes back to when that element runs long.
  PieceBounds before_uncuttable;
  bool after_block = false;
  // Whether the piece being read shows anything yet, and from where (for
  // before_uncuttable: whether the piece did before it, and whether and
  // from where what came after it does). A piece's budget counts from what
  // it shows first: a style sheet of hundreds of kilobytes before the first
  // word would otherwise make a first piece that shows a blank page, or
  // one line. A piece that shows nothing ends only past `no_show_cap`, so
  // that markup that never shows anything is still cut.
  bool shows = false, shows_before_uncuttable = false, shows_after_uncuttable = false;
  size_t shown_at = 0, shown_after_uncuttable_at = 0;
  const size_t no_show_cap = 8 * budget;
  auto here = [&](size_t at) {
    return PieceBounds{at, 0, open.Reopen(html), cut.styles.size(), open.TooDeep()};
  };
  // Ends the piece being read where `next` begins; false once max_pieces
  // are made.
  auto end_piece = [&](PieceBounds next) {
    piece.end = next.begin;
    cut.pieces.push_back(std::move(piece));
    piece = std::move(next);
    shows = false;
    if (cut.pieces.size() < max_pieces) return true;
    cut.complete = false;
    return false;
  };

  // The tokenizer does not know CDATA sections, which foreign content has:
  // one is text up to its "]]>" whatever tokens it holds, so they neither
  // open nor close anything and no cut falls among them.
  size_t cdata_end = 0;
  Tokenizer z(html);
  for (TokenType t; (t = z.Next()) != TokenType::kEnd;) {
    const size_t at = z.Offset();
    const size_t size = z.Raw().size();
    if (at < cdata_end) continue;
    if (open.InForeign() && z.Raw().substr(0, 9) == "<![CDATA[") {
      const size_t close = html.find("]]>", at + 9);
      cdata_end = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    const size_t read = at - piece.begin;
    const std::string& tag = z.token().data;
    const bool token_shows = Shows(t, z.Raw(), tag, open);
    // What the piece's budget counts up to here.
    const size_t counted = shows ? at - shown_at : (read >= no_show_cap ? read : 0);
    if (open.CutAllowed()) {
      // A token (other than text, which is cut inside) that would take the
      // piece past the cap starts a piece of its own.
      const bool long_token = t != TokenType::kText && counted + size > cap;
      if (counted > 0 && ((counted >= budget && after_block) || counted >= 2 * budget || long_token)) {
        if (!end_piece(here(at))) return cut;
      }
      if (t == TokenType::kText) {
        if (token_shows && !shows) shows = true, shown_at = at;
        // Where the piece reaches its cap.
        auto limit = [&] { return shows ? shown_at + cap : piece.begin + no_show_cap; };
        while (at + size > limit()) {
          const size_t from = std::max(at, piece.begin);
          const size_t p = TextCutPoint(html, from, std::max(from, limit()), at + size);
          if (p <= from) break;
          if (!end_piece(here(p))) return cut;
          shows = token_shows;
          shown_at = p;
        }
      }
    } else if (counted >= cap && before_uncuttable.begin > piece.begin && shows_before_uncuttable) {
      if (!end_piece(std::move(before_uncuttable))) return cut;
      before_uncuttable = PieceBounds{};
      shows = shows_after_uncuttable;
      shown_at = shown_after_uncuttable_at;
    }

    after_block = false;
    if (t == TokenType::kStartTag || t == TokenType::kSelfClosingTag) {
      const bool self_closing = t == TokenType::kSelfClosingTag;
      if (open.WouldStopCuts(tag, self_closing)) {
        before_uncuttable = here(at);
        shows_before_uncuttable = shows;
        shows_after_uncuttable = false;
      }
      open.Start(tag, self_closing, at, size);
      after_block = tag == "br" || tag == "hr";
    } else if (t == TokenType::kEndTag) {
      const bool in_foreign = open.InForeign();
      const size_t began = open.End(tag);
      const size_t ended = at + size;
      if (tag == "style" && !in_foreign && began != SIZE_MAX &&
          cut.styles.size() + (ended - began) <= css::kMaxStyleBytes) {
        cut.styles.append(html.substr(began, ended - began));
      }
      after_block = EndsABlock(tag);
    }
    if (token_shows && !shows) shows = true, shown_at = at;
    if (token_shows && !shows_after_uncuttable) shows_after_uncuttable = true, shown_after_uncuttable_at = at;
  }
  piece.end = html.size();
  cut.pieces.push_back(std::move(piece));
  return cut;
}

Result<std::string> RenderPiece(std::string_view html, const DocumentCut& cut, size_t i) {
  if (i >= cut.pieces.size()) return Fail(Errorf("html: no piece %zu of %zu", i, cut.pieces.size()));
  const PieceBounds& b = cut.pieces[i];
  if (b.too_deep) return Fail(kErrTooDeep);
  std::string text;
  if (i > 0) {
    text.reserve(b.styles + b.reopen.size() + (b.end - b.begin));
    text.append(cut.styles, 0, b.styles);
    text.append(b.reopen);
  }
  text.append(html.substr(b.begin, b.end - b.begin));
  auto doc = ParseDocument(text);
  if (!doc) return Fail(doc.error());
  return RenderNode(**doc);
}

}  // namespace kestiva::html
