// X25519 key agreement (RFC 7748) and Ed25519 signatures (RFC 8032, pure)
// over raw 32-byte keys, on OpenSSL and libsodium.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/keys/bytes.h"

namespace kestiva::keys {

inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicSize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

struct X25519KeyPair {
  Secret priv;      // 32 bytes
  std::string pub;  // 32 bytes
};

// A new X25519 key pair from the system's secure random source.
Result<X25519KeyPair> NewX25519();
// The public key of a 32-byte private key.
Result<std::string> X25519Public(std::string_view priv);
// The shared secret of a private and a public key. An all-zero result (the
// peer sent a low-order point) is refused with ErrLowOrderPoint.
Result<Secret> X25519(std::string_view priv, std::string_view pub);
extern const Error ErrLowOrderPoint;

// The 32-byte public key of a 32-byte Ed25519 seed.
Result<std::string> Ed25519Public(std::string_view seed);
// The 64-byte signature of `message` by the key of `seed`.
Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message);
// False for a key that is not 32 bytes, a signature that is not 64 bytes or
// one that does not verify (a non-canonical S, or a key or R of small order,
// included).
bool Ed25519Verify(std::string_view pub, std::string_view message, std::string_view signature);

}  // namespace kestiva::keys
