/*
 * Builds an IMAP command as a list of text and literal pieces, through calls that can be chained.
 * String quotes a value where it can and otherwise falls back to Literal. Segments then lays the
 * list out for sending, and Redacted renders it with literals shown by size alone.
 */
#include "core/imap/quote.h"

namespace kestiva::imap {

const Error ErrNulInValue = Error::New("imap: value contains a NUL byte and cannot be sent");

bool CanQuote(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

Command& Command::Raw(std::string_view text) {
  if (pieces_.empty() || pieces_.back().is_literal) pieces_.emplace_back();
  pieces_.back().text.append(text);
  return *this;
}

Command& Command::Number(uint64_t n) { return Raw(std::to_string(n)); }

Command& Command::String(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    // The first error is kept, and an empty quoted string stands in for the value.
    if (!error_) error_ = ErrNulInValue;
    return Raw("\"\"");
  }
  if (CanQuote(value)) {
    std::string q;
    q.reserve(value.size() + 2);
    q.push_back('"');
    q.append(value);
    q.push_back('"');
    return Raw(q);
  }
  return Literal(value);
}

Command& Command::Mailbox(std::string_view name) {
  // "inbox" in any letter case is written as INBOX, unquoted; other names go through String.
  if (name.size() == 5) {
    std::string up(name);
    for (char& c : up) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (up == "INBOX") return Raw("INBOX");
  }
  return String(name);
}

Command& Command::Literal(std::string_view bytes) {
  Piece p;
  p.is_literal = true;
  p.literal.assign(bytes);
  pieces_.push_back(std::move(p));
  any_literal_ = true;
  return *this;
}

std::vector<Command::Segment> Command::Segments(bool literal_plus) const {
  std::vector<Segment> out(1);
  for (const Piece& p : pieces_) {
    if (!p.is_literal) {
      out.back().text += p.text;
      continue;
    }
    // This reference must not be used after emplace_back below, which may move the segments. A
    // literal "abc" ends the text with "{3}", or "{3+}" with literal_plus, and the final CRLF
    // lands in the segment after it.
    Segment& s = out.back();
    s.text += "{" + std::to_string(p.literal.size()) + (literal_plus ? "+}\r\n" : "}\r\n");
    s.literal = p.literal;
    s.has_literal = true;
    out.emplace_back();
  }
  out.back().text += "\r\n";
  return out;
}

std::string Command::Redacted() const {
  std::string out;
  for (const Piece& p : pieces_) {
    if (p.is_literal) {
      out += "{" + std::to_string(p.literal.size()) + "}<literal>";
    } else {
      out += p.text;
    }
  }
  return out;
}

}  // namespace kestiva::imap
