/*
 * Fetches or creates the master key, looking in the key file before the keyring. GetOrCreateKey
 * tries to move a key found in the file into the keyring; without a file it hands over to
 * KeyringGetOrCreate, and it writes a new key file only if the keyring is unavailable and no
 * marker exists. The mutex guards just the recorded storage name, which is set on success and read
 * through Storage.
 */
#include "core/encryption/keysource_keyring.h"

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/encryption/keysource_file.h"

namespace kestiva::encryption {

KeyringBackend& KeyringKeySource::Keyring() {
  if (!kr) kr = NewSecretServiceKeyring();
  return *kr;
}

bool KeyringKeySource::Unavailable(const Error& err) const {
  return unavailable ? unavailable(err) : KeyringUnavailable(err);
}

void KeyringKeySource::SetStorage(const char* s) {
  std::lock_guard lock(mu);
  storage = s;
}

KeyStorage KeyringKeySource::Storage() const {
  std::lock_guard lock(mu);
  return storage;
}

Result<SecretString> KeyringKeySource::GetOrCreateKey() {
  bool use_file = !FallbackDir.empty() && fallbackSupported.value_or(true);
  FileKeyStore store(FallbackDir);

  if (use_file) {
    auto key = store.ReadKey(Service, Account);
    if (key) {
      // The file key is returned whether or not the move succeeds; the move only decides which
      // storage is reported.
      SetStorage(MoveFileKeyToKeyring(store, *key) ? kStorageKeyring : kStorageFile);
      return key;
    }
    // Anything but a missing file stops here: a file we refused must never
    // be replaced by a new key.
    if (!Is(key.error(), kErrNoKeyFile)) return key;
  }

  auto key = KeyringGetOrCreate();
  if (key) {
    SetStorage(kStorageKeyring);
    if (use_file) {
      if (auto err = store.WriteMarker(Service, Account)) {
        Logf("WARN: encryption: could not record keyring marker: %s", err.Message().c_str());
      }
    }
    return key;
  }
  const Error& kr_err = key.error();
  // With the default test, errors such as access denied or a malformed stored key are returned as
  // they are; only an unusable keyring may lead to a file.
  if (!use_file || !Unavailable(kr_err)) return key;

  // An unreachable keyring may still hold the key. A new one made here would differ from it,
  // leaving data encrypted under the old key unreadable.
  if (store.MarkerExists(Service, Account)) {
    return Fail(Error::WithCause(
        kr_err.Message() +
            "; this install keeps its key in the system keyring, so Kestiva will not create a new "
            "key in a file (start or unlock the keyring and try again)",
        kr_err));
  }
  auto generated = RandomSecret(kKeySize);
  if (!generated) return Fail(Wrap("keyring: generate key", generated.error()));
  SecretString fresh = std::move(*generated);
  // Writing comes before returning, so the caller never gets a key that would be gone at the next
  // start.
  if (auto err = store.WriteKey(Service, Account, fresh)) {
    return Fail(Error::WithCause("keyring unavailable (" + kr_err.Message() +
                                     ") and the file fallback failed: " + err.Message(),
                                 err));
  }
  Logf("WARN: encryption: no usable system keyring (%s); the master key is stored in a file under "
       "%s (less secure). Install a keyring such as gnome-keyring to use it instead.",
       kr_err.Message().c_str(), FallbackDir.c_str());
  SetStorage(kStorageFile);
  return fresh;
}

Result<SecretString> KeyringKeySource::KeyringGetOrCreate() {
  auto stored = Keyring().Get(Service, Account);
  if (stored) {
    auto key = DecodeKeyText(*stored);
    if (!key) {
      return Fail(Error::WithCause(
          "keyring: stored key for " + Quote(Service) + " " + key.error().Message(), key.error()));
    }
    return key;
  }
  if (!Is(stored.error(), kErrKeyringNotFound)) {
    return Fail(Wrap("keyring: read " + Quote(Service), stored.error()));
  }
  // The legacy text is copied unchanged and the old entry stays. A legacy entry that does not
  // decode is passed over, and a fresh key is made.
  if (!LegacyService.empty() && LegacyService != Service) {
    if (auto legacy = Keyring().Get(LegacyService, Account)) {
      auto key = DecodeKeyText(*legacy);
      if (key && !Keyring().Set(Service, Account, *legacy)) return key;
    }
  }
  auto generated = RandomSecret(kKeySize);
  if (!generated) return Fail(Wrap("keyring: generate key", generated.error()));
  SecretString fresh = std::move(*generated);
  if (auto err = Keyring().Set(Service, Account, Base64EncodeSecret(fresh))) {
    return Fail(Wrap("keyring: write " + Quote(Service), err));
  }
  return fresh;
}

bool KeyringKeySource::MoveFileKeyToKeyring(const FileKeyStore& store, const SecretString& key) {
  auto stored = Keyring().Get(Service, Account);
  if (stored) {
    auto in_keyring = DecodeKeyText(*stored);
    if (!in_keyring || *in_keyring != key) {
      Logf("WARN: encryption: the system keyring holds a different key than the file fallback; "
           "keeping the file key");
      return false;
    }
  } else {
    if (!Is(stored.error(), kErrKeyringNotFound)) return false;
    if (Keyring().Set(Service, Account, Base64EncodeSecret(key))) return false;
    auto back = Keyring().Get(Service, Account);
    auto decoded = back ? DecodeKeyText(*back) : Result<SecretString>(Fail(back.error()));
    if (!decoded || *decoded != key) {
      (void)Keyring().Delete(Service, Account);
      Logf("WARN: encryption: key read-back from the system keyring failed; keeping the file key");
      return false;
    }
  }
  // The marker goes first: stopping between the two steps leaves both copies, and the next call
  // reads the file, finds the same key in the keyring and removes the file.
  if (auto err = store.WriteMarker(Service, Account)) {
    Logf("WARN: encryption: could not record keyring marker: %s", err.Message().c_str());
  }
  if (auto err = store.RemoveKey(Service, Account)) {
    Logf("WARN: encryption: key copied to the system keyring but the key file could not be removed: %s",
         err.Message().c_str());
    // With the file still there it is read first next time too, so the storage is reported as a
    // file and removal is tried again.
    return false;
  }
  Logf("encryption: moved the master key from the file fallback into the system keyring");
  return true;
}

}  // namespace kestiva::encryption
