// Serialisation follows the HTML fragment serialisation algorithm closely
// enough for mail: no namespaces, no foreign-content self-closing forms.
#include "core/html/serialize.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kestiva::html {
namespace {

bool IsRawTextElement(std::string_view tag) {
  static constexpr std::array<std::string_view, 8> kTags = {"style",   "script",   "xmp",       "iframe",
                                                            "noembed", "noframes", "plaintext", "noscript"};
  return std::find(kTags.begin(), kTags.end(), tag) != kTags.end();
}

void AppendEscaped(std::string& out, std::string_view s, bool attribute) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (attribute) {
          out += "&#34;";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

// Writes iteratively: an edited tree may nest deeper than the parser allows.
void Render(const Node& root, std::string& out) {
  struct Frame {
    const Node* n;
    size_t next_child;
  };
  std::vector<Frame> stack;
  auto open = [&](const Node* n) {
    switch (n->type) {
      case NodeType::kDocument:
        stack.push_back({n, 0});
        return;
      case NodeType::kDoctype:
        out += "<!DOCTYPE ";
        out += n->data.empty() ? "html" : n->data;
        out += ">";
        return;
      case NodeType::kComment:
        out += "<!--";
        out += n->data;
        out += "-->";
        return;
      case NodeType::kText: {
        const Node* p = n->parent;
        if (p && p->type == NodeType::kElement && IsRawTextElement(p->data)) {
          out += n->data;
        } else {
          AppendEscaped(out, n->data, false);
        }
        return;
      }
      case NodeType::kElement:
        out += '<';
        out += n->data;
        for (const Attribute& a : n->attrs) {
          out += ' ';
          out += a.key;
          out += "=\"";
          AppendEscaped(out, a.value, true);
          out += '"';
        }
        out += '>';
        if (IsVoidElement(n->data)) return;
        stack.push_back({n, 0});
        return;
    }
  };
  open(&root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next_child < f.n->children.size()) {
      const Node* c = f.n->children[f.next_child++].get();
      open(c);  // may push and invalidate `f`
      continue;
    }
    // A plaintext element's text runs to the end of the document when it
    // is parsed again: whatever came after it here would only show as
    // text, its end tag first.
    if (f.n->IsElement("plaintext")) return;
    if (f.n->type == NodeType::kElement) {
      out += "</";
      out += f.n->data;
      out += '>';
    }
    stack.pop_back();
  }
}

}  // namespace

bool IsVoidElement(std::string_view tag) {
  static constexpr std::array<std::string_view, 15> kTags = {"area", "base",  "br",     "col",    "embed",
                                                             "hr",   "img",   "input",  "keygen", "link",
                                                             "meta", "param", "source", "track",  "wbr"};
  return std::find(kTags.begin(), kTags.end(), tag) != kTags.end();
}

void RenderNodeTo(const Node& n, std::string& out) { Render(n, out); }

std::string RenderNode(const Node& n) {
  std::string out;
  Render(n, out);
  return out;
}

}  // namespace kestiva::html
