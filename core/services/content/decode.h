// Transfer decoding of fetched attachment parts, read the way broken mail
// needs: servers and senders label base64 parts "7bit" or nothing, break
// base64 into lines of any length, use the URL-safe alphabet or leave the
// padding off. Every function here takes arbitrary bytes and never throws;
// the worst a hostile part gets is an error for that one part.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace kestiva::services::content {

struct DecodedPart {
  std::string bytes;
  // The normalised encoding recorded with the cached file: "base64",
  // "quoted-printable", "7bit" or the given label lower-cased.
  std::string label;
};

// Undoes the part's transfer encoding. Parts labelled 7bit, 8bit, binary or
// nothing are sniffed for base64 content; x-uuencode parts are decoded
// leniently (a part that holds no decodable line is an error). Other labels
// keep their bytes as fetched.
Result<DecodedPart> decodeAttachmentBytes(std::string_view bytes, std::string_view encoding);
// Base64 with blanks removed, tried as standard and URL-safe alphabet, each
// with and without padding.
Result<std::string> decodeBase64Lenient(std::string_view bytes);
// At least 8 bytes of base64 characters (blanks skipped), padding only at
// the end and at most two of it, a multiple of four in all.
bool looksLikeBase64(std::string_view bytes);
// Soft line breaks removed and "=XX" decoded; any other "=" is kept, so the
// decoding never fails.
std::string decodeQuotedPrintableLenient(std::string_view bytes);
// Whether a cached file can be served: readable, not empty, and, for types
// other than text, not a part still in base64.
bool cachedFileLooksValid(const std::string& path, std::string_view mime_type);

}  // namespace kestiva::services::content
