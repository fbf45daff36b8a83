// The fragment pass works on tokens, not on a tree: bodies without a style
// sheet (most mail) are never parsed, and the output keeps the sender's
// bytes except where a tag has to go.
#include "core/services/compose/quoted_html.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/base/text.h"
#include "core/html/css_cascade.h"
#include "core/html/serialize.h"
#include "core/html/tokenizer.h"

namespace kestiva::services::compose {
namespace {

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view tag) {
  return std::find(set.begin(), set.end(), tag) != set.end();
}

// Start tag, everything inside and end tag are removed. Frames, plugins
// and xmp go whole too: a frame's srcdoc or an object's data is a page of
// its own, and xmp's content is raw markup that turns live as soon as a
// later editor drops the xmp tag.
constexpr std::array<std::string_view, 9> kDroppedWithContent = {
    "style", "script", "head", "title", "noscript", "template", "iframe", "object", "xmp"};
// Embedded content without content of its own: only the tags, which have
// no end tag to wait for.
constexpr std::array<std::string_view, 2> kDroppedVoid = {"embed", "frame"};
// The tags go, their content stays.
constexpr std::array<std::string_view, 5> kTagRemoved = {"html", "body", "link", "meta", "base"};
constexpr std::array<std::string_view, 15> kVoid = {"area",  "br",     "col",    "embed", "hr",
                                                    "img",   "input",  "keygen", "link",  "meta",
                                                    "param", "source", "track",  "wbr",   "base"};
// Their end tags may be left out, so they are never counted as open.
constexpr std::array<std::string_view, 17> kOptionalEnd = {
    "p",     "li",     "dt",       "dd",       "tr",      "td", "th", "tbody", "thead",
    "tfoot", "option", "optgroup", "colgroup", "caption", "rb", "rt", "rp"};

const RE2& StyleElementPattern() {
  static const RE2 re("(?i)<style[\\s>/]");
  return re;
}

// The first 11 bytes of an attribute value as a browser reads its scheme:
// white space and control bytes inside it ("java\tscript:") are skipped,
// letters lower-cased.
std::string URLHead(std::string_view value) {
  std::string head;
  for (char c : value) {
    if (static_cast<unsigned char>(c) <= 0x20) continue;
    head += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (head.size() >= 11) break;
  }
  return head;
}

// A value that a browser would run as script when it is followed as a link
// or loaded as a source.
bool IsScriptURL(std::string_view value) {
  std::string head = URLHead(value);
  return head.starts_with("javascript:") || head.starts_with("vbscript:");
}

// A data: URL of anything but an image (an HTML page, a script; an SVG
// document opened as a link is still an image): followed, it opens a page
// the quote's sender wrote.
bool IsNonImageDataURL(std::string_view value) {
  std::string head = URLHead(value);
  return head.starts_with("data:") && !head.starts_with("data:image/");
}

// Drops event handlers, script links, non-image data: URLs and inline
// frame documents from a tag; false when nothing had to go.
bool DropScriptAttributes(html::Token& tok) {
  size_t before = tok.attrs.size();
  std::erase_if(tok.attrs, [](const html::Attribute& a) {
    return (a.key.size() > 2 && a.key.starts_with("on")) || a.key == "srcdoc" || IsScriptURL(a.value) ||
           IsNonImageDataURL(a.value);
  });
  return tok.attrs.size() != before;
}

}  // namespace

bool StyleAppliesToScreen(const html::Node& style) {
  const html::Attribute* media = style.Attr("media");
  if (!media) return true;
  std::string m = ToLowerASCII(TrimSpace(media->value));
  return m.empty() || m == "all" || m == "screen";
}

void WrapBodyStyle(html::Node& root) {
  html::Node* body = nullptr;
  std::vector<html::Node*> stack{&root};
  while (!stack.empty() && !body) {
    html::Node* n = stack.back();
    stack.pop_back();
    if (n->IsElement("body")) {
      body = n;
      break;
    }
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(it->get());
  }
  if (!body || body->children.empty()) return;
  const html::Attribute* last = nullptr;
  for (const auto& a : body->attrs) {
    if (EqualFoldASCII(a.key, "style")) last = &a;
  }
  if (!last) return;
  std::string style(TrimSpace(last->value));
  if (style.empty()) return;
  auto div = html::NewElement("div", {{"style", style}});
  std::vector<std::unique_ptr<html::Node>> kids = std::move(body->children);
  body->children.clear();
  for (auto& k : kids) div->AppendChild(std::move(k));
  body->AppendChild(std::move(div));
}

