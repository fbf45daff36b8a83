// HPKE (RFC 9180) in base mode with DHKEM(X25519, HKDF-SHA256) and
// HKDF-SHA256; the AEAD is a parameter (AES-128-GCM or AES-256-GCM).
//
// A context seals or opens messages with consecutive nonces (the base
// nonce XOR the sequence number) and exports secrets. The sealed channel
// seals its records with the sender context and derives its response key
// from an export; the join answers use the single-shot form.
//
// An encapsulation to a low-order X25519 point (all-zero shared secret)
// is refused on both sides.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/encryption/gcm.h"
#include "core/keys/bytes.h"

namespace kestiva::keys {

enum class HPKEAEAD : uint16_t { kAES128GCM = 0x0001, kAES256GCM = 0x0002 };

inline constexpr size_t kHPKEEncSize = 32;

// An AEAD key with a base nonce and a 64-bit sequence number: each Seal or
// Open uses base nonce XOR the sequence number (12-byte big-endian) and
// advances it. Shared by HPKE contexts and the sealed channel's response
// records.
class SequencedAEAD {
 public:
  static Result<SequencedAEAD> New(std::string_view key, std::string_view base_nonce);

  // Appends ciphertext and tag to `out`.
  Error SealAppend(std::string_view aad, std::string_view plaintext, std::string& out);
  // Appends the plaintext to `out`; on failure `out` is unchanged and the
  // sequence number does not advance.
  Error OpenAppend(std::string_view aad, std::string_view sealed, std::string& out);
  Result<std::string> Seal(std::string_view aad, std::string_view plaintext);
  Result<std::string> Open(std::string_view aad, std::string_view sealed);

  uint64_t seq() const { return seq_; }
  void set_seq(uint64_t s) { seq_ = s; }

 private:
  SequencedAEAD(encryption::GCMKey key, Secret base_nonce) : key_(std::move(key)), base_nonce_(std::move(base_nonce)) {}
  Result<std::string> Nonce() const;
  encryption::GCMKey key_;
  Secret base_nonce_;
  uint64_t seq_ = 0;
};

// One side of an HPKE exchange after set-up.
class HPKEContext {
 public:
  SequencedAEAD& aead() { return aead_; }
  Result<std::string> Seal(std::string_view aad, std::string_view plaintext) { return aead_.Seal(aad, plaintext); }
  Result<std::string> Open(std::string_view aad, std::string_view sealed) { return aead_.Open(aad, sealed); }
  // RFC 9180 Export: `length` bytes bound to `exporter_context`.
  Secret Export(std::string_view exporter_context, size_t length) const;

  // What the key schedule produced, for the published test vectors.
  const Secret& key_for_test() const { return key_; }
  const Secret& base_nonce_for_test() const { return base_nonce_; }
  const Secret& exporter_secret_for_test() const { return exporter_secret_; }

 private:
  friend Result<HPKEContext> HPKEKeySchedule(HPKEAEAD, std::string_view, std::string_view);
  HPKEContext(SequencedAEAD aead, Secret key, Secret base_nonce, Secret exporter)
      : aead_(std::move(aead)), key_(std::move(key)), base_nonce_(std::move(base_nonce)),
        exporter_secret_(std::move(exporter)) {}
  SequencedAEAD aead_;
  Secret key_;
  Secret base_nonce_;
  Secret exporter_secret_;
  std::string suite_;
};

struct HPKESender {
  std::string enc;  // the encapsulated key, 32 bytes
  HPKEContext ctx;
};

// SetupBaseS to the recipient's X25519 public key `pk_r`.
Result<HPKESender> SetupBaseS(HPKEAEAD aead, std::string_view pk_r, std::string_view info);
// The same with a given ephemeral private key, for the published test
// vectors; never for real messages.
Result<HPKESender> SetupBaseSWithEphemeral(HPKEAEAD aead, std::string_view pk_r, std::string_view info,
                                           std::string_view sk_e);
// SetupBaseR with the recipient's X25519 private key `sk_r`.
Result<HPKEContext> SetupBaseR(HPKEAEAD aead, std::string_view enc, std::string_view sk_r, std::string_view info);

// Single-shot: enc followed by the ciphertext of one message.
Result<std::string> SealBase(HPKEAEAD aead, std::string_view pk_r, std::string_view info, std::string_view aad,
                             std::string_view plaintext);
Result<std::string> OpenBase(HPKEAEAD aead, std::string_view sk_r, std::string_view info, std::string_view aad,
                             std::string_view sealed);

// The key schedule from a KEM shared secret (exposed for the vectors).
Result<HPKEContext> HPKEKeySchedule(HPKEAEAD aead, std::string_view shared_secret, std::string_view info);

}  // namespace kestiva::keys
