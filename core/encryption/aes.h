// Sealing of stored secrets under the process's master key.
//
// A sealed value is the standard base64 of a 12-byte random nonce followed
// by the AES-256-GCM ciphertext and its 16-byte tag (no additional data).
// The master key comes from the key source installed once at start-up, or,
// when none is installed, from the SHA-256 of KESTIVA_ENCRYPTION_KEY (or
// QUORLA_ENCRYPTION_KEY). It is fetched once per process and held, like
// every copy of it, in memory that is wiped when released (see secret.h); a
// failure to get it ends the process, because the program must never run
// without its key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/encryption/secret.h"

namespace kestiva::encryption {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
// The largest value that can be sealed or opened: the cipher library counts
// lengths in int. Larger values are refused, never cut short.
inline constexpr size_t kMaxSealedPlaintext = 2147483647;

class KeySource {
 public:
  virtual ~KeySource() = default;
  // The 32-byte master key, created when there is none yet.
  virtual Result<SecretString> GetOrCreateKey() = 0;
};

// Installs the process's key source. Exactly once, before the first
// Encrypt/Decrypt; anything else is a programming fault that stops the
// process.
void SetKeySource(std::shared_ptr<KeySource> source);
// The installed key source, or nullptr.
std::shared_ptr<KeySource> InstalledKeySource();

Result<std::string> Encrypt(std::string_view plaintext);
Result<std::string> Decrypt(std::string_view sealed);

// The same operations under an explicit key (32 bytes).
Result<std::string> EncryptWithKey(std::string_view key, std::string_view plaintext);
Result<std::string> DecryptWithKey(std::string_view key, std::string_view sealed);

// Decides the master key from `source`, or from the environment when it is
// null. The error's text is the line the process stops with.
Result<SecretString> ResolveMasterKey(KeySource* source);

}  // namespace kestiva::encryption
