#include "core/encryption/aes.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <mutex>

#include "core/base/log.h"
#include "core/encryption/base64.h"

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
  std::call_once(key_once, [] {
    std::shared_ptr<KeySource> source;
    {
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

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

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
  if (env == nullptr || *env == '\0') env = std::getenv(kLegacyEnvKey);
  if (env == nullptr || *env == '\0') {
    return Fail(Errorf(
        "encryption: no KeySource installed AND %s is unset in a production build — refusing to "
        "start to avoid encrypting account credentials under the hardcoded default key.",
        kEnvKey));
  }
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
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(buf, kNonceSize) != 1) return Fail(Error::New("crypto/rand: read failed"));
  CipherCtx c;
  int len = 0;
  if (c.ctx == nullptr ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), buf) != 1 ||
      EVP_EncryptUpdate(c.ctx, buf + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        int(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, buf + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize,
                          buf + kNonceSize + plaintext.size()) != 1) {
    return Fail(Error::New("cipher: seal failed"));
  }
  return Base64Encode(out);
}

Result<std::string> DecryptWithKey(std::string_view key, std::string_view sealed) {
  if (auto err = CheckKey(key)) return Fail(err);
  // Checked before decoding, so that an oversized value costs nothing.
  constexpr size_t kMaxSealedText = (kNonceSize + kMaxSealedPlaintext + kTagSize + 2) / 3 * 4;
  if (sealed.size() > kMaxSealedText) {
    return Fail(Errorf("cipher: sealed value too large (%zu bytes, at most %zu)", sealed.size(), kMaxSealedText));
  }
  auto raw = Base64Decode(sealed);
  if (!raw) return Fail(raw.error());
  if (raw->size() < kNonceSize) return Fail(Error::New("ciphertext too short"));
  if (raw->size() < kNonceSize + kTagSize) return Fail(Error::New("cipher: message authentication failed"));
  const auto* buf = reinterpret_cast<const unsigned char*>(raw->data());
  size_t body = raw->size() - kNonceSize - kTagSize;
  if (body > kMaxSealedPlaintext) {
    return Fail(Errorf("cipher: sealed value too large (%zu bytes, at most %zu)", sealed.size(), kMaxSealedText));
  }
  std::string out(body, '\0');
  CipherCtx c;
  int len = 0;
  if (c.ctx == nullptr ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), buf) != 1) {
    return Fail(Error::New("cipher: open failed"));
  }
  if (EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                        buf + kNonceSize, int(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<unsigned char*>(buf + kNonceSize + body)) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1) {
    return Fail(Error::New("cipher: message authentication failed"));
  }
  return out;
}

Result<std::string> Encrypt(std::string_view plaintext) { return EncryptWithKey(GetKey(), plaintext); }

Result<std::string> Decrypt(std::string_view sealed) { return DecryptWithKey(GetKey(), sealed); }

}  // namespace kestiva::encryption
