/*
 * Encrypts synced data under a 32-byte data key and wraps small secrets for a device's X25519 key.
 * The plain, text and sealed-box forms all end in EncryptWithKey and DecryptWithKey; a box merely
 * derives its key first. The bound forms use a subkey for each purpose and authenticate purpose
 * and binding, and their readers fall back to the plain form by looking at the prefix. No state is
 * kept between calls, so the labels, the joining orders and the prefix are the whole agreement
 * between writer and reader.
 */
#include "core/keys/keys.h"

#include "core/encryption/base64.h"
#include "core/encryption/gcm.h"

namespace kestiva::keys {
namespace {

// Both labels are inputs to key derivation; changing a byte of either makes existing boxes or
// bound blobs unreadable.
constexpr std::string_view kBoxLabel = "kestiva-metasync-v1|";
constexpr std::string_view kBoundLabel = "kestiva-data-v2|";

Error CheckDataKey(std::string_view key) {
  if (key.size() != kDEKSize) return Errorf("keys: key must be %zu bytes, got %zu", kDEKSize, key.size());
  return {};
}

// Naming both public keys in info ties the box key to this ephemeral key and this recipient as
// well as to the shared secret. The 32 bytes must match kDEKSize, as the result goes through
// CheckDataKey.
Secret BoxKey(std::string_view shared, std::string_view eph_pub, std::string_view recipient_pub) {
  std::string info = std::string(kBoxLabel) + std::string(eph_pub) + std::string(recipient_pub);
  return HKDF(shared, "", info, 32);
}

// These names enter both the subkey and the associated data, so they are part of the stored format
// and cannot be reworded.
std::string_view PurposeName(Purpose p) {
  switch (p) {
    case Purpose::kRecords: return "records";
    case Purpose::kSecretFields: return "secret-fields";
    case Purpose::kPhoneSnapshots: return "phone-snapshots";
    case Purpose::kCommands: return "commands";
  }
  return "records";
}

Secret Subkey(std::string_view key, Purpose p) {
  return HKDF(key, "", std::string(kBoundLabel) + std::string(PurposeName(p)), 32);
}

std::string BoundAAD(Purpose p, std::string_view binding) {
  std::string aad(kBoundLabel);
  aad += PurposeName(p);
  // The zero byte ends the purpose. No purpose name contains one, so two different pairs of
  // purpose and binding cannot give the same bytes.
  aad += '\0';
  aad += binding;
  return aad;
}

}  // namespace

Result<X25519KeyPair> GenerateKeypair() { return NewX25519(); }

Result<Secret> NewDEK() { return encryption::RandomSecret(kDEKSize); }

Result<std::string> EncryptWithKey(std::string_view key, std::string_view plaintext) {
  if (Error err = CheckDataKey(key)) return Fail(err);
  return encryption::SealWithRandomNonce(key, plaintext);
}

Result<std::string> DecryptWithKey(std::string_view key, std::string_view blob) {
  if (Error err = CheckDataKey(key)) return Fail(err);
  // Only the nonce is measured here; 12 to 27 bytes, too few for nonce and tag, are left for
  // OpenWithNonce to refuse.
  if (blob.size() < encryption::kGCMNonceSize) return Fail(Error::New("keys: ciphertext too short"));
  return encryption::OpenWithNonce(key, blob);
}

Result<std::string> EncryptString(std::string_view key, std::string_view text) {
  auto blob = EncryptWithKey(key, text);
  if (!blob) return Fail(blob.error());
  return encryption::Base64Encode(*blob);
}

Result<std::string> DecryptString(std::string_view key, std::string_view text) {
  // Decoding comes before the key check, so for bad text and a bad key together the caller sees
  // the decoder's error.
  auto blob = encryption::Base64Decode(text);
  if (!blob) return Fail(blob.error());
  return DecryptWithKey(key, *blob);
}

Result<std::string> SealTo(std::string_view recipient_pub, std::string_view plaintext) {
  if (recipient_pub.size() != kX25519KeySize) {
    return Fail(Wrap("keys: recipient pub", Errorf("X25519 public key must be 32 bytes, got %zu", recipient_pub.size())));
  }
  // A fresh ephemeral key for each box gives each its own box key, and the sender cannot reopen
  // the box once that private key is gone.
  auto eph = NewX25519();
  if (!eph) return Fail(eph.error());
  auto shared = X25519(eph->priv, recipient_pub);
  if (!shared) return Fail(shared.error());
  Secret box_key = BoxKey(*shared, eph->pub, recipient_pub);
  auto blob = EncryptWithKey(box_key, plaintext);
  if (!blob) return Fail(blob.error());
  return eph->pub + *blob;
}

Result<std::string> OpenSealed(std::string_view recipient_priv, std::string_view box) {
  if (box.size() < kX25519KeySize) return Fail(Error::New("keys: sealed blob too short"));
  if (recipient_priv.size() != kX25519KeySize) {
    return Fail(Wrap("keys: recipient priv", Errorf("X25519 private key must be 32 bytes, got %zu", recipient_priv.size())));
  }
  // The box stores only the ephemeral key, so the recipient's public key, needed for BoxKey, is
  // derived again.
  auto pub = X25519Public(recipient_priv);
  if (!pub) return Fail(pub.error());
  std::string_view eph_pub = box.substr(0, kX25519KeySize);
  auto shared = X25519(recipient_priv, eph_pub);
  if (!shared) return Fail(shared.error());
  Secret box_key = BoxKey(*shared, eph_pub, *pub);
  return DecryptWithKey(box_key, box.substr(kX25519KeySize));
}

Result<std::string> EncryptBound(std::string_view key, Purpose purpose, std::string_view binding,
                                 std::string_view plaintext) {
  if (Error err = CheckDataKey(key)) return Fail(err);
  auto sealed = encryption::SealWithRandomNonce(Subkey(key, purpose), plaintext, BoundAAD(purpose, binding));
  if (!sealed) return Fail(sealed.error());
  return std::string(kBoundPrefix) + *sealed;
}

Result<std::string> DecryptBound(std::string_view key, Purpose purpose, std::string_view binding,
                                 std::string_view blob) {
  if (Error err = CheckDataKey(key)) return Fail(err);
  if (blob.substr(0, kBoundPrefix.size()) == kBoundPrefix) {
    std::string_view rest = blob.substr(kBoundPrefix.size());
    // This cannot turn away a valid plain blob that starts with the prefix: such a blob has at
    // least 28 bytes, which leaves 24 here.
    if (rest.size() < encryption::kGCMNonceSize) return Fail(Error::New("keys: ciphertext too short"));
    auto opened = encryption::OpenWithNonce(Subkey(key, purpose), rest, BoundAAD(purpose, binding));
    if (opened) return opened;
    // A plain blob whose random nonce happens to begin with the prefix.
    auto plain = DecryptWithKey(key, blob);
    if (plain) return plain;
    // When both attempts fail, the error of the bound form is reported, as the prefix makes that
    // form by far the likelier one.
    return Fail(opened.error());
  }
  return DecryptWithKey(key, blob);
}

Result<std::string> EncryptStringBound(std::string_view key, Purpose purpose, std::string_view binding,
                                       std::string_view text) {
  if (Error err = CheckDataKey(key)) return Fail(err);
  auto sealed = encryption::SealWithRandomNonce(Subkey(key, purpose), text, BoundAAD(purpose, binding));
  if (!sealed) return Fail(sealed.error());
  // The prefix stays outside the base64, where its colon can mark the form.
  return std::string(kBoundPrefix) + encryption::Base64Encode(*sealed);
}

Result<std::string> DecryptStringBound(std::string_view key, Purpose purpose, std::string_view binding,
                                       std::string_view text) {
  if (Error err = CheckDataKey(key)) return Fail(err);
  // Standard base64 never holds ":", so the prefix tells the forms apart.
  if (text.substr(0, kBoundPrefix.size()) != kBoundPrefix) return DecryptString(key, text);
  auto raw = encryption::Base64Decode(text.substr(kBoundPrefix.size()));
  if (!raw) return Fail(raw.error());
  // Measured on the decoded bytes: 12 bytes take 16 characters of text. Unlike DecryptBound, no
  // plain attempt follows, since the prefix is conclusive in text.
  if (raw->size() < encryption::kGCMNonceSize) return Fail(Error::New("keys: ciphertext too short"));
  return encryption::OpenWithNonce(Subkey(key, purpose), *raw, BoundAAD(purpose, binding));
}

}  // namespace kestiva::keys
