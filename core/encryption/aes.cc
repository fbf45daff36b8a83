/*
 * Resolves the process's master key, caches it, and wraps the AES-GCM helpers with size checks and
 * base64. Encrypt and Decrypt go through GetKey, which resolves the key on first use and then
 * hands out the same one; the WithKey forms take the caller's key and touch no shared state. A key
 * source has to be installed before that first use, and source_mu guards the handover.
 */
#include "core/encryption/aes.h"

#include <openssl/sha.h>

#include <cstdlib>
#include <mutex>

#include "core/base/log.h"
#include "core/encryption/base64.h"
#include "core/encryption/gcm.h"

namespace kestiva::encryption {
namespace {

constexpr size_t kTagSize = 16;
constexpr const char* kEnvKey = "KESTIVA_ENCRYPTION_KEY";
constexpr const char* kLegacyEnvKey = "QUORLA_ENCRYPTION_KEY";

std::mutex source_mu;
std::shared_ptr<KeySource> installed_source;  // guarded by source_mu
bool key_cached = false;                      // guarded by source_mu

std::once_flag key_once;
SecretString master_key;  // written once under key_once

[[noreturn]] void Stop(const std::string& line) {
  Logf("%s", line.c_str());
  std::exit(1);
}

const SecretString& GetKey() {
  // Concurrent first callers wait here until the key is written, so none of them reads a
  // half-filled master_key.
  std::call_once(key_once, [] {
    std::shared_ptr<KeySource> source;
    {
      // The pointer is copied out so that GetOrCreateKey runs without source_mu held; a source
      // that called InstalledKeySource would otherwise deadlock.
      std::lock_guard lock(source_mu);
      source = installed_source;
    }
    auto key = ResolveMasterKey(source.get());
    if (!key) Stop(key.error().Message());
    master_key = std::move(*key);
    std::lock_guard lock(source_mu);
    key_cached = true;
  });
  return master_key;
}

// Needed besides the check in GCMKey::New, which also accepts 16 bytes and would then select
// AES-128.
Error CheckKey(std::string_view key) {
  if (key.size() != kKeySize) return Errorf("crypto/aes: invalid key size %zu", key.size());
  return {};
}

}  // namespace

void SetKeySource(std::shared_ptr<KeySource> source) {
  std::lock_guard lock(source_mu);
  if (installed_source) Stop("encryption.SetKeySource: already set; call exactly once at startup");
  if (key_cached) Stop("encryption.SetKeySource: called after Encrypt/Decrypt already cached a key");
  installed_source = std::move(source);
}

std::shared_ptr<KeySource> InstalledKeySource() {
  std::lock_guard lock(source_mu);
  return installed_source;
}

Result<SecretString> ResolveMasterKey(KeySource* source) {
  if (source != nullptr) {
    auto key = source->GetOrCreateKey();
    if (!key) {
      return Fail(Error::WithCause(
          "encryption: custom KeySource failed in production build: " + key.error().Message(),
          key.error()));
    }
    if (key->size() != kKeySize) {
      return Fail(Errorf("encryption: KeySource returned %zu bytes, want 32", key->size()));
    }
    return key;
  }
  const char* env = std::getenv(kEnvKey);
  // An empty value counts as unset, so an empty first variable still falls through to the second.
  if (env == nullptr || *env == '\0') env = std::getenv(kLegacyEnvKey);
  if (env == nullptr || *env == '\0') {
    return Fail(Errorf(
        "encryption: no KeySource installed AND %s is unset in a production build — refusing to "
        "start to avoid encrypting account credentials under the hardcoded default key.",
        kEnvKey));
  }
  // Hashing turns a value of any length into exactly the 32 bytes that CheckKey demands.
  SecretString key(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(env), std::char_traits<char>::length(env),
         reinterpret_cast<unsigned char*>(key.data()));
  return key;
}

Result<std::string> EncryptWithKey(std::string_view key, std::string_view plaintext) {
  if (auto err = CheckKey(key)) return Fail(err);
  if (plaintext.size() > kMaxSealedPlaintext) {
    return Fail(Errorf("cipher: value too large to seal (%zu bytes, at most %zu)", plaintext.size(),
                       kMaxSealedPlaintext));
  }
  auto sealed = SealWithRandomNonce(key, plaintext);
  if (!sealed) return Fail(sealed.error());
  return Base64Encode(*sealed);
}

Result<std::string> DecryptWithKey(std::string_view key, std::string_view sealed) {
  if (auto err = CheckKey(key)) return Fail(err);
  // Checked before decoding, so that an oversized value costs nothing.
  constexpr size_t kMaxSealedText = (kNonceSize + kMaxSealedPlaintext + kTagSize + 2) / 3 * 4;
  // The limit is the padded base64 length of the largest blob: 12 + 2147483647 + 16 = 2147483675
  // bytes make 715827892 groups of three, the last one partial, and so 2863311568 characters.
  if (sealed.size() > kMaxSealedText) {
    return Fail(Errorf("cipher: sealed value too large (%zu bytes, at most %zu)", sealed.size(), kMaxSealedText));
  }
  auto raw = Base64Decode(sealed);
  if (!raw) return Fail(raw.error());
  // Only a blob too short for its nonce gets this text. One of 12 to 27 bytes passes here and
  // fails in OpenWithNonce with ErrAuthFailed.
  if (raw->size() < kNonceSize) return Fail(Error::New("ciphertext too short"));
  return OpenWithNonce(key, *raw);
}

Result<std::string> Encrypt(std::string_view plaintext) { return EncryptWithKey(GetKey(), plaintext); }

Result<std::string> Decrypt(std::string_view sealed) { return DecryptWithKey(GetKey(), sealed); }

}  // namespace kestiva::encryption
