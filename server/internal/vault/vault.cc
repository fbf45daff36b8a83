/*
 * Seals and opens small secrets with one AES-GCM master key taken from the environment or from a
 * key file. New checks the sealer kind, loads the key and wraps it in a LocalKey. A sealed value
 * is the nonce followed by ciphertext and tag; values sealed for a place also start with a prefix
 * and authenticate that place, so they do not open under another one.
 */
#include "server/internal/vault/vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/base/files.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/encryption/gcm.h"

namespace kestiva::server::vault {

const Error ErrKeyFileMissing = Error::New(
    "the vault key file is missing but this hub already holds sealed data; restore the key file "
    "(making a new key would lose every sealed value)");

namespace {

constexpr size_t kKeySize = 32;
// The prefix is stored in front of the value and tells the two formats apart, while the label
// enters only the authenticated data. Changing either makes values already sealed for a place
// unreadable.
constexpr std::string_view kBoundPrefix = "kv2:";
constexpr std::string_view kBoundLabel = "kestiva-vault-v2|";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The zero bytes keep neighbouring fields apart: purpose "a" with user "bc" differs from "ab" with
// "c". This holds as long as purpose and user_id contain no zero byte themselves; row comes last
// and may.
std::string BoundAAD(const Place& p) {
  std::string aad(kBoundLabel);
  aad += p.purpose;
  aad.push_back('\0');
  aad += p.user_id;
  aad.push_back('\0');
  aad += p.row;
  return aad;
}

class LocalKey : public Sealer {
 public:
  explicit LocalKey(encryption::GCMKey gcm) : gcm_(std::move(gcm)) {}

  Result<std::string> Seal(std::string_view plain) override { return SealWith("", "", plain); }

  Result<Secret> Open(std::string_view sealed) override {
    if (sealed.size() < encryption::kGCMNonceSize) return Fail(Error::New("sealed blob too short"));
    return OpenWith("", sealed);
  }

  Result<std::string> SealAt(const Place& place, std::string_view plain) override {
    return SealWith(kBoundPrefix, BoundAAD(place), plain);
  }

  Result<Secret> OpenAt(const Place& place, std::string_view sealed) override {
    // Anything shorter than prefix, nonce and tag together cannot be a value sealed for a place
    // and goes straight to the plain reading.
    if (sealed.size() >= kBoundPrefix.size() + encryption::kGCMNonceSize + encryption::kGCMTagSize &&
        sealed.substr(0, kBoundPrefix.size()) == kBoundPrefix) {
      auto bound = OpenWith(BoundAAD(place), sealed.substr(kBoundPrefix.size()));
      if (bound) return bound;
      // One plain nonce in 2^32 starts with the prefix; only then can the
      // plain reading below succeed.
      auto plain = Open(sealed);
      if (plain) return plain;
      // When both readings fail, the caller gets the error of the bound one, which is the likelier
      // format.
      return bound;
    }
    return Open(sealed);
  }

 private:
  Result<std::string> SealWith(std::string_view prefix, std::string_view aad, std::string_view plain) {
    // GCM must never use a nonce twice under one key, so each seal draws a new one and stores it
    // in the open, where OpenWith cuts it off again.
    auto nonce = TryRandomBytes(encryption::kGCMNonceSize);
    if (!nonce) return Fail(nonce.error());
    std::string out;
    out.reserve(prefix.size() + nonce->size() + plain.size() + encryption::kGCMTagSize);
    out += prefix;
    out += *nonce;
    if (Error err = gcm_.SealAppend(*nonce, aad, plain, out)) return Fail(err);
    return out;
  }

  Result<Secret> OpenWith(std::string_view aad, std::string_view sealed) {
    if (sealed.size() < encryption::kGCMNonceSize) return Fail(Error::New("sealed blob too short"));
    std::string out;
    Error err = gcm_.OpenAppend(sealed.substr(0, encryption::kGCMNonceSize), aad,
                                sealed.substr(encryption::kGCMNonceSize), out);
    Secret secret(out.begin(), out.end());
    // The plain string is wiped before the error is looked at, so the failure path leaves no copy
    // in it either.
    encryption::WipeBytes(out.data(), out.size());
    if (err) return Fail(err);
    return secret;
  }

