// Writing a document tree back to HTML text.
//
// The output parses back to the same tree: text is escaped, attribute values
// are double-quoted and escaped, void elements get no end tag, and the text
// of raw-text elements (style, script and the like) is written as it is,
// because the parser would not decode references inside them. A plaintext
// element ends the output (its text runs to the end of the document).
#pragma once

#include <string>

#include "core/html/dom.h"

namespace kestiva::html {

// The HTML of `n` and everything below it. A document node writes its
// doctype and children; an element writes itself.
std::string RenderNode(const Node& n);

// Appends the HTML of `n` to `out`.
void RenderNodeTo(const Node& n, std::string& out);

// True for the elements that never have an end tag (br, img, meta, ...).
bool IsVoidElement(std::string_view tag);

}  // namespace kestiva::html
