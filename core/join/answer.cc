/*
 * Seals and opens the fixed-size messages that tell a joining device how its request stands. The
 * sender serialises the answer, signs that exact text with the hub identity, wraps text and
 * signature in JSON, pads it and encrypts it to the device's key; opening undoes these steps and
 * refuses at the first mismatch. In version 2 the pairing code stays separately encrypted inside
 * the opened answer until OpenSealedCode is given the notice key. Version 1 instead mixes the
 * notice key into the encryption context and checks the signature with the hub key from the
 * notice.
 */
#include "core/join/answer.h"

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/join/join.h"
#include "core/join/pake.h"
#include "core/keys/curve.h"
#include "core/keys/hpke.h"

namespace kestiva::join {
namespace {

// The plaintext has one length whatever the answer, so the sealed size tells nothing: 976 plus a
// 32-byte X25519 encapsulated key and a 16-byte GCM tag is 1024.
constexpr size_t kPaddedSize = 976;
// Two bytes of the padded text go to the length prefix: 976 - 2 = 974.
constexpr size_t kMaxWire = 974;
constexpr keys::HPKEAEAD kAnswerAEAD = keys::HPKEAEAD::kAES256GCM;

// Both sides must build this byte for byte alike or decryption fails. Version 1 ends with the
// notice key, so a device without that key cannot decrypt at all; version 2 ignores the argument.
std::string AnswerInfo(int version, std::string_view request_id, std::string_view notice_key) {
  std::string info = version == 2 ? "ks-join-2 answer" : "ks-join-1 answer";
  info += '\0';
  info += request_id;
  if (version == 1) {
    info += '\0';
    info += notice_key;
  }
  return info;
}

// The NUL ends the request ID and the device key has a fixed 32 bytes, so bytes cannot shift from
// one part to the next unnoticed. Signing the device key ties the answer to one device.
std::string SignedMessage(std::string_view request_id, std::string_view device_pub, std::string_view p) {
  std::string m(request_id);
  m += '\0';
  m += device_pub;
  m += p;
  return m;
}

keys::Secret CodeKey(std::string_view notice_key, std::string_view request_id) {
  return keys::HKDF(notice_key, request_id, "ks-join-2 code", 32);
}

// The wire JSON's "p" and "s" out of a padded plaintext.
bool Unpad(std::string_view plain, std::string& p, std::string& sig) {
  if (plain.size() < 2) return false;
  // Big-endian: bytes 0x01 0x2C give 300. With 976 bytes of plaintext, 974 is the largest length
  // accepted, since 975 + 2 is past the end.
  const size_t n = (size_t(uint8_t(plain[0])) << 8) | uint8_t(plain[1]);
  if (n == 0 || plain.size() < n + 2) return false;
  auto j = ParseJSON(plain.substr(2, n));
  if (!j || !j->is_object()) return false;
  if (!j->contains("p") || !j->at("p").is_string() || !j->contains("s") || !j->at("s").is_string()) return false;
  p = j->at("p").get<std::string>();
  auto s = keys::DecodeBase64URL(j->at("s").get<std::string>());
  if (!s) return false;
  sig = std::move(*s);
  return true;
}

}  // namespace

std::string AnswerJSON(const Answer& a) {
  OrderedJson j;
  j["v"] = a.V;
  j["kind"] = a.Kind;
  j["rid"] = a.RequestID;
  j["hubId"] = a.HubID;
  if (!a.HubURL.empty()) j["hubUrl"] = a.HubURL;
  j["hubPk"] = a.HubPK;
  j["sas"] = a.SAS;
  if (!a.PairCode.empty()) j["code"] = a.PairCode;
  if (!a.SealedCode.empty()) j["sc"] = a.SealedCode;
  j["ts"] = a.TS;
  return DumpJSON(j);
}

Result<Answer> ParseAnswerJSON(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return Fail(ErrAnswerDoesNotOpen);
  Answer a;
  for (auto [key, field] : {std::pair<const char*, std::string*>{"kind", &a.Kind}, {"rid", &a.RequestID},
                            {"hubId", &a.HubID}, {"hubUrl", &a.HubURL}, {"hubPk", &a.HubPK}, {"sas", &a.SAS},
                            {"code", &a.PairCode}, {"sc", &a.SealedCode}}) {
    // An absent or null field keeps its default and is left to the callers' checks; only a wrong
    // type fails here.
    if (!j->contains(key) || j->at(key).is_null()) continue;
    if (!j->at(key).is_string()) return Fail(ErrAnswerDoesNotOpen);
    *field = j->at(key).get<std::string>();
  }
  for (auto [key, field] : {std::pair<const char*, int64_t*>{"ts", &a.TS}}) {
    if (!j->contains(key) || j->at(key).is_null()) continue;
    if (!j->at(key).is_number_integer()) return Fail(ErrAnswerDoesNotOpen);
    *field = j->at(key).get<int64_t>();
  }
  if (j->contains("v") && !j->at("v").is_null()) {
    if (!j->at("v").is_number_integer()) return Fail(ErrAnswerDoesNotOpen);
    a.V = j->at("v").get<int>();
  }
  return a;
}

Result<DeviceKey> DeviceKey::New() {
  auto kp = keys::NewX25519();
  if (!kp) return Fail(kp.error());
  DeviceKey k;
  k.priv_ = std::move(kp->priv);
  k.pub_ = std::move(kp->pub);
  return k;
}

Result<DeviceKey> DeviceKey::FromPrivate(std::string_view priv) {
  auto pub = keys::X25519Public(priv);
  if (!pub) return Fail(pub.error());
  DeviceKey k;
  k.priv_ = keys::Secret(priv);
  k.pub_ = std::move(*pub);
  return k;
}

Result<std::string> SealAnswerV2(const e2e::Identity* identity, std::string_view device_pub, std::string_view notice_key,
                                 Answer a) {
  if (identity == nullptr || device_pub.size() != 32 || !ValidRequestID(a.RequestID)) {
    return Fail(Error::New("join: seal answer: bad input"));
  }
  a.V = 2;
  // Replaces whatever the caller put there, and must be set before AnswerJSON since the signature
  // covers the serialised text.
  a.HubPK = KeyText(identity->Public());
  if (a.Kind == "approved") {
    if (notice_key.size() != 32 || a.PairCode.empty()) {
      return Fail(Error::New("join: seal answer: an approved answer needs K and a code"));
    }
    auto sealed = PakeSeal(CodeKey(notice_key, a.RequestID), a.PairCode, a.RequestID);
    if (!sealed) return Fail(sealed.error());
    a.SealedCode = KeyText(*sealed);
  }
  // Done for pending answers too, and before serialising: OpenAnswerV2 refuses an answer with a
  // clear code.
  a.PairCode.clear();
  const std::string p = AnswerJSON(a);
  auto sig = identity->SignApp("ks-join-2 answer", SignedMessage(a.RequestID, device_pub, p));
  if (!sig) return Fail(sig.error());
  OrderedJson wire;
  wire["p"] = p;
  wire["s"] = KeyText(*sig);
  const std::string w = DumpJSON(wire);
  // Must come before the copy below, which starts at offset 2 and would otherwise run past the
  // padded buffer.
  if (w.size() > kMaxWire) return Fail(Error::New("join: answer too large"));
  std::string padded(kPaddedSize, '\0');
  padded[0] = static_cast<char>(w.size() >> 8);
  padded[1] = static_cast<char>(w.size() & 0xFF);
  std::copy(w.begin(), w.end(), padded.begin() + 2);
  auto sealed = keys::SealBase(kAnswerAEAD, device_pub, AnswerInfo(2, a.RequestID, ""), "", padded);
  if (!sealed) return Fail(sealed.error());
  if (sealed->size() != kAnswerSize) return Fail(Error::New("join: answer size drift"));
  return sealed;
}

Result<std::pair<Answer, std::string>> DeviceKey::OpenAnswerV2(std::string_view sealed,
                                                               std::string_view request_id) const {
  if (sealed.size() != kAnswerSize) return Fail(ErrAnswerDoesNotOpen);
  auto plain = keys::OpenBase(kAnswerAEAD, priv_, AnswerInfo(2, request_id, ""), "", sealed);
  if (!plain) return Fail(ErrAnswerDoesNotOpen);
  std::string p, sig;
  if (!Unpad(*plain, p, sig)) return Fail(ErrAnswerDoesNotOpen);
  auto a = ParseAnswerJSON(p);
  if (!a) return Fail(ErrAnswerDoesNotOpen);
  // The verifying key sits inside the signed text, so the text has to be parsed first; nothing
  // parsed leaves the method until the signature holds.
  auto hub_pk = DecodeKey(a->HubPK, 32);
  if (!hub_pk || !e2e::VerifyApp(*hub_pk, "ks-join-2 answer", SignedMessage(request_id, pub_, p), sig)) {
    return Fail(ErrAnswerDoesNotOpen);
  }
  if (a->V != 2 || a->RequestID != request_id || TrimSpace(a->HubID).empty() || !a->PairCode.empty()) {
    return Fail(ErrAnswerDoesNotOpen);
  }
  if (!(a->Kind == "pending" || (a->Kind == "approved" && !a->SealedCode.empty()))) return Fail(ErrAnswerDoesNotOpen);
  return std::make_pair(std::move(*a), std::move(*hub_pk));
}

Result<Answer> DeviceKey::OpenAnswer(std::string_view sealed, std::string_view request_id, std::string_view notice_key,
                                     std::string_view notice_hub_pk) const {
  if (sealed.size() != kAnswerSize || notice_key.size() != 32 || notice_hub_pk.size() != 32) {
    return Fail(ErrAnswerDoesNotOpen);
  }
  auto plain = keys::OpenBase(kAnswerAEAD, priv_, AnswerInfo(1, request_id, notice_key), "", sealed);
  if (!plain) return Fail(ErrAnswerDoesNotOpen);
  std::string p, sig;
  if (!Unpad(*plain, p, sig)) return Fail(ErrAnswerDoesNotOpen);
  // Here the key comes from the notice and not from the message, so the signature is checked
  // before the answer is parsed.
  if (!e2e::VerifyApp(notice_hub_pk, "ks-join-1 answer", SignedMessage(request_id, pub_, p), sig)) {
    return Fail(ErrAnswerDoesNotOpen);
  }
  auto a = ParseAnswerJSON(p);
  // The key is compared as text, so another spelling of the same key bytes is refused as well.
  if (!a || a->V != 1 || a->RequestID != request_id || a->HubPK != KeyText(notice_hub_pk)) {
    return Fail(ErrAnswerDoesNotOpen);
  }
  if (TrimSpace(a->HubID).empty()) return Fail(ErrAnswerDoesNotOpen);
  if (!(a->Kind == "denied" || a->Kind == "pending" || (a->Kind == "approved" && !TrimSpace(a->PairCode).empty()))) {
    return Fail(ErrAnswerDoesNotOpen);
  }
  return a;
}

Result<std::string> OpenSealedCode(const Answer* answer, std::string_view notice_key) {
  if (answer == nullptr || answer->SealedCode.empty() || notice_key.size() != 32) return Fail(ErrAnswerDoesNotOpen);
  auto sealed = keys::DecodeBase64URL(answer->SealedCode);
  if (!sealed) return Fail(ErrAnswerDoesNotOpen);
  // The request ID enters both the derived key and this call, so a sealed code put under another
  // request's ID does not open.
  auto code = PakeOpen(CodeKey(notice_key, answer->RequestID), *sealed, answer->RequestID);
  if (!code || code->empty()) return Fail(ErrAnswerDoesNotOpen);
  return code;
}

}  // namespace kestiva::join
