// ENVELOPE and BODYSTRUCTURE as records, and the dates IMAP sends.
//
// Both are parsed from the argument tree that parser.h produces. A structure
// that does not have the shape RFC 3501 gives is an error: the caller then
// treats the message as unparseable (the fetch recovery of fetch.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/imap/parser.h"

namespace kestiva::imap {

struct Address {
  std::string name;  // raw, possibly RFC 2047 encoded
  std::string adl;
  std::string mailbox;
  std::string host;
};

struct Envelope {
  std::string date;  // the Date header text
  std::string subject;
  std::vector<Address> from, sender, reply_to, to, cc, bcc;
  std::string in_reply_to;
  std::string message_id;
};

using Params = std::vector<std::pair<std::string, std::string>>;  // names lower-cased

// One node of a body structure. A multipart node has children; a
// message/rfc822 part keeps no inner structure since we never descend into
// it.
struct BodyStructure {
  std::string type;     // lower-cased
  std::string subtype;  // lower-cased
  Params params;
  std::string id;
  std::string description;
  std::string encoding;  // as sent
  int64_t size = 0;
  std::string disposition;  // as sent, empty when none
  Params disposition_params;
  std::vector<BodyStructure> children;

  bool IsMultipart() const { return type == "multipart"; }
  // The value of a parameter, names compared in lower case; empty if absent.
  std::string Param(std::string_view name) const;
  std::string DispositionParam(std::string_view name) const;
};

Result<Envelope> ParseEnvelope(const Arg& arg);
// A part nested deeper than 50 levels (or a list the parser skipped as too
// deep) stands as a multipart container without children: the message keeps
// the parts above it.
Result<BodyStructure> ParseBodyStructure(const Arg& arg);

// A Date header ("Tue, 1 Jul 2003 10:52:37 +0200", zone names and comments
// allowed) as RFC 3339 with seconds and the date's own offset
// ("2003-07-01T10:52:37+02:00"); nullopt when it does not parse.
std::optional<std::string> DateHeaderToRFC3339(std::string_view text);

// An INTERNALDATE ("17-Jul-1996 02:44:25 -0700") as RFC 3339 in UTC with Z;
// nullopt when it does not parse.
std::optional<std::string> InternalDateToRFC3339(std::string_view text);

}  // namespace kestiva::imap
