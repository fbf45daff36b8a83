// MIME records and helpers of the IMAP client: bodies, part paths, walking
// body structures and reading header blocks. The part-number, attachment and
// decoding helpers the client builds on are its own (internal.h).
//
// Two views of a message meet here: the server's BODYSTRUCTURE (used for
// attachment lists and to pick the preview part) and the raw message bytes
// (parsed locally for bodies).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/imap/envelope.h"
#include "core/mailheader/records.h"

namespace kestiva::imap {

using AttachmentInfo = mailheader::AttachmentInfo;

struct MessageBody {
  std::string Plain;  // text/plain parts joined with "\n\n"
  std::string HTML;   // text/html parts joined with "\n"
};

// A path of positive part numbers; the empty path is a multipart container.
using PartPath = std::vector<uint32_t>;

// Calls fn(node, path) for every node depth-first in pre-order (a
// container before its children). A single-part message's only part has
// path 1; message/rfc822 parts are not descended into.
void WalkStructure(const BodyStructure& root, const std::function<void(const BodyStructure&, const PartPath&)>& fn);

// A header block parsed into (name, unfolded value) pairs in order.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;
// Parses the header block at the start of `msg` up to the blank line; *body
// gets the rest. A line that is neither a field nor a continuation is
// skipped with its continuations; fails only when `msg` ends before any
// field or blank line.
Result<HeaderFields> ParseHeaderBlock(std::string_view msg, std::string_view* body);
// The first value of a field, names compared without case; nullopt if absent.
std::optional<std::string> HeaderValue(const HeaderFields& h, std::string_view name);

}  // namespace kestiva::imap