std::string InlineQuotedStyles(std::string_view input) {
  std::string valid;
  std::string_view text = input;
  if (!IsValidUTF8(input)) {
    valid = ToValidUTF8(input);
    text = valid;
  }
  if (!RE2::PartialMatch(text, StyleElementPattern())) return std::string(input);
  auto doc = html::ParseDocument(input);
  if (!doc) return std::string(input);
  html::Node& root = **doc;

  std::string sheet;
  std::vector<html::Node*> styles;
  std::vector<html::Node*> stack{&root};
  while (!stack.empty()) {
    html::Node* n = stack.back();
    stack.pop_back();
    if (n->IsElement("style")) {
      styles.push_back(n);
      if (StyleAppliesToScreen(*n)) {
        for (const auto& c : n->children) {
          if (c->type != html::NodeType::kText) continue;
          sheet += c->data;
          sheet += '\n';
        }
      }
      continue;
    }
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(it->get());
  }
  for (html::Node* s : styles) {
    if (s->parent) (void)s->parent->RemoveChild(s);
  }
  // The cut ends on a character boundary so no half character reaches a style attribute.
  if (sheet.size() > html::css::kMaxStyleBytes) sheet = std::string(CutUTF8(sheet, html::css::kMaxStyleBytes));
  html::css::ApplyRules(root, html::css::ParseInlinableRules(sheet));
  WrapBodyStyle(root);
  return html::RenderNode(root);
}

std::string QuotedHTMLForForward(std::string_view input) {
  std::string styled = InlineQuotedStyles(input);
  std::string_view html = styled;
  std::string out;
  out.reserve(html.size());
  std::vector<std::string> open;
  std::string skipping;
  int skip_depth = 0;
  auto close = [&](const std::string& name) {
    out += "</";
    out += name;
    out += '>';
  };
  html::Tokenizer z(html);
  for (html::TokenType t; (t = z.Next()) != html::TokenType::kEnd;) {
    const std::string& name = z.token().data;
    switch (t) {
      case html::TokenType::kStartTag:
      case html::TokenType::kSelfClosingTag: {
        bool self_closing = t == html::TokenType::kSelfClosingTag;
        if (skip_depth > 0) {
          if (!self_closing && name == skipping) ++skip_depth;
          break;
        }
        if (In(kDroppedWithContent, name)) {
          if (!self_closing) skipping = name, skip_depth = 1;
          break;
        }
        if (In(kTagRemoved, name) || In(kDroppedVoid, name)) break;
        html::Token tok = z.token();
        if (DropScriptAttributes(tok)) {
          out += html::RenderToken(tok);
        } else {
          out.append(z.Raw());
        }
        if (!self_closing && !In(kVoid, name) && !In(kOptionalEnd, name)) open.push_back(name);
        break;
      }
      case html::TokenType::kEndTag: {
        if (skip_depth > 0) {
          if (name == skipping) --skip_depth;
          break;
        }
        if (In(kDroppedWithContent, name) || In(kTagRemoved, name) || In(kVoid, name) || In(kDroppedVoid, name)) {
          break;
        }
        if (In(kOptionalEnd, name)) {
          out.append(z.Raw());
          break;
        }
        auto it = std::find(open.rbegin(), open.rend(), name);
        if (it == open.rend()) break;
        size_t at = open.size() - 1 - (it - open.rbegin());
        for (size_t i = open.size() - 1; i > at; --i) close(open[i]);
        out.append(z.Raw());
        open.resize(at);
        break;
      }
      case html::TokenType::kComment:
        if (skip_depth == 0 && z.Raw().ends_with("-->")) out.append(z.Raw());
        break;
      case html::TokenType::kText:
        if (skip_depth == 0) out.append(z.Raw());
        break;
      case html::TokenType::kDoctype:
      case html::TokenType::kEnd:
        break;
    }
  }
  for (auto it = open.rbegin(); it != open.rend(); ++it) close(*it);
  return out;
}

}  // namespace kestiva::services::compose
