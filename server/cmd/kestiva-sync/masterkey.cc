// The hub's master key for core/encryption (stored account credentials,
// refreshed tokens, encrypted settings of the shared code).
//
// By default a random 32-byte key in a 0600 file of the data directory. A
// key given by hand in KESTIVA_ENCRYPTION_KEY is either the standard base64
// of 32 bytes, used as it is, or a pass phrase, stretched with Argon2id and
// a random salt kept beside the data: a bare hash of a human pass phrase
// would fall to an offline guess from any copy of the databases.
#include <sodium.h>
#include <unistd.h>

#include <fstream>

#include "core/base/files.h"
#include "core/base/log.h"
#include "core/base/random.h"
#include "core/encryption/aes.h"
#include "core/encryption/base64.h"
#include "core/encryption/keysource_file.h"
#include "server/cmd/kestiva-sync/cli.h"
#include "server/cmd/kestiva-sync/internal.h"

namespace kestiva::server::cli {

namespace {

constexpr const char* kService = "kestiva-sync";
constexpr const char* kAccount = "master";

class HubKeySource final : public encryption::KeySource {
 public:
  explicit HubKeySource(std::string dir) : dir_(std::move(dir)) {}

  Result<encryption::SecretString> GetOrCreateKey() override {
    std::string given = EnvOr("KESTIVA_ENCRYPTION_KEY", EnvOr("QUORLA_ENCRYPTION_KEY"));
    if (!given.empty()) {
      encryption::SecretString phrase(given.begin(), given.end());
      encryption::WipeBytes(given.data(), given.size());
      if (auto raw = encryption::Base64DecodeSecret(phrase); raw && raw->size() == encryption::kKeySize) return *raw;
      return Stretch(phrase);
    }
    encryption::FileKeyStore files(dir_);
    auto key = files.ReadKey(kService, kAccount);
    if (key) return key;
    if (!Is(key.error(), encryption::kErrNoKeyFile)) return Fail(key.error());
    auto fresh = encryption::RandomSecret(encryption::kKeySize);
    if (!fresh) return Fail(fresh.error());
    if (Error e = files.WriteKey(kService, kAccount, *fresh)) return Fail(e);
    return fresh;
  }

 private:
  Result<encryption::SecretString> Stretch(const encryption::SecretString& phrase) {
    const std::string path = dir_ + "/master-key.salt";
    std::string salt;
    std::ifstream f(path, std::ios::binary);
    if (f) salt.assign(std::istreambuf_iterator<char>(f), {});
    if (salt.size() != crypto_pwhash_SALTBYTES) {
      if (f && !salt.empty()) return Fail(Errorf("master key salt %s is damaged", path.c_str()));
      auto made = TryRandomBytes(crypto_pwhash_SALTBYTES);
      if (!made) return Fail(made.error());
      salt = *made;
      if (Error e = WriteFileAtomic(path, salt, 0600)) return Fail(Wrap("write master key salt", e));
    }
    encryption::SecretString key(encryption::kKeySize, '\0');
    if (::sodium_init() < 0 ||
        crypto_pwhash(reinterpret_cast<unsigned char*>(key.data()), key.size(), phrase.data(), phrase.size(),
                      reinterpret_cast<const unsigned char*>(salt.data()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                      crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
      return Fail(Error::New("master key: Argon2id ran out of memory"));
    }
    return key;
  }

  std::string dir_;
};

}  // namespace

std::shared_ptr<encryption::KeySource> HubMasterKey(const std::string& dir) {
  return std::make_shared<HubKeySource>(dir);
}

void InstallMasterKey(const std::string& dir) {
  if (encryption::InstalledKeySource()) return;
  encryption::SetKeySource(HubMasterKey(dir));
}

}  // namespace kestiva::server::cli
