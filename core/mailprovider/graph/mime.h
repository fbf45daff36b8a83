// Byte-level rewriting of an outgoing message for Graph's size limits.
//
// Graph takes a whole MIME message in one request only up to a size. A
// larger message is sent as a smaller message plus attachments posted on
// their own: splitAttachments cuts the top-level attachment parts out of a
// multipart/mixed message, and liftInlineParts, when that is not enough,
// lifts the inline images out of multipart/related parts at any depth.
// Both keep the input's top-level header block byte for byte and rebuild
// only the body, with CR LF around boundaries and part headers; when
// nothing is cut out the input comes back unchanged.
//
// Parts are read with their raw bytes; only the parts taken out are
// transfer-decoded. Nothing here sends a request.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace kestiva::mailprovider::graph {

// Header fields by canonical name ("Content-Id"), values in order,
// unfolded.
using MIMEHeader = std::map<std::string, std::vector<std::string>>;

// "content-id" -> "Content-Id".
std::string CanonicalFieldName(std::string_view name);
// The first value of a field, "" when absent.
std::string FirstValue(const MIMEHeader& h, const std::string& canonical_name);

struct mimeAttachment {
  std::string Name;         // decoded; "attachment" when the part has none
  std::string ContentType;  // lower case, no parameters
  std::string ContentID;    // without brackets
  bool Inline = false;      // lifted from multipart/related
  std::string Data;         // transfer-decoded
};

// Position of the blank line that ends the header block and the
// separator's length (4 for CR LF CR LF, 2 for LF LF); (-1, 0) when none.
std::pair<long, int> headerEnd(std::string_view raw);
// The top-level header block; *body (when given) gets what follows it.
Result<MIMEHeader> readHeader(std::string_view raw, std::string_view* body = nullptr);
// The message with "name: value" as the last line of its header block,
// written with the block's own line end; unchanged without a header end.
std::string insertHeader(std::string_view raw, std::string_view name, std::string_view value);

struct Rewritten {
  std::string raw;
  std::vector<mimeAttachment> parts;
};
Result<Rewritten> splitAttachments(const std::string& raw);
Result<Rewritten> liftInlineParts(const std::string& raw);

Result<mimeAttachment> decodeAttachmentPart(const MIMEHeader& fields, std::string_view disposition_filename,
                                            std::string_view bytes);

// Lower-case addresses of the named fields' first values.
std::set<std::string> headerAddresses(const MIMEHeader& fields, const std::vector<std::string>& names);
// Envelope recipients that no To or Cc field shows, each once (by
// lower-cased address), as given.
std::vector<std::string> bccRecipients(const MIMEHeader& fields, const std::vector<std::string>& recipients);

// RFC 2047 words of a header value decoded; the value as it stands when it
// has none or they cannot be read.
std::string DecodeWords(std::string_view value);
// Quoted-printable decoding (lenient: a broken escape stays as written).
std::string DecodeQP(std::string_view bytes);
// Every address of an RFC 5322 address list (groups flattened); nullopt
// when the list cannot be read.
std::optional<std::vector<std::string>> ParseAddressList(std::string_view value);

}  // namespace kestiva::mailprovider::graph
