/*
 * Runs AES-GCM through OpenSSL's EVP interface. GCMKey::New prepares one context for sealing and
 * one for opening, and SealAppend and OpenAppend then supply just a nonce and data for each
 * message. The two free functions build a key for a single use and keep the nonce at the front of
 * the blob. Each failure comes back as an Error, and the append methods restore the output's old
 * length when the cipher fails.
 */
#include "core/encryption/gcm.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace kestiva::encryption {

const Error ErrAuthFailed = Error::New("cipher: message authentication failed");

// Owns both contexts. EVP_CIPHER_CTX_free accepts null, so an Impl that New abandons halfway is
// still released correctly.
struct GCMKey::Impl {
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;
  ~Impl() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

// A move empties impl_, so a moved-from GCMKey may only be destroyed or assigned to; sealing or
// opening with it would dereference null.
GCMKey::GCMKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GCMKey::GCMKey(GCMKey&&) noexcept = default;
GCMKey& GCMKey::operator=(GCMKey&&) noexcept = default;
GCMKey::~GCMKey() = default;

Result<GCMKey> GCMKey::New(std::string_view key) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 32 ? EVP_aes_256_gcm() : nullptr;
  if (cipher == nullptr) return Fail(Errorf("crypto/aes: invalid key size %zu", key.size()));
  auto impl = std::make_unique<Impl>();
  impl->seal = EVP_CIPHER_CTX_new();
  impl->open = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The order matters: the cipher is chosen first, then the nonce length, then the key. No nonce
  // is given yet, as each message brings its own.
  if (impl->seal == nullptr || impl->open == nullptr ||
      EVP_EncryptInit_ex(impl->seal, cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(impl->seal, EVP_CTRL_GCM_SET_IVLEN, kGCMNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(impl->seal, nullptr, nullptr, k, nullptr) != 1 ||
      EVP_DecryptInit_ex(impl->open, cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(impl->open, EVP_CTRL_GCM_SET_IVLEN, kGCMNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(impl->open, nullptr, nullptr, k, nullptr) != 1) {
    return Fail(Error::New("cipher: set-up failed"));
  }
  return GCMKey(std::move(impl));
}

Error GCMKey::SealAppend(std::string_view nonce, std::string_view aad, std::string_view plaintext,
                         std::string& out) const {
  if (nonce.size() != kGCMNonceSize) return Error::New("cipher: bad nonce size");
  // EVP takes lengths as int, so a larger size would not survive the casts below.
  if (plaintext.size() > INT_MAX - 64 || aad.size() > INT_MAX) return Error::New("cipher: value too large to seal");
  const size_t at = out.size();
  out.resize(at + plaintext.size() + kGCMTagSize);
  // Taken after the resize, which may move the string's storage.
  auto* buf = reinterpret_cast<unsigned char*>(out.data()) + at;
  EVP_CIPHER_CTX* c = impl_->seal;
  int len = 0;
  // Null cipher and key arguments keep what New set up, so only the nonce changes. Associated data
  // must go in before the plaintext, with a null output pointer because it is authenticated but
  // not emitted. The tag can be read only after the final call. The context is modified although
  // the method is const, so calls on one GCMKey must not overlap.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(c, buf, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c, buf + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kGCMTagSize, buf + plaintext.size()) != 1) {
    out.resize(at);
    return Error::New("cipher: seal failed");
  }
  return {};
}

Error GCMKey::OpenAppend(std::string_view nonce, std::string_view aad, std::string_view sealed,
                         std::string& out) const {
  // Input too short to hold a tag gets the same error as a failed check, and this also keeps the
  // subtraction for body from wrapping around.
  if (nonce.size() != kGCMNonceSize || sealed.size() < kGCMTagSize) return ErrAuthFailed;
  if (sealed.size() > INT_MAX - 64 || aad.size() > INT_MAX) return ErrAuthFailed;
  const size_t body = sealed.size() - kGCMTagSize;
  const size_t at = out.size();
  out.resize(at + body);
  auto* buf = reinterpret_cast<unsigned char*>(out.data()) + at;
  EVP_CIPHER_CTX* c = impl_->open;
  int len = 0;
  unsigned char tag[kGCMTagSize];
  // The tag is copied because the control call takes a pointer to non-const data, while sealed is
  // read-only.
  std::copy(sealed.end() - kGCMTagSize, sealed.end(), reinterpret_cast<char*>(tag));
  // DecryptUpdate writes plaintext before anything has been verified; the tag is compared only in
  // DecryptFinal_ex. The output therefore counts only once the whole chain has succeeded.
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(c, buf, &len, reinterpret_cast<const unsigned char*>(sealed.data()),
                        static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kGCMTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(c, buf + len, &len) != 1) {
    // No partial plaintext survives a failed open.
    OPENSSL_cleanse(buf, body);
    out.resize(at);
    return ErrAuthFailed;
  }
  return {};
}

Result<std::string> SealWithRandomNonce(std::string_view key, std::string_view plaintext, std::string_view aad) {
  auto k = GCMKey::New(key);
  if (!k) return Fail(k.error());
  std::string out(kGCMNonceSize, '\0');
  // Reserving the full size up front lets SealAppend grow the string without reallocating.
  out.reserve(kGCMNonceSize + plaintext.size() + kGCMTagSize);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), kGCMNonceSize) != 1) {
    return Fail(Error::New("crypto/rand: read failed"));
  }
  // SealAppend reads the nonce through a view while it resizes out, so it gets a separate copy,
  // not a view into the string being changed.
  std::string nonce = out;
  if (Error err = k->SealAppend(nonce, aad, plaintext, out)) return Fail(err);
  return out;
}

Result<std::string> OpenWithNonce(std::string_view key, std::string_view blob, std::string_view aad) {
  auto k = GCMKey::New(key);
  if (!k) return Fail(k.error());
  // The minimum is 28 bytes, which is a sealed empty plaintext. It also guarantees that both
  // substr calls below stay in range.
  if (blob.size() < kGCMNonceSize + kGCMTagSize) return Fail(ErrAuthFailed);
  std::string out;
  if (Error err = k->OpenAppend(blob.substr(0, kGCMNonceSize), aad, blob.substr(kGCMNonceSize), out)) return Fail(err);
  return out;
}

}  // namespace kestiva::encryption
