// The signature at the foot of one message, read with line heuristics and
// no model: title, company, a tagline, a phone number, LinkedIn, Twitter,
// GitHub and website links, and the raw block. It is cautious: a title
// counts only with a known job-title word, and title and company only when
// the block is tied to the sender (it starts with the sender's own name)
// or carries contact details. A reply without a signature of its own may
// take title, company and tagline from the sender's earlier message quoted
// below it.
#pragma once

#include <string>
#include <string_view>

namespace kestiva::services::senders {

struct ParsedSignature {
  std::string Raw, Phone, Title, Company, Tagline, LinkedIn, Twitter, GitHub, Website;
  // A phone, title, company or link (a tagline or raw block alone is not).
  bool hasContact() const;
};

// HTML bodies are read as text first.
ParsedSignature ParseSenderSignature(std::string_view body, std::string_view sender_address,
                                     std::string_view sender_name);
// The same over a body's stored canonical text (the HTML already read as
// text), which is never taken for HTML again: the store keeps that text
// for every body, and reading a large HTML body costs many times the rest
// of the parse.
ParsedSignature ParseSenderSignatureText(std::string_view canonical, std::string_view sender_address,
                                         std::string_view sender_name);

}  // namespace kestiva::services::senders