  encryption::GCMKey gcm_;
};

Result<Secret> ReadKeyFile(const std::string& path, const Options& options) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // Only a file that does not exist may lead to a new key. A permission error, for instance,
    // must stop here, since the real key may well be there.
    if (e != ENOENT) return Fail(Errorf("open %s: %s", path.c_str(), std::strerror(e)));
    if (!options.create_key_file) return Fail(Wrap(path, ErrKeyFileMissing));
    auto key = encryption::RandomSecret(kKeySize);
    if (!key) return Fail(key.error());
    // Processes of one hub started at the same moment each find no key:
    // the first one's file stands, and the others take its key, never one
    // of their own.
    auto made = WriteFileIfAbsent(path, std::string_view(*key), 0600);
    if (!made) return Fail(Wrap("write generated key to " + path, made.error()));
    if (*made) return key;
    // With creation turned off the second call cannot come back here, so the recursion is one
    // level deep.
    return ReadKeyFile(path, Options{.create_key_file = false});
  }
  // The buffer is one byte larger than a key so that a longer file is noticed: it fills 33 bytes
  // and is refused, not cut to 32.
  Secret buf(kKeySize + 1, '\0');
  size_t got = 0;
  // A read may return less than asked or be interrupted by a signal, so it repeats until the
  // buffer is full or the file ends.
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(Errorf("read %s: %s", path.c_str(), std::strerror(e)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  struct stat st {};
  bool stat_ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (got != kKeySize) {
    // Reading stops at 33 bytes, so for a file of 100 the message takes the size from fstat.
    long long size = stat_ok ? static_cast<long long>(st.st_size) : static_cast<long long>(got);
    return Fail(Errorf("KESTIVA_SYNC_KEY_FILE %s must hold exactly 32 bytes, has %lld", path.c_str(), size));
  }
  buf.resize(kKeySize);
  return buf;
}

}  // namespace

Result<Secret> LoadLocalKey(const Options& options) {
  // The key file has precedence: once it is named, a failure to read it is final and
  // KESTIVA_SYNC_KEY is not tried.
  const std::string file = Env("KESTIVA_SYNC_KEY_FILE");
  if (!file.empty()) return ReadKeyFile(file, options);
  const std::string text = Env("KESTIVA_SYNC_KEY");
  if (!text.empty()) {
    auto key = encryption::Base64DecodeSecret(text);
    if (!key) return Fail(Wrap("KESTIVA_SYNC_KEY is not valid base64", key.error()));
    if (key->size() != kKeySize) return Fail(Errorf("KESTIVA_SYNC_KEY must decode to 32 bytes, got %zu", key->size()));
    return key;
  }
  return Fail(Error::New("localkey sealer needs KESTIVA_SYNC_KEY_FILE or KESTIVA_SYNC_KEY"));
}

Result<std::unique_ptr<Sealer>> NewLocalKey(std::string_view key) {
  if (key.size() != kKeySize) return Fail(Errorf("localkey master key must be 32 bytes, got %zu", key.size()));
  auto gcm = encryption::GCMKey::New(key);
  if (!gcm) return Fail(gcm.error());
  return std::unique_ptr<Sealer>(std::make_unique<LocalKey>(std::move(*gcm)));
}

Result<std::unique_ptr<Sealer>> New(const Options& options) {
  const std::string kind = Env("KESTIVA_SYNC_SEALER");
  // An unset or empty variable selects localkey; any other name is refused before a key is loaded
  // or created.
  if (!kind.empty() && kind != "localkey") {
    return Fail(Error::New("KESTIVA_SYNC_SEALER=" + Quote(kind) + " not supported yet (localkey only)"));
  }
  auto key = LoadLocalKey(options);
  if (!key) return Fail(key.error());
  return NewLocalKey(*key);
}

}  // namespace kestiva::server::vault
