/*
 * Runs HPKE in base mode in three stages. X25519 and KEMSharedSecret turn a key pair and a peer
 * key into a shared secret, HPKEKeySchedule expands that secret and info into a key, a base nonce
 * and an exporter secret, and SequencedAEAD seals or opens with them. Both sides must reach the
 * same enc, recipient public key, info and AEAD, since each feeds the derivation and a mismatch
 * shows only as a failed open. Messages must also be opened in the order they were sealed, because
 * the sequence number is counted on each side and not sent.
 */
#include "core/keys/hpke.h"

#include "core/keys/curve.h"

namespace kestiva::keys {
namespace {

constexpr std::string_view kHPKEVersion = "HPKE-v1";

// Two bytes, high byte first: 32 becomes 0x00 0x20.
std::string I2OSP2(size_t v) { return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }

const std::string& KEMSuite() {
  static const std::string s = std::string("KEM") + I2OSP2(0x0020);
  return s;
}

// Ten bytes that bind each derived value to the algorithms; for AES-256-GCM they are "HPKE" 00 20
// 00 01 00 02. A context set up for one AEAD therefore shares no key with one set up for the
// other.
std::string HPKESuite(HPKEAEAD aead) {
  return std::string("HPKE") + I2OSP2(0x0020) + I2OSP2(0x0001) + I2OSP2(static_cast<uint16_t>(aead));
}

Secret LabeledExtract(std::string_view suite, std::string_view salt, std::string_view label, std::string_view ikm) {
  Secret labeled;
  labeled.append(kHPKEVersion).append(suite).append(label).append(ikm);
  return HKDFExtract(salt, labeled);
}

// The output length goes in front of the label, so asking for another length gives unrelated bytes
// and not a longer or shorter cut of the same ones.
Secret LabeledExpand(std::string_view suite, std::string_view prk, std::string_view label, std::string_view info,
                     size_t length) {
  Secret labeled;
  labeled.append(I2OSP2(length)).append(kHPKEVersion).append(suite).append(label).append(info);
  return HKDFExpand(prk, labeled, length);
}

// DHKEM's ExtractAndExpand.
Secret KEMSharedSecret(std::string_view dh, std::string_view enc, std::string_view pk_r) {
  Secret eae_prk = LabeledExtract(KEMSuite(), "", "eae_prk", dh);
  // Both sides must join enc first and the recipient's key second; the other order gives another
  // secret.
  std::string kem_context = std::string(enc) + std::string(pk_r);
  return LabeledExpand(KEMSuite(), eae_prk, "shared_secret", kem_context, 32);
}

size_t KeySize(HPKEAEAD aead) { return aead == HPKEAEAD::kAES128GCM ? 16 : 32; }

}  // namespace

Result<SequencedAEAD> SequencedAEAD::New(std::string_view key, std::string_view base_nonce) {
  // Nonce() writes to bytes 4 to 11 without checking, so the length is settled here.
  if (base_nonce.size() != encryption::kGCMNonceSize) return Fail(Error::New("keys: base nonce must be 12 bytes"));
  auto k = encryption::GCMKey::New(key);
  if (!k) return Fail(k.error());
  return SequencedAEAD(std::move(*k), Secret(base_nonce));
}

Result<std::string> SequencedAEAD::Nonce() const {
  // Refusing the last value keeps ++seq_ from wrapping to 0 and repeating a nonce under the same
  // key.
  if (seq_ == UINT64_MAX) return Fail(Error::New("keys: message limit reached"));
  std::string n(base_nonce_.begin(), base_nonce_.end());
  // Byte i of the counter, lowest first, is XORed into byte 11 - i. Sequence 1 changes only byte
  // 11, and sequence 256 changes only byte 10; bytes 0 to 3 keep the base nonce.
  for (int i = 0; i < 8; ++i) n[11 - i] = static_cast<char>(n[11 - i] ^ static_cast<char>((seq_ >> (8 * i)) & 0xFF));
  return n;
}

Error SequencedAEAD::SealAppend(std::string_view aad, std::string_view plaintext, std::string& out) {
  auto nonce = Nonce();
  if (!nonce) return nonce.error();
  if (Error err = key_.SealAppend(*nonce, aad, plaintext, out)) return err;
  ++seq_;
  return {};
}

Error SequencedAEAD::OpenAppend(std::string_view aad, std::string_view sealed, std::string& out) {
  auto nonce = Nonce();
  if (!nonce) return nonce.error();
  if (Error err = key_.OpenAppend(*nonce, aad, sealed, out)) return err;
  // Reached only after the tag verified, so a damaged message uses up no number and the genuine
  // one can still be opened.
  ++seq_;
  return {};
}

Result<std::string> SequencedAEAD::Seal(std::string_view aad, std::string_view plaintext) {
  std::string out;
  if (Error err = SealAppend(aad, plaintext, out)) return Fail(err);
  return out;
}

Result<std::string> SequencedAEAD::Open(std::string_view aad, std::string_view sealed) {
  std::string out;
  if (Error err = OpenAppend(aad, sealed, out)) return Fail(err);
  return out;
}

Secret HPKEContext::Export(std::string_view exporter_context, size_t length) const {
  return LabeledExpand(suite_, exporter_secret_, "sec", exporter_context, length);
}

Result<HPKEContext> HPKEKeySchedule(HPKEAEAD aead, std::string_view shared_secret, std::string_view info) {
  const std::string suite = HPKESuite(aead);
  // Base mode has no pre-shared key, but its empty id is still hashed, as the context layout needs
  // it.
  Secret psk_id_hash = LabeledExtract(suite, "", "psk_id_hash", "");
  Secret info_hash = LabeledExtract(suite, "", "info_hash", info);
  Secret ks_context;
  ks_context.push_back('\0');  // mode_base
  ks_context.append(psk_id_hash).append(info_hash);
  // The shared secret is the salt here, and the input key material is the empty pre-shared key.
  Secret secret = LabeledExtract(suite, shared_secret, "secret", "");
  Secret key = LabeledExpand(suite, secret, "key", ks_context, KeySize(aead));
  Secret base_nonce = LabeledExpand(suite, secret, "base_nonce", ks_context, encryption::kGCMNonceSize);
  Secret exporter = LabeledExpand(suite, secret, "exp", ks_context, 32);
  auto seq = SequencedAEAD::New(key, base_nonce);
  if (!seq) return Fail(seq.error());
  HPKEContext ctx(std::move(*seq), std::move(key), std::move(base_nonce), std::move(exporter));
  // Export labels its output with the suite, which the constructor does not take, so it must be
  // set before the context is handed out.
  ctx.suite_ = suite;
  return ctx;
}

Result<HPKESender> SetupBaseSWithEphemeral(HPKEAEAD aead, std::string_view pk_r, std::string_view info,
                                           std::string_view sk_e) {
  if (pk_r.size() != kX25519KeySize) return Fail(Errorf("keys: recipient public key must be 32 bytes, got %zu", pk_r.size()));
  auto enc = X25519Public(sk_e);
  if (!enc) return Fail(enc.error());
  auto dh = X25519(sk_e, pk_r);
  if (!dh) return Fail(dh.error());
  Secret shared = KEMSharedSecret(*dh, *enc, pk_r);
  auto ctx = HPKEKeySchedule(aead, shared, info);
  if (!ctx) return Fail(ctx.error());
  return HPKESender{std::move(*enc), std::move(*ctx)};
}

Result<HPKESender> SetupBaseS(HPKEAEAD aead, std::string_view pk_r, std::string_view info) {
  auto eph = NewX25519();
  if (!eph) return Fail(eph.error());
  return SetupBaseSWithEphemeral(aead, pk_r, info, eph->priv);
}

Result<HPKEContext> SetupBaseR(HPKEAEAD aead, std::string_view enc, std::string_view sk_r, std::string_view info) {
  if (enc.size() != kHPKEEncSize) return Fail(Errorf("keys: encapsulated key must be 32 bytes, got %zu", enc.size()));
  // The sender mixed in the recipient's public key, so it is recomputed here from the private one.
  auto pk_r = X25519Public(sk_r);
  if (!pk_r) return Fail(pk_r.error());
  auto dh = X25519(sk_r, enc);
  if (!dh) return Fail(dh.error());
  Secret shared = KEMSharedSecret(*dh, enc, *pk_r);
  return HPKEKeySchedule(aead, shared, info);
}

Result<std::string> SealBase(HPKEAEAD aead, std::string_view pk_r, std::string_view info, std::string_view aad,
                             std::string_view plaintext) {
  auto s = SetupBaseS(aead, pk_r, info);
  if (!s) return Fail(s.error());
  // The output starts as enc and the ciphertext is appended to it, so OpenBase can split at byte
  // 32.
  std::string out = s->enc;
  if (Error err = s->ctx.aead().SealAppend(aad, plaintext, out)) return Fail(err);
  return out;
}

Result<std::string> OpenBase(HPKEAEAD aead, std::string_view sk_r, std::string_view info, std::string_view aad,
                             std::string_view sealed) {
  // Checked before substr, which would throw for an offset past the end. Exactly 32 bytes pass and
  // leave an empty ciphertext for Open.
  if (sealed.size() < kHPKEEncSize) return Fail(encryption::ErrAuthFailed);
  auto r = SetupBaseR(aead, sealed.substr(0, kHPKEEncSize), sk_r, info);
  if (!r) return Fail(r.error());
  return r->Open(aad, sealed.substr(kHPKEEncSize));
}

}  // namespace kestiva::keys
