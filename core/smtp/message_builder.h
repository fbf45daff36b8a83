// The one writer of outgoing messages.
//
// BuildMessage turns an outgoing message record into the exact bytes of an
// RFC 5322 message with MIME structure: a plain-text body with an optional
// HTML alternative, inline images in a related part, an optional iCalendar
// part and base64 attachments. Compose, reply, forward, invitation replies
// and saved drafts all go through it, so its bytes are the wire format the
// SMTP client, the REST providers and the Drafts folder receive.
//
// Every user-given header value is cleaned of CR, LF and NUL before it is
// written, so no input can add a header line; a header line that would run
// over 998 octets is folded.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace kestiva::smtp {

struct Attachment {
  std::string Filename;
  std::string MIMEType;
  std::string Content;    // raw bytes
  std::string ContentID{};  // angle brackets optional
  bool Inline = false;
};

struct CalendarPart {
  std::string Method;   // iTIP method (REQUEST, REPLY, ...); may be empty
  std::string Content;  // the iCalendar text
};

struct Envelope {
  std::string FromName;
  std::string From;  // required
  std::vector<std::string> To;
  std::vector<std::string> Cc;
  std::string Subject;
  std::string TextBody;
  std::string HTMLBody;                 // empty for plain-text mail
  std::string MessageID;                // brackets optional; empty = generate
  std::string InReplyTo;                // brackets optional
  std::vector<std::string> References;  // oldest first, brackets optional
  std::vector<Attachment> Attachments;
  std::optional<CalendarPart> Calendar;
};

struct BuiltMessage {
  std::string Bytes;
  std::string MessageID;  // without angle brackets
};

// Sources of the values that differ from one build to the next. Tests fix
// them to get byte-identical output; production leaves them unset.
struct BuildOptions {
  // Time of the Date header and of generated Message-IDs; the system clock
  // when unset.
  std::function<TimePoint()> Now;
  // Offset of the Date header from UTC; the local zone when unset.
  std::optional<std::chrono::minutes> UTCOffset;
  // Fills the span with random bytes, false when the source failed; the
  // kernel's source when unset. A failing source never fails the build.
  std::function<bool(std::span<unsigned char>)> Random;
};

extern const Error ErrEmptyFrom;     // "smtp/envelope: empty From"
extern const Error ErrNoRecipients;  // "smtp/envelope: no To or Cc recipients"

// A Message-ID as BuildMessage writes it: one pair of angle brackets and
// the blanks on either side of them off, line breaks folded to one blank,
// NULs dropped.
// Whoever keys on a Message-ID before building uses this same form.
std::string NormalizeMessageID(std::string_view id);

// The message bytes (CRLF line ends throughout) and the Message-ID used.
// Fails only for an empty From or when To and Cc are both empty lists.
Result<BuiltMessage> BuildMessage(const Envelope& env, const BuildOptions& opts = {});

}  // namespace kestiva::smtp
