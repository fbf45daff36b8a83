// The byte-level helpers of the cross-device protocol: the text forms of
// keys (URL-safe base64 without padding, lower-case hex), comparison in
// constant time, SHA-256 and SHA-512, HMAC-SHA256 and HKDF-SHA256.
//
// Bytes travel as std::string; key material that must not linger in freed
// memory is held in Secret, whose buffers are wiped when released.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/encryption/secret.h"

namespace kestiva::keys {

using Secret = encryption::SecretString;

// URL-safe base64 (RFC 4648 section 5) without "=" padding.
std::string Base64URL(std::string_view bytes);
// Decodes unpadded URL-safe base64. Padding, white space, the standard
// alphabet's "+" and "/" and impossible lengths are refused.
Result<std::string> DecodeBase64URL(std::string_view text);

// Lower-case hex, high nibble first.
std::string Hex(std::string_view bytes);
// Either case; an odd length or a non-hex character is refused.
Result<std::string> DecodeHex(std::string_view text);

// Equal length and equal bytes, in time that depends only on the length:
// for proofs, tags, confirmations and tokens.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Digests of the concatenation of the parts.
std::string SHA256(std::initializer_list<std::string_view> parts);
std::string SHA512(std::initializer_list<std::string_view> parts);
// SHA-256 of a file's bytes, read a piece at a time: for files too large to
// hold in memory for it (a program binary).
Result<std::string> SHA256File(const std::string& path);
// HMAC-SHA256 of the concatenation of the parts under `key`.
std::string HMACSHA256(std::string_view key, std::initializer_list<std::string_view> parts);

// RFC 5869 with SHA-256. An empty salt stands for 32 zero bytes.
Secret HKDFExtract(std::string_view salt, std::string_view ikm);
// At most 255 * 32 bytes.
Secret HKDFExpand(std::string_view prk, std::string_view info, size_t length);
Secret HKDF(std::string_view secret, std::string_view salt, std::string_view info, size_t length);

// Overwrites the bytes of `s` with zeros (for scalars and keys held in
// plain strings on their way into a Secret).
void Wipe(std::string& s);

}  // namespace kestiva::keys
