// Short plain-text previews of messages.
//
// A preview is what a message list shows under the subject: the first few
// hundred bytes of readable text, with HTML, style and script, entities,
// invisible characters and links taken out and white space collapsed. The
// store and the feed use these helpers directly too.
#pragma once

#include <string>
#include <string_view>

namespace kestiva::imap {

// Longest preview, in bytes; the cut ends on a character boundary.
inline constexpr size_t kPreviewMaxBytes = 400;

// The preview of raw text bytes: lenient quoted-printable, line ends and
// tabs made blanks, HTML stripped when the text holds "<" and ">", then
// CleanPreviewText, then cut to 400 bytes.
std::string ExtractPreview(std::string_view raw);

// Invalid UTF-8 replaced by U+FFFD, at most two rounds of HTML
// character-reference unescaping, invisible and control characters removed
// (NUL, DEL and C1 included; white space stays to be collapsed), links
// stripped and white space collapsed.
std::string CleanPreviewText(std::string_view text);

// Links (bare or in brackets) replaced by blanks, then runs of white space
// collapsed to single blanks and both ends trimmed.
std::string StripPreviewLinks(std::string_view text);

// HTML character references (named and numeric) unescaped once, as the
// HTML standard reads them in text.
std::string UnescapeHTML(std::string_view s);

}  // namespace kestiva::imap
