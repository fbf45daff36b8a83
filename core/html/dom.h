// A small owned document tree built by a standards-following HTML parser.
//
// ParseDocument runs the HTML tree-construction algorithm (implied html,
// head, body and tbody elements, misnested tags repaired, character
// references decoded) and hands back plain nodes that callers may walk,
// read and edit. Depth is bounded: the parser's cost grows with the product
// of tokens and nesting, so a document that nests too deep is refused before
// it is parsed, and callers fall back to treating it as text. The same goes
// for a document on which the parser gives up (kErrParserFault): hostile
// markup costs its own rendering, never the process.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/html/tokenizer.h"

namespace kestiva::html {

enum class NodeType { kDocument, kElement, kText, kComment, kDoctype };

struct Node {
  NodeType type = NodeType::kElement;
  // Element: tag name in lower case. Text and comment: their text.
  // Doctype: the doctype's name.
  std::string data;
  std::vector<Attribute> attrs;  // elements only
  std::vector<std::unique_ptr<Node>> children;
  Node* parent = nullptr;

  bool IsElement(std::string_view tag) const { return type == NodeType::kElement && data == tag; }
  const Attribute* Attr(std::string_view key) const { return FindAttr(attrs, key); }
  // Appends `child` as the last child and returns it.
  Node* AppendChild(std::unique_ptr<Node> child);
  // Detaches `child` and hands it back; nullptr when it is not a child.
  std::unique_ptr<Node> RemoveChild(Node* child);
};

std::unique_ptr<Node> NewElement(std::string tag, std::vector<Attribute> attrs = {});
std::unique_ptr<Node> NewText(std::string text);

// Open elements allowed at once, counting html and body.
inline constexpr int kMaxParseDepth = 512;

// Returned (wrapped) when a document nests deeper than kMaxParseDepth or
// would cost the parser too much scope checking.
extern const Error kErrTooDeep;

// Returned when markup drives the parser into a state that one of its own
// consistency checks rejects; the parse is abandoned and nothing of it is
// kept.
extern const Error kErrParserFault;

// Parses `html` as a whole document and returns its document node. Fails
// with kErrTooDeep or kErrParserFault as above, or when the parser yields no
// tree.
Result<std::unique_ptr<Node>> ParseDocument(std::string_view html);

// The text of all text nodes under `n`, in document order.
std::string TextContent(const Node& n);

}  // namespace kestiva::html
