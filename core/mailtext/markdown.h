// The canonical text of a message body: one compact, Markdown-like plain
// form that search, reference extraction and prompts read instead of HTML.
//
// Links keep their anchor text next to their target ("[text](url)"), lists,
// headings, quotes and code keep a recognisable shape, and layout markup
// collapses to single spaces and blank lines. Both functions are pure, never
// fail, and always return valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kestiva::mailtext {

// HTML bodies beyond this many bytes are cut before parsing.
inline constexpr size_t kMaxHTMLBytes = 2 * 1024 * 1024;

// FromHTML(html) when that gives any text, else the plain body tidied. An
// HTML body longer than kMaxHTMLBytes is rendered up to the cut, and the
// text of the rest follows with its tags stripped (nothing of it is
// decoded or laid out), so that every word of the body is in the text.
std::string Canonical(std::string_view plain, std::string_view html);

// The Markdown-like rendering of an HTML body, tidied; empty for an empty or
// blank body. A document the parser refuses (nesting too deep) falls back to
// its text with comments and tags replaced by spaces.
std::string FromHTML(std::string_view html);

}  // namespace kestiva::mailtext
