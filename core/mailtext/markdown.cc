/*
 * Turns a mail body, HTML or plain, into one tidy Markdown-like text. Canonical prefers HTML:
 * FromHTML parses a bounded prefix, Renderer walks the tree and appends to a string, and Tidy
 * settles the blank lines. Because Tidy runs last, the renderer can emit line feeds freely around
 * blocks. Fallback strips markup by pattern where there is no tree, both for input the parser
 * refuses and for the part beyond the size limit.
 */
#include "core/mailtext/markdown.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/base/text.h"
#include "core/html/dom.h"

namespace kestiva::mailtext {
namespace {

using html::Node;
using html::NodeType;

// A skipped tag drops its whole subtree, so script code and style rules never become text.
bool Skipped(std::string_view tag) {
  static constexpr std::array<std::string_view, 8> kSkipped = {
      "style", "script", "head", "meta", "link", "title", "noscript", "svg",
  };
  return std::find(kSkipped.begin(), kSkipped.end(), tag) != kSkipped.end();
}

bool EndsParagraph(std::string_view tag) {
  static constexpr std::array<std::string_view, 9> kTags = {
      "p", "div", "tr", "table", "tbody", "header", "footer", "article", "section",
  };
  return std::find(kTags.begin(), kTags.end(), tag) != kTags.end();
}

std::string Trimmed(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

// Spaces, tabs and no-break spaces in runs, with line ends folded in first.
void AppendCollapsed(std::string& out, std::string_view s) {
  bool in_run = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Dropped without ending the run, so "a \r\n\tb" gives "a b".
    if (c == '\r') continue;
    bool blank = c == ' ' || c == '\t' || c == '\n';
    size_t width = 1;
    // U+00A0 takes two bytes in UTF-8, C2 A0. The bound check comes first so that a trailing C2
    // does not read past the end.
    if (!blank && c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') blank = true, width = 2;
    if (blank) {
      if (!in_run) out += ' ';
      in_run = true;
      i += width - 1;
      continue;
    }
    in_run = false;
    out += c;
  }
}

// State inherited from the ancestors. It is passed by const reference and copied before a change,
// so a nested list or pre cannot alter what its siblings see.
struct Context {
  bool pre = false;
  int depth = 0;
  bool ordered = false;
  // One-based position among the li children of the nearest list.
  int index = 0;
};

class Renderer {
 public:
  void Walk(const Node& n, const Context& ctx, std::string& out);

 private:
  void Children(const Node& n, const Context& ctx, std::string& out) {
    for (const auto& c : n.children) Walk(*c, ctx, out);
  }
  // Renders the children into a separate buffer, for callers that must see the finished text
  // before they write markers around it.
  std::string Inner(const Node& n, const Context& ctx) {
    std::string buf;
    Children(n, ctx, buf);
    return Trimmed(buf);
  }
  void Element(const Node& n, const Context& ctx, std::string& out);
  void Link(const Node& n, const Context& ctx, std::string& out);
  void Image(const Node& n, std::string& out);
};

void Renderer::Walk(const Node& n, const Context& ctx, std::string& out) {
  switch (n.type) {
    case NodeType::kText:
      if (ctx.pre) out += n.data;
      else AppendCollapsed(out, n.data);
      return;
    case NodeType::kComment:
      return;
    case NodeType::kDocument:
    case NodeType::kDoctype:
      Children(n, ctx, out);
      return;
    case NodeType::kElement:
      Element(n, ctx, out);
      return;
  }
}

void Renderer::Element(const Node& n, const Context& ctx, std::string& out) {
  const std::string& tag = n.data;
  if (Skipped(tag)) return;
  if (tag == "a") return Link(n, ctx, out);
  if (tag == "img") return Image(n, out);
  if (tag == "b" || tag == "strong" || tag == "i" || tag == "em") {
    // Trimming puts the markers right against the words: "<b> x </b>" becomes "**x**". Empty
    // emphasis is dropped, as it would leave bare asterisks.
    std::string inner = Inner(n, ctx);
    if (inner.empty()) return;
    std::string_view mark = tag[0] == 'b' || tag[0] == 's' ? "**" : "*";
    out.append(mark).append(inner).append(mark);
    return;
  }
  if (EndsParagraph(tag)) {
    Children(n, ctx, out);
    out += "\n\n";
    return;
  }
  // "hr" also has two letters and starts with h, but 'r' is outside '1' to '6', so it reaches its
  // own branch below. "h3" yields "### ".
  if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') {
    out += "\n\n";
    out.append(static_cast<size_t>(tag[1] - '0'), '#');
    out += ' ';
    Children(n, ctx, out);
    out += "\n\n";
    return;
  }
  if (tag == "hr") {
    out += "\n\n---\n\n";
    Children(n, ctx, out);
    return;
  }
  if (tag == "br") {
    out += '\n';
    Children(n, ctx, out);
    return;
  }
  if (tag == "ul" || tag == "ol") {
    out += '\n';
    Context inner = ctx;
    inner.depth = ctx.depth + 1;
    inner.ordered = tag == "ol";
    int items = 0;
    for (const auto& c : n.children) {
      // Only li elements advance the number. Text between items is walked too but leaves it alone,
      // so text, li, text, li numbers the items 1 and 2.
      if (c->IsElement("li")) ++items;
      inner.index = items;
      Walk(*c, inner, out);
    }
    out += '\n';
    return;
  }
  if (tag == "li") {
    out += '\n';
    // Depth 1 gets no indent, depth 2 two spaces, depth 3 four. The guard also covers an li
    // outside any list, where depth 0 would turn -2 into a huge unsigned count.
    if (ctx.depth > 1) out.append(static_cast<size_t>(2 * (ctx.depth - 1)), ' ');
    if (ctx.ordered) out += std::to_string(ctx.index) + ". ";
    else out += "- ";
    Children(n, ctx, out);
    return;
  }
  if (tag == "td" || tag == "th") {
    Children(n, ctx, out);
    // Keeps neighbouring cells from running together; Tidy removes the one left at the end of a
    // row.
    out += ' ';
    return;
  }
  if (tag == "pre") {
    out += "\n\n```\n";
    Context inner = ctx;
    inner.pre = true;
    Children(n, inner, out);
    out += "\n```\n\n";
    return;
  }
  if (tag == "code") {
    out += '`';
    Children(n, ctx, out);
    out += '`';
    return;
  }
  if (tag == "blockquote") {
    out += "\n\n";
    // The quote is rendered first so that each of its lines can be prefixed: "a\n\nb" becomes ">
    // a", "> " and "> b". Nested quotes pass through here once per level and gain one prefix each
    // time.
    std::string inner = Inner(n, ctx);
    std::string_view rest = inner;
    for (;;) {
      size_t nl = rest.find('\n');
      out += "> ";
      out.append(rest.substr(0, nl));
      out += '\n';
      // Must come before remove_prefix: npos + 1 wraps to 0, nothing would be removed and the loop
      // would never end.
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    out += '\n';
    return;
  }
  // Tags without a rule, such as span, are transparent: their children are rendered as if the tag
  // were absent.
  Children(n, ctx, out);
}

// Three outcomes: without a usable target only the text stays; with no text, or text equal to the
// target, "<target>" avoids writing it twice; otherwise "[text](target)".
void Renderer::Link(const Node& n, const Context& ctx, std::string& out) {
  const html::Attribute* href = n.Attr("href");
  std::string target = href ? Trimmed(href->value) : std::string();
  std::string text = Inner(n, ctx);
  if (target.empty() || target.starts_with("javascript:")) {
    out += text;
  } else if (text.empty() || text == target) {
    out.append("<").append(target).append(">");
  } else {
    out.append("[").append(text).append("](").append(target).append(")");
  }
}

void Renderer::Image(const Node& n, std::string& out) {
  const html::Attribute* alt_attr = n.Attr("alt");
  std::string alt = alt_attr ? Trimmed(alt_attr->value) : std::string();
  if (alt.empty()) return;
  const html::Attribute* src_attr = n.Attr("src");
  std::string_view src = src_attr ? std::string_view(src_attr->value) : std::string_view();
  // A data: source carries the image itself, which would flood the text, so only the alt text is
  // kept.
  if (src.empty() || src.starts_with("data:")) {
    out += alt;
  } else {
    out.append("![").append(alt).append("](").append(src).append(")");
  }
}

// No-break spaces become spaces, lines lose trailing blanks, runs of blank
// lines shrink to one, and the whole is trimmed. Leading spaces of a line
// stay: list indentation is made of them.
std::string Tidy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t newlines = 0;  // line feeds written since the last non-empty line
  size_t line_begin = 0;
  // Runs one step past the end so that a last line without a line feed is handled too.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '\n') continue;
    std::string line;
    std::string_view raw = s.substr(line_begin, i - line_begin);
    line.reserve(raw.size());
    for (size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '\xC2' && k + 1 < raw.size() && raw[k + 1] == '\xA0') {
        line += ' ';
        ++k;
      } else {
        line += raw[k];
      }
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!line.empty()) {
      // Line feeds are held back until a non-empty line follows, then capped at two: "a\n\n\n\nb"
      // has four pending and yields "a\n\nb".
      out.append(std::min<size_t>(newlines, 2), '\n');
      newlines = 0;
      out += line;
    }
    if (i < s.size()) ++newlines;
    line_begin = i + 1;
  }
  // Line feeds at the end, and leading ones, go with the final trim.
  return Trimmed(out);
}

