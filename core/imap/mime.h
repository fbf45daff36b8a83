// MIME helpers of the IMAP client: walking body structures, part numbers,
// and decoding a part's transfer encoding and character set to UTF-8.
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

std::string formatPartPath(const PartPath& p);
inline std::string pathKey(const PartPath& p) { return formatPartPath(p); }
// "empty part path", or "invalid part path %q: %w".
Result<PartPath> parsePartPath(std::string_view dotted);

// Calls fn(node, path) for every node depth-first in pre-order (a
// container before its children). A single-part message's only part has
// path 1; message/rfc822 parts are not descended into.
void WalkStructure(const BodyStructure& root, const std::function<void(const BodyStructure&, const PartPath&)>& fn);

// Attachment parts (disposition "attachment"), parts with a file name and
// parts with a Content-ID, in walk order; containers are never listed.
std::vector<AttachmentInfo> extractAttachments(const BodyStructure* bs);

struct textPart {
  PartPath path;
  std::string encoding;  // lower-cased
  std::string charset;   // lower-cased, "utf-8" when absent
  bool isHTML = false;
};
// The first non-attachment text/plain part, else the first text/html part.
std::optional<textPart> findTextPart(const BodyStructure* bs);

// Undoes the transfer encoding ("base64", "quoted-printable"; others pass)
// and converts the charset to UTF-8 (IANA names, then WHATWG labels). Never
// fails: a part that does not decode comes back as its input bytes.
std::string decodeBodyPart(std::string_view bytes, std::string_view encoding, std::string_view charset);

// A header block parsed into (name, unfolded value) pairs in order.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;
// Parses the header block at the start of `msg` up to the blank line; *body
// gets the rest. Fails on a line that is neither a field nor a continuation.
Result<HeaderFields> ParseHeaderBlock(std::string_view msg, std::string_view* body);
// The first value of a field, names compared without case; nullopt if absent.
std::optional<std::string> HeaderValue(const HeaderFields& h, std::string_view name);

// Plain and HTML bodies of a raw RFC 5322 message; "multipart with no
// boundary" and header errors fail.
Result<MessageBody> parseRFC822Body(std::string_view raw);

}  // namespace kestiva::imap
