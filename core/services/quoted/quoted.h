// Quoted history in plain-text mail: the sender's own top post of a reply,
// and the sender's own earlier messages quoted further down.
//
// A reply carries the conversation below (or above) the new text: an
// attribution line ("On <date>, <someone> wrote:"), an original-message or
// forwarded-message banner, a header block as some mail programs write it,
// or lines marked with ">". The signature parser, the date finder's masking
// and the summaries read only what the sender wrote in this message; the
// signature parser also looks at the sender's own quoted messages, since a
// short reply often has no signature while the quoted original has one.
//
// Invalid UTF-8 never changes where a text is cut: the patterns run on a
// copy whose broken bytes are replaced one for one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestiva::services::quoted {

struct quotedLine {
  int depth = 0;     // number of leading ">" markers
  std::string text;  // the line after the markers
};

// The top post: a prefix of the text, with every CR LF turned into LF
// first, untrimmed; the whole text when nothing is quoted.
std::string stripQuoted(std::string_view text);
// Where stripQuoted cuts, as a byte offset into `text` as given (the
// carriage returns that the folding dropped before the cut count back in).
size_t stripQuotedCut(std::string_view text);

// Up to 3 quoted messages of the sender (address, display name), each as
// its lines joined by LF, in body order.
std::vector<std::string> ownQuotedMessages(std::string_view body, std::string_view sender_address,
                                           std::string_view sender_name);

// A line's ">" depth and its text: blanks between markers are skipped, the
// one space after the last marker is dropped, trailing blanks go. A line
// without markers keeps its leading blanks.
quotedLine splitQuoteDepth(std::string_view line);

// The trimmed, lower-cased text starts with one of the header-block
// prefixes ("sent:", "date:", "to:", "cc:", "subject:", "reply-to:").
bool isHeaderLine(std::string_view text);

}  // namespace kestiva::services::quoted
