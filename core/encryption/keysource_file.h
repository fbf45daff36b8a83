// The key file store: the master key as a 0600 file in a 0700 directory
// owned by the running user, and the marker file that records that this
// installation keeps its key in the keyring.
//
// Every check refuses rather than repairs, except too-open permission bits,
// which are logged and tightened. Buffers that held a key's bytes or text
// are wiped when released. Files are written under a temporary name,
// fsynced and renamed, so a crash never leaves a torn key behind.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/encryption/secret.h"

namespace kestiva::encryption {

// Reported when the key file does not exist; callers test for it with Is().
extern const Error kErrNoKeyFile;

class FileKeyStore {
 public:
  explicit FileKeyStore(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }
  std::string KeyPath(std::string_view service, std::string_view account) const;
  std::string MarkerPath(std::string_view service, std::string_view account) const;

  // The 32-byte key, kErrNoKeyFile when there is no file, or why the file
  // was refused.
  Result<SecretString> ReadKey(std::string_view service, std::string_view account) const;
  Error WriteKey(std::string_view service, std::string_view account, std::string_view key) const;
  Error RemoveKey(std::string_view service, std::string_view account) const;

  bool MarkerExists(std::string_view service, std::string_view account) const;
  // Writes the empty marker unless it exists already.
  Error WriteMarker(std::string_view service, std::string_view account) const;

 private:
  Error CheckDir(bool create) const;
  Error WriteAtomic(const std::string& path, std::string_view content) const;
  void SyncDir() const;

  std::string dir_;
};

// Decodes the base64 text of a key and checks its length; the error text
// reads well after "stored key for ..." or "key file ...".
Result<SecretString> DecodeKeyText(std::string_view text);

}  // namespace kestiva::encryption