// Comments go before tags: in "<!-- a > b -->" the tag pattern would stop at the first '>' and
// leave "b -->" as text. Each match becomes a space so that "a<br>b" does not join into "ab".
// Entities stay undecoded.
std::string Fallback(std::string_view cut) {
  static const re2::RE2 kComment("(?s)<!--.*?-->");
  static const re2::RE2 kTag("(?s)<[^>]*>");
  std::string text = ToValidUTF8(cut);
  re2::RE2::GlobalReplace(&text, kComment, " ");
  re2::RE2::GlobalReplace(&text, kTag, " ");
  return Tidy(text);
}

}  // namespace

std::string FromHTML(std::string_view html) {
  std::string_view cut = CutUTF8(html, kMaxHTMLBytes);
  if (TrimUnicodeSpace(cut).empty()) return {};
  auto doc = html::ParseDocument(cut);
  if (!doc) return Fallback(cut);
  std::string out;
  out.reserve(cut.size() / 4);
  Renderer().Walk(**doc, Context{}, out);
  // The parser lets some out-of-range numeric references through as bytes
  // that are not UTF-8.
  if (!IsValidUTF8(out)) out = ToValidUTF8(out);
  return Tidy(out);
}

namespace {

// The words of HTML past FromHTML's cut, with tags and comments replaced
// by spaces as for a document the parser refuses: a linear pass, where
// parsing megabytes more would not be. It starts after the tag the cut
// went through, if the cut fell inside one.
std::string PastTheCut(std::string_view html) {
  // Repeats FromHTML's cut with the same arguments, so the rest starts at the very byte where the
  // parsed prefix ended.
  const size_t at = CutUTF8(html, kMaxHTMLBytes).size();
  std::string_view rest = html.substr(at);
  // Both searches look only at the kept prefix. If its last '<' lies after its last '>', a tag is
  // still open: in "a<b>c<img" these are at 5 and 3. The test for 0 keeps at - 1 from wrapping.
  const size_t open = html.rfind('<', at == 0 ? 0 : at - 1);
  const size_t close = html.rfind('>', at == 0 ? 0 : at - 1);
  if (open != std::string_view::npos && (close == std::string_view::npos || open > close)) {
    const size_t end = rest.find('>');
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return Fallback(rest);
}

}  // namespace

// The plain part is used only when the HTML yields no text, for example when it holds nothing but
// an image without alt text. Both routes repair invalid UTF-8 before Tidy.
std::string Canonical(std::string_view plain, std::string_view html) {
  if (!html.empty()) {
    std::string md = FromHTML(html);
    if (html.size() > kMaxHTMLBytes) {
      // Search reads this text: what lies past the cut must be found too,
      // as every word of a plain body is.
      std::string rest = PastTheCut(html);
      if (!rest.empty()) md += (md.empty() ? "" : "\n\n") + rest;
    }
    if (!md.empty()) return md;
  }
  return Tidy(ToValidUTF8(plain));
}

}  // namespace kestiva::mailtext
