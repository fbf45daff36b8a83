// The hub's identity and its signed key configuration.
//
// Each hub has one long-term Ed25519 identity key; devices pin its public
// key when they pair, and everything else they trust about the hub is
// signed by it: the configuration that names the hub id, the epoch keys
// requests are sealed to, the hub's clock and, after a rotation, the old
// key's statement that vouches for the new one.
//
// A rotation is a hand-over, not a revocation: a leaked identity key can
// sign its own rotation, so a device that suspects a leak pairs again.
//
// Files of the identity directory ("e2e" in the hub's data directory, 0700):
//   identity.key       key file of the 32-byte seed (sealed when a sealer is given)
//   identity.pub       base64url of the public key and a newline
//   identity.rot.json  the current rotation statement
// Every file is written under a temporary name, synced and renamed into
// place, so a crash never leaves a torn key behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/keys/bytes.h"

namespace kestiva::e2e {

using keys::Secret;

extern const Error ErrConfigVersion;       // "e2e: unsupported key config version"
extern const Error ErrPinMismatch;         // "e2e: hub identity does not match the pinned key"
extern const Error ErrBadConfigSignature;  // "e2e: key config signature invalid"
extern const Error ErrHubMismatch;         // "e2e: key config names a different hub"
extern const Error ErrNoCurrentKey;        // "e2e: key config has no current key"
extern const Error ErrReservedLabel;       // "e2e: application signing label must not start with ks-e2e"

// Protects key files at rest (the hub passes its credential vault). Open of
// Seal of x gives x back while the vault's key stays; anything else fails,
// never with partial output.
class Sealer {
 public:
  virtual ~Sealer() = default;
  virtual Result<std::string> Seal(std::string_view plain) = 0;
  virtual Result<Secret> Open(std::string_view sealed) = 0;
};

class Identity {
 public:
  // A fresh key from the system's secure random source.
  static Result<Identity> New();
  // "e2e: identity seed must be 32 bytes" for another length.
  static Result<Identity> FromSeed(std::string_view seed);

  std::string Public() const { return pub_; }
  Secret Seed() const { return seed_; }
  // Ed25519 over label | 0x00 | message; ErrReservedLabel for an empty
  // label or one that begins with "ks-e2e".
  Result<std::string> SignApp(std::string_view label, std::string_view message) const;
  // Ed25519 over raw bytes, for this package's own labels.
  Result<std::string> SignRaw(std::string_view message) const;

 private:
  Identity(Secret seed, std::string pub) : seed_(std::move(seed)), pub_(std::move(pub)) {}
  Secret seed_;
  std::string pub_;
};

// True only for a 32-byte key, an allowed label and a valid signature.
bool VerifyApp(std::string_view pub, std::string_view label, std::string_view message, std::string_view sig);

// Trims white space and trailing "=", decodes base64url; "e2e: pin must be
// base64url of a 32-byte key" otherwise.
Result<std::string> ParsePin(std::string_view text);

// Twenty Crockford base32 characters of SHA-256("ks-e2e-1 fp" | key), in
// five groups of four joined by "-".
std::string Fingerprint(std::string_view pub);

struct Key {
  uint32_t Kid = 0;
  std::string Pub;       // 32-byte X25519 public key
  int64_t NotAfter = 0;  // Unix seconds; clients stop sealing 10 minutes after it
};

struct Rotation {
  std::string Prev;      // the old identity public key
  int64_t NotAfter = 0;  // Unix seconds
  std::string Sig;       // by the old key over the rotation message
};

struct Config {
  int V = 0;
  std::string HubID;
  std::string IK;
  std::vector<Key> Keys;  // newest first
  int64_t Time = 0;       // Unix seconds
  std::optional<Rotation> Rot;
  std::string Sig;

  // What Sig covers.
  std::string CanonicalBytes() const;
  // The wire form: {"v","hubId","ik","keys","time","rot"?,"sig"}.
  std::string MarshalJSON() const;
  // "e2e: config %s malformed" naming "ik", "sig", "key pub", "rot.prev"
  // or "rot.sig"; other JSON faults fail with "e2e: config: %w".
  static Result<Config> UnmarshalJSON(std::string_view text);
};

struct Verified {
  Key key;             // the epoch key to seal to
  std::string NewPin;  // the new identity key to pin after a proven rotation; empty otherwise
};

Rotation NewRotation(const Identity& old_identity, std::string_view new_pub, int64_t not_after);
// Completes (version, identity key) and signs the configuration in place.
Error SignConfig(const Identity& identity, Config& cfg);
// Checks in the order the errors above are listed; `hub_id` empty skips the
// hub check; `now` decides rotation expiry and the current key.
Result<Verified> VerifyConfig(const Config* cfg, std::string_view pin, std::string_view hub_id, TimePoint now);

Result<Identity> LoadOrCreateIdentity(const std::string& dir, Sealer* sealer);
Result<std::string> ReadIdentityPub(const std::string& dir);
Result<Identity> RotateIdentity(const std::string& dir, Sealer* sealer, TimePoint now);
std::optional<Rotation> LoadRotation(const std::string& dir, std::string_view current_pub, TimePoint now);

// Key files, shared with the epoch ring. A missing file fails with an error
// that IsNotExist recognises.
struct KeyFile {
  Secret key;
  int64_t created = 0;
  uint32_t kid = 0;
};
Result<KeyFile> ReadKeyFile(const std::string& path, Sealer* sealer);
Error WriteKeyFile(const std::string& path, std::string_view key, int64_t created, uint32_t kid, Sealer* sealer);
bool IsNotExist(const Error& err);
// Overwrites the file with zeros, syncs it and removes it; errors ignored.
void EraseFile(const std::string& path);

}  // namespace kestiva::e2e
