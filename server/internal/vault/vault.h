// The credential vault: seals and opens the hub's secrets at rest (the
// provider credentials of accounts synced on the hub, secrets that devices
// park here, each user's escrowed data key, alert bot tokens, the sealed
// channel's key files) under one 32-byte master key that never enters a
// database.
//
//   plain form   nonce (12) | AES-256-GCM ciphertext | tag (16), no
//                associated data: what the sealed channel's key files and
//                values stored before the bound form hold
//   bound form   "kv2:" | nonce (12) | ciphertext | tag, with associated
//                data "kestiva-vault-v2|" purpose 0x00 user 0x00 row, so a
//                sealed value opens only in the place it was sealed for:
//                swapping values between users or rows makes them fail
//
// OpenAt reads both forms, so values written before the bound form keep
// opening.
//
// The key comes from the settings below, read when the vault opens:
//   KESTIVA_SYNC_SEALER    the kind; empty means "localkey", the only kind
//   KESTIVA_SYNC_KEY_FILE  a file of exactly 32 raw key bytes
//   KESTIVA_SYNC_KEY       standard padded base64 of 32 bytes (only when no
//                          key file is named)
// A missing key file is made (32 random bytes, 0600) only when the caller
// says the hub is fresh: on a hub that already sealed values, a new key
// would silently lose every one of them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/e2e/config.h"
#include "core/encryption/secret.h"

namespace kestiva::server::vault {

using Secret = encryption::SecretString;

// Where a bound value lives. Purposes are fixed texts of the callers
// ("user_key", "standin", "secret", "telegram_token"); the row key names the
// row within the user's data (the user id again when there is one row).
struct Place {
  std::string purpose;
  std::string user_id;
  std::string row;
};

class Sealer : public e2e::Sealer {
 public:
  // The plain form.
  Result<std::string> Seal(std::string_view plain) override = 0;
  // "sealed blob too short" under 12 bytes, else the plaintext or the
  // cipher's authentication error; never partial output.
  Result<Secret> Open(std::string_view sealed) override = 0;
  // The bound form for `place`.
  virtual Result<std::string> SealAt(const Place& place, std::string_view plain) = 0;
  // Opens a bound value sealed for exactly `place`, or a plain value.
  virtual Result<Secret> OpenAt(const Place& place, std::string_view sealed) = 0;
};

// The places of the values the API seals for a user; the engine opens the
// standin credentials it signs in with at the same place.
inline Place StandinPlace(const std::string& user_id, std::string_view email) {
  std::string row(email);
  for (char& c : row) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return {"standin", user_id, row};
}
inline Place SecretPlace(const std::string& user_id, const std::string& key) { return {"secret", user_id, key}; }
inline Place TelegramPlace(const std::string& user_id) { return {"telegram_token", user_id, user_id}; }

struct Options {
  // Make a missing key file (a fresh hub). When false a missing file is
  // refused with ErrKeyFileMissing.
  bool create_key_file = true;
};

// "the vault key file is missing but this hub already holds sealed data ..."
extern const Error ErrKeyFileMissing;

// Opens the vault from the settings above.
Result<std::unique_ptr<Sealer>> New(const Options& options = {});
// "localkey master key must be 32 bytes, got %d" for another length.
Result<std::unique_ptr<Sealer>> NewLocalKey(std::string_view key);
// The 32 key bytes the settings name.
Result<Secret> LoadLocalKey(const Options& options = {});

}  // namespace kestiva::server::vault
