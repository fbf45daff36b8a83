// The desktop's master-key source: the key lives in the desktop keyring,
// with a key file as the fallback when no keyring can be used.
//
// Storage moves one way only. A key file is moved into the keyring as soon
// as a keyring works (and only after the keyring reads back the same key);
// once the key is in the keyring a marker file says so, and from then on a
// key is never created in a file again, even when the keyring is missing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/encryption/aes.h"
#include "core/encryption/keyring.h"

namespace kestiva::encryption {

// Where the key lives: "keyring" or "file"; empty until it was fetched.
using KeyStorage = std::string;
inline constexpr const char* kStorageKeyring = "keyring";
inline constexpr const char* kStorageFile = "file";

class KeyringKeySource final : public KeySource {
 public:
  std::string Service;        // "com.kestiva" on the desktop
  std::string Account;        // "master-key" on the desktop
  std::string LegacyService;  // an earlier product's service name; empty = none
  std::string FallbackDir;    // the key-file directory; empty = no file store

  // Keyring back end; null = the desktop keyring.
  std::shared_ptr<KeyringBackend> kr;
  // Replaces KeyringUnavailable; empty = that test.
  std::function<bool(const Error&)> unavailable;
  // When present and false, the file store is never used.
  std::optional<bool> fallbackSupported;

  Result<SecretString> GetOrCreateKey() override;
  KeyStorage Storage() const;

 private:
  KeyringBackend& Keyring();
  bool Unavailable(const Error& err) const;
  Result<SecretString> KeyringGetOrCreate();
  bool MoveFileKeyToKeyring(const class FileKeyStore& store, const SecretString& key);
  void SetStorage(const char* s);

  mutable std::mutex mu;
  KeyStorage storage;  // guarded by mu
};

}  // namespace kestiva::encryption
