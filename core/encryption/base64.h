// Standard base64 (alphabet with "+" and "/", with padding), the text form
// of keys and sealed values.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/encryption/secret.h"

namespace kestiva::encryption {

std::string Base64Encode(std::string_view bytes);
// Padding is required; white space and other bytes are refused.
Result<std::string> Base64Decode(std::string_view text);
// The same for key material: the result's buffers are wiped when released.
SecretString Base64EncodeSecret(std::string_view bytes);
Result<SecretString> Base64DecodeSecret(std::string_view text);

}  // namespace kestiva::encryption
