// The release side of the signed update manifest and of the phone shell's
// signed code list: a release key pair, raw Ed25519 signatures over the
// exact bytes of a file, the update manifest of a release's artifacts and
// the code list of a built phone shell. The private key never enters the
// repository: it lives in a file of its own (mode 0600) that the release
// machine keeps.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace kestiva::release {

struct KeyPair {
  std::string seed_b64;    // the 32-byte private seed, standard base64
  std::string public_b64;  // the 32-byte public key, standard base64 (the build's release key)
};
Result<KeyPair> NewKeyPair();
// Writes the seed to a new file (never over an existing one), mode 0600.
Error WritePrivateKey(const std::string& path, const KeyPair& pair);
// The seed of a private key file.
Result<std::string> ReadPrivateKey(const std::string& path);

// The base64 signature of the exact bytes, with a trailing newline.
Result<std::string> SignBytes(const std::string& seed, std::string_view bytes);

struct ArtifactFile {
  std::string key;   // "linux-x86_64-appimage", "linux-x86_64-deb", ...
  std::string path;  // the built file
  std::string url;   // optional download address
};
// The schema-1 update manifest; each file's SHA-256 is read streaming.
Result<std::string> UpdateManifest(const std::string& channel, const std::string& version,
                                   const std::string& published_at, const std::vector<ArtifactFile>& files);

// The schema-1 "kestiva-lumbet-shell" code list of every regular file
// below dir (relative paths with "/"), for the build "b<number>".
Result<std::string> LumbetManifest(const std::string& dir, const std::string& build);

// SHA-256 of a file in lower-case hex, read in pieces; and its size.
Result<std::pair<std::string, int64_t>> HashFile(const std::string& path);

// The command line: keygen | sign | manifest | lumbet-manifest. Answers the
// exit code; output and errors go to the given streams.
int Main(const std::vector<std::string>& args, std::string* out, std::string* err);

}  // namespace kestiva::release
