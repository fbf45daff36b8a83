// AES-GCM over raw bytes: the one cipher code that the stored-secret
// sealing here, the data-key blobs of core/keys and the sealed channel's
// records all run on.
//
// A GCMKey holds one cipher context set up with its key, so a caller that
// seals many records under one key (a 64 MiB envelope is 1,024 of them)
// pays the key schedule once. Nonces are 12 bytes and tags 16.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace kestiva::encryption {

inline constexpr size_t kGCMNonceSize = 12;
inline constexpr size_t kGCMTagSize = 16;

// The authentication failure of every open: a wrong key, a damaged
// ciphertext, tag or associated data. Its text is "cipher: message
// authentication failed".
extern const Error ErrAuthFailed;

class GCMKey {
 public:
  // AES-128-GCM for a 16-byte key, AES-256-GCM for a 32-byte key; any other
  // length is refused with "crypto/aes: invalid key size %d".
  static Result<GCMKey> New(std::string_view key);

  GCMKey(GCMKey&&) noexcept;
  GCMKey& operator=(GCMKey&&) noexcept;
  ~GCMKey();

  // Appends the ciphertext of `plaintext` and its tag to `out`.
  Error SealAppend(std::string_view nonce, std::string_view aad, std::string_view plaintext,
                   std::string& out) const;
  // Appends the plaintext of `sealed` (ciphertext and tag) to `out`, or
  // fails with ErrAuthFailed leaving `out` as it was.
  Error OpenAppend(std::string_view nonce, std::string_view aad, std::string_view sealed, std::string& out) const;

 private:
  struct Impl;
  explicit GCMKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A fresh random nonce followed by the ciphertext and tag.
Result<std::string> SealWithRandomNonce(std::string_view key, std::string_view plaintext,
                                        std::string_view aad = {});
// The inverse; `blob` must hold at least the nonce and the tag (shorter
// blobs fail with ErrAuthFailed; callers check the nonce length first when
// they report it apart).
Result<std::string> OpenWithNonce(std::string_view key, std::string_view blob, std::string_view aad = {});

}  // namespace kestiva::encryption
