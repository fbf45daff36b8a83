// Device keys, data keys and sealed boxes: the formats that devices and the
// hub exchange and store for synced data.
//
//   encrypted blob  nonce (12 random bytes) | AES-256-GCM ciphertext | tag
//   encrypted text  standard base64 (with padding) of an encrypted blob
//   sealed box      ephemeral X25519 public key (32) | encrypted blob under
//                   HKDF-SHA256(shared secret, no salt,
//                               "kestiva-metasync-v1|" | eph pub | recipient pub)
//
// Bound blobs. The plain blob carries no associated data, so whoever can
// write the hub's database could move a payload from one record to another
// or serve an older one under the data key. The bound form closes that:
//
//   bound blob      "ks2:" | nonce | ciphertext | tag, under the subkey
//                   HKDF-SHA256(data key, no salt, "kestiva-data-v2|" purpose)
//                   with associated data "kestiva-data-v2|" purpose 0x00 binding
//   bound text      "ks2:" followed by the standard base64 of nonce | ct | tag
//
// where the binding is what the caller ties the payload to (for a sync
// record its namespace, logical key and clock). Readers of the bound forms
// still open the plain forms written before them. What the data key does
// not protect against: the hub escrows it under its vault key beside the
// data, so records are end to end against the relay and the network, not
// against the hub's operator or a copy of its data directory.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/keys/bytes.h"
#include "core/keys/curve.h"

namespace kestiva::keys {

inline constexpr size_t kDEKSize = 32;

// A new X25519 device key pair: private first, then public, 32 bytes each.
Result<X25519KeyPair> GenerateKeypair();
// 32 bytes from the system's secure random source.
Result<Secret> NewDEK();

// The encrypted blob of `plaintext` under a 32-byte key; another length is
// refused with "keys: key must be 32 bytes, got %d".
Result<std::string> EncryptWithKey(std::string_view key, std::string_view plaintext);
// "keys: ciphertext too short" under 12 bytes; otherwise the plaintext or
// encryption::ErrAuthFailed. Never a partial plaintext.
Result<std::string> DecryptWithKey(std::string_view key, std::string_view blob);
Result<std::string> EncryptString(std::string_view key, std::string_view text);
// A text that is not standard base64 fails with the decoder's error.
Result<std::string> DecryptString(std::string_view key, std::string_view text);

// A box that only the holder of the private key of `recipient_pub` opens.
// "keys: recipient pub: %w" for a key that is not 32 bytes; a low-order key
// fails with ErrLowOrderPoint.
Result<std::string> SealTo(std::string_view recipient_pub, std::string_view plaintext);
// "keys: sealed blob too short" under 32 bytes (checked first), "keys:
// recipient priv: %w" for a private key that is not 32 bytes, then the
// errors of DecryptWithKey.
Result<std::string> OpenSealed(std::string_view recipient_priv, std::string_view box);

// What a bound blob is for; each purpose has a subkey of its own.
enum class Purpose { kRecords, kSecretFields, kPhoneSnapshots, kCommands };
inline constexpr std::string_view kBoundPrefix = "ks2:";

Result<std::string> EncryptBound(std::string_view key, Purpose purpose, std::string_view binding,
                                 std::string_view plaintext);
// Opens a bound blob with the same purpose and binding, or a plain blob.
Result<std::string> DecryptBound(std::string_view key, Purpose purpose, std::string_view binding,
                                 std::string_view blob);
Result<std::string> EncryptStringBound(std::string_view key, Purpose purpose, std::string_view binding,
                                       std::string_view text);
// Opens a bound text with the same purpose and binding, or a plain text.
Result<std::string> DecryptStringBound(std::string_view key, Purpose purpose, std::string_view binding,
                                       std::string_view text);

}  // namespace kestiva::keys
