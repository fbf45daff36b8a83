// Building command lines safely.
//
// Every value that comes from mail or from the user (mailbox names,
// Message-IDs, search terms, header values) goes into a command through
// Command::String or Command::Mailbox, never spliced as text: plain
// printable ASCII is sent as a quoted string, anything holding CR, LF, a
// double quote, a backslash or a byte above 0x7F as a literal, and NUL is
// refused, since no IMAP string may carry it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace kestiva::imap {

// Refusal of a value that cannot be sent at all.
extern const Error ErrNulInValue;

// True when `s` can travel as a quoted string: printable ASCII without
// double quote or backslash.
bool CanQuote(std::string_view s);

// A command line under construction (without tag). Pieces are separated by
// the caller with Sp(); literals split the line into segments that the
// connection sends with or without waiting for the server's continuation.
class Command {
 public:
  struct Segment {
    std::string text;      // bytes up to and including the literal header
    std::string literal;   // the literal's bytes (only when has_literal)
    bool has_literal = false;
  };

  // Fixed protocol text, never a value from outside ("UID FETCH").
  Command& Raw(std::string_view text);
  Command& Sp() { return Raw(" "); }
  // A number.
  Command& Number(uint64_t n);
  // An outside value as a quoted string or a literal (see the file comment).
  Command& String(std::string_view value);
  // A mailbox name: INBOX in any case is sent as INBOX, others as String.
  Command& Mailbox(std::string_view name);
  // Always a literal (APPEND's message).
  Command& Literal(std::string_view bytes);

  // The first refusal while building, empty when the command is sendable.
  const Error& error() const { return error_; }
  bool has_literals() const { return any_literal_; }

  // Segments for sending: each literal header is written "{N}" for a
  // synchronising literal or "{N+}" when `literal_plus` is set; the final
  // segment holds the rest of the line with CRLF and no literal.
  std::vector<Segment> Segments(bool literal_plus) const;

  // The command as text for logs: literal contents are left out.
  std::string Redacted() const;

 private:
  struct Piece {
    std::string text;
    std::string literal;
    bool is_literal = false;
  };
  std::vector<Piece> pieces_;
  bool any_literal_ = false;
  Error error_;
};

}  // namespace kestiva::imap
