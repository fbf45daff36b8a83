// The SVG safety test of the hub's image fetcher: an SVG document reaches a
// device only when nothing in it can run, load anything from outside the
// document, or swamp a renderer.
#pragma once

#include <string_view>

namespace kestiva::imageprivacy {

// Elements and nesting beyond these make an SVG unsafe: a renderer on every
// device would otherwise build the whole tree.
inline constexpr int kMaxSVGElements = 20000;
inline constexpr int kMaxSVGDepth = 256;

// True when the document is well-formed XML holding an svg element, with
// no DOCTYPE or other declaration, no entity beyond the five predefined
// ones, no processing instruction but the XML declaration, no active or
// embedding element, no event-handler attribute, no href or src outside
// the document (except raster data URLs), no style text that could load
// anything, and no more than kMaxSVGElements elements nested at most
// kMaxSVGDepth deep. Streams over the bytes once in constant memory.
bool SVGSafe(std::string_view svg);

// The style text test, also applied to every attribute value: no
// "@import", "javascript:", "expression(", "image-set(", "src(" or
// backslash (CSS escapes could spell any of these), and every "url(" must
// point inside the document ("#...").
bool CSSTextSafe(std::string_view text);

}  // namespace kestiva::imageprivacy
