/*
 * Generates, derives and uses X25519 and Ed25519 keys held as raw byte strings. OpenSSL makes new
 * key pairs, derives Ed25519 public keys and signs; libsodium does the X25519 arithmetic and
 * checks signatures. Functions that take a key check its length before the library sees it.
 * OpenSSL objects sit in owning pointers from the moment they exist, so an early return frees
 * them.
 */
#include "core/keys/curve.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

namespace kestiva::keys {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const auto* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Gives a null pointer when OpenSSL refuses the bytes, so callers test the result before using it.
PKey PrivateKey(int type, std::string_view raw) {
  return PKey(EVP_PKEY_new_raw_private_key(type, nullptr, U(raw), raw.size()), EVP_PKEY_free);
}

Result<std::string> RawPublic(EVP_PKEY* key) {
  std::string pub(32, '\0');
  size_t len = pub.size();
  // len goes in as the room available and comes back as the size written. Both curves have 32-byte
  // public keys, so one function serves either.
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 || len != 32) {
    return Fail(Error::New("keys: read public key failed"));
  }
  return pub;
}

}  // namespace

// Shared by both refusals in X25519, so a caller can tell a bad peer key from a wrong length.
const Error ErrLowOrderPoint = Error::New("keys: X25519 shared secret is all zeros (low-order point)");

Result<X25519KeyPair> NewX25519() {
  PKeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return Fail(Error::New("keys: generate X25519 key pair failed"));
  }
  // Takes ownership right after the key is made, so the returns below release it. When generation
  // fails, there is no key to free.
  PKey key(raw, EVP_PKEY_free);
  X25519KeyPair kp;
  kp.priv.assign(32, '\0');
  size_t priv_len = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(kp.priv.data()), &priv_len) != 1 ||
      priv_len != 32) {
    return Fail(Error::New("keys: read X25519 key pair failed"));
  }
  auto pub = RawPublic(key.get());
  if (!pub) return Fail(Error::New("keys: read X25519 key pair failed"));
  kp.pub = std::move(*pub);
  return kp;
}

// X25519 runs on libsodium: no key objects to build per call, which the
// sealed channel does three times per request.
Result<std::string> X25519Public(std::string_view priv) {
  // A local static is initialised once even when several threads arrive together, so later calls
  // pay nothing. Ed25519Verify does the same for itself, so neither depends on the other having
  // run.
  static const int ready = sodium_init();
  (void)ready;
  // libsodium gets a bare pointer and reads 32 bytes from it; a shorter view would be read past
  // its end.
  if (priv.size() != kX25519KeySize) return Fail(Errorf("keys: X25519 private key must be 32 bytes, got %zu", priv.size()));
  std::string pub(32, '\0');
  if (crypto_scalarmult_base(reinterpret_cast<unsigned char*>(pub.data()), U(priv)) != 0) {
    return Fail(Error::New("keys: bad X25519 private key"));
  }
  return pub;
}

Result<Secret> X25519(std::string_view priv, std::string_view pub) {
  if (priv.size() != kX25519KeySize) return Fail(Errorf("keys: X25519 private key must be 32 bytes, got %zu", priv.size()));
  if (pub.size() != kX25519KeySize) return Fail(Errorf("keys: X25519 public key must be 32 bytes, got %zu", pub.size()));
  // A Secret from the start, so the shared value is wiped on the failing returns too.
  Secret out(32, '\0');
  // libsodium refuses an all-zero result; the check below keeps that
  // guarantee whatever the library version does.
  if (crypto_scalarmult(reinterpret_cast<unsigned char*>(out.data()), U(priv), U(pub)) != 0) {
    return Fail(ErrLowOrderPoint);
  }
  if (ConstantTimeEqual(out, std::string(32, '\0'))) return Fail(ErrLowOrderPoint);
  return out;
}

Result<std::string> Ed25519Public(std::string_view seed) {
  // Expects the 32-byte seed, not the 64-byte form of seed and public key that some libraries call
  // the private key.
  if (seed.size() != kEd25519SeedSize) return Fail(Errorf("keys: Ed25519 seed must be 32 bytes, got %zu", seed.size()));
  PKey key = PrivateKey(EVP_PKEY_ED25519, seed);
  if (!key) return Fail(Error::New("keys: bad Ed25519 seed"));
  return RawPublic(key.get());
}

Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message) {
  if (seed.size() != kEd25519SeedSize) return Fail(Errorf("keys: Ed25519 seed must be 32 bytes, got %zu", seed.size()));
  PKey key = PrivateKey(EVP_PKEY_ED25519, seed);
  MDCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  // The digest argument stays null because Ed25519 hashes the message itself, and for the same
  // reason the message must be signed in one call, not piece by piece. The null checks come first,
  // so a refused seed never reaches the signing calls.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, U(message), message.size()) != 1 ||
      len != 64) {
    return Fail(Error::New("keys: Ed25519 signing failed"));
  }
  return sig;
}

// Verification runs on libsodium, which also refuses public keys and R
// values of small order and a non-canonical S: a key a peer chose cannot
// make one signature pass for every message.
bool Ed25519Verify(std::string_view pub, std::string_view message, std::string_view signature) {
  static const int ready = sodium_init();
  (void)ready;
  // A wrong length gives the same false as a bad signature. The check has to precede the call,
  // which reads 64 and 32 bytes from bare pointers.
  if (pub.size() != kEd25519PublicSize || signature.size() != kEd25519SignatureSize) return false;
  // libsodium returns 0 for a valid signature and -1 otherwise, hence the comparison.
  return crypto_sign_verify_detached(U(signature), U(message), message.size(), U(pub)) == 0;
}

}  // namespace kestiva::keys
