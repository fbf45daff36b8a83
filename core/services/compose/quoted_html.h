// Turning the HTML body of a quoted message into a self-contained fragment
// that can sit inside another message's quote block.
//
// A quoted body is often a whole document with its own style sheet,
// scripts and metadata. Its screen style sheet is first written into the
// elements' style attributes (core/html/css_cascade.h), then the document
// scaffolding, scripts, styles and metadata are removed and the tags are
// balanced, so that nothing of the quote leaks into the text around it.
// Script never survives: script elements go with their content, and event
// handler attributes (on...) and javascript:/vbscript: values are dropped.
// Nor do documents within the document: frames, plugins and xmp go with
// their content, srcdoc attributes and data: URLs other than images go.
// Pure text transformations: no state, no errors, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/html/dom.h"

namespace kestiva::services::compose {

// The cleaned, balanced fragment of one quoted message's HTML body.
std::string QuotedHTMLForForward(std::string_view html);

// The document with its screen style sheet applied inline (and its style
// elements removed), or the input unchanged when it has no style element
// or cannot be parsed.
std::string InlineQuotedStyles(std::string_view html);

// Whether a style element's sheet applies to a screen: no media
// attribute, or one that is empty, "all" or exactly "screen".
bool StyleAppliesToScreen(const html::Node& style);

// Moves the body's children into a div carrying the body's style, so the
// style outlives the body tag that the fragment pass removes.
void WrapBodyStyle(html::Node& root);

}  // namespace kestiva::services::compose
