/*
 * Signs and checks the hub's key config and keeps the long-term Ed25519 identity behind it on
 * disk. SignConfig signs the binary form from CanonicalBytes, while MarshalJSON and UnmarshalJSON
 * only carry the fields, so a parsed config proves nothing until VerifyConfig has checked it
 * against a pinned key. When the identity changes, RotateIdentity leaves a statement signed by the
 * old key that names the new one, and VerifyConfig follows it from an old pin to the new key.
 * Signer and verifier build their messages with the same helpers, so a change to a byte layout
 * breaks signatures already made.
 */
#include "core/e2e/config.h"

#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/e2e/internal.h"
#include "core/keys/curve.h"

namespace kestiva::e2e {

const Error ErrConfigVersion = Error::New("e2e: unsupported key config version");
const Error ErrPinMismatch = Error::New("e2e: hub identity does not match the pinned key");
const Error ErrBadConfigSignature = Error::New("e2e: key config signature invalid");
const Error ErrHubMismatch = Error::New("e2e: key config names a different hub");
const Error ErrNoCurrentKey = Error::New("e2e: key config has no current key");
const Error ErrReservedLabel = Error::New("e2e: application signing label must not start with ks-e2e");

namespace {

// Each label opens one kind of signed or hashed message, so a signature over a rotation cannot
// pass as one over a config. All start with the prefix that ReservedLabel denies to application
// signatures.
constexpr std::string_view kConfigLabel = "ks-e2e-1 config";
constexpr std::string_view kRotateLabel = "ks-e2e-1 rotate";
constexpr std::string_view kFingerprintLabel = "ks-e2e-1 fp";
// Slack after a key's NotAfter during which VerifyConfig still accepts it: a key with NotAfter
// 1000 passes up to and including second 1600.
constexpr int64_t kKeyGraceSeconds = 600;

// An empty label counts as reserved too, since its message would carry nothing that sets it apart.
bool ReservedLabel(std::string_view label) { return label.empty() || label.substr(0, 6) == "ks-e2e"; }

// The zero byte marks where the label ends: without it, label "ab" with message "c" would sign the
// same bytes as "a" with "bc".
std::string AppMessage(std::string_view label, std::string_view message) {
  std::string m(label);
  m += '\0';
  m += message;
  return m;
}

// The parts need no lengths between them because both keys are 32 bytes. `next` is signed but not
// stored in the Rotation, so a verifier has to supply the key it expects.
std::string RotationMessage(std::string_view prev, std::string_view next, int64_t not_after) {
  std::string m(kRotateLabel);
  m += prev;
  m += next;
  PutI64(m, not_after);
  return m;
}

OrderedJson RotationJSON(const Rotation& r) {
  OrderedJson j;
  j["prev"] = keys::Base64URL(r.Prev);
  j["notAfter"] = r.NotAfter;
  j["sig"] = keys::Base64URL(r.Sig);
  return j;
}

// A binary member: base64url of exactly `size` bytes.
Result<std::string> Binary(const Json& obj, const char* key, size_t size, const char* label) {
  // Stays empty when the member is absent, which then fails the size check below, so a missing
  // member is reported as malformed.
  std::string text;
  if (obj.is_object() && obj.contains(key)) {
    if (!obj.at(key).is_string()) return Fail(Errorf("e2e: config %s malformed", label));
    text = obj.at(key).get<std::string>();
  }
  auto b = keys::DecodeBase64URL(text);
  if (!b || b->size() != size) return Fail(Errorf("e2e: config %s malformed", label));
  return *b;
}

// An absent or null member is no error and leaves `out` at its default; only a value that does not
// convert to T fails.
template <class T>
Error Member(const Json& obj, const char* key, T& out) {
  if (!obj.contains(key) || obj.at(key).is_null()) return {};
  try {
    out = obj.at(key).get<T>();
  } catch (const std::exception& e) {
    return Errorf("e2e: config: member %s: %s", key, e.what());
  }
  return {};
}

std::string IdentityPubText(std::string_view pub) { return keys::Base64URL(pub) + "\n"; }

}  // namespace

Result<Identity> Identity::FromSeed(std::string_view seed) {
  if (seed.size() != keys::kEd25519SeedSize) return Fail(Error::New("e2e: identity seed must be 32 bytes"));
  auto pub = keys::Ed25519Public(seed);
  if (!pub) return Fail(pub.error());
  return Identity(Secret(seed), std::move(*pub));
}

Result<Identity> Identity::New() {
  auto seed = encryption::RandomSecret(keys::kEd25519SeedSize);
  if (!seed) return Fail(seed.error());
  return FromSeed(*seed);
}

// Refusing reserved labels keeps callers from obtaining a signature that would also hold for a
// config or a rotation.
Result<std::string> Identity::SignApp(std::string_view label, std::string_view message) const {
  if (ReservedLabel(label)) return Fail(ErrReservedLabel);
  return keys::Ed25519Sign(seed_, AppMessage(label, message));
}

// Adds no label and checks none, so the message must already begin with its own, as those of
// SignConfig and NewRotation do.
Result<std::string> Identity::SignRaw(std::string_view message) const { return keys::Ed25519Sign(seed_, message); }

bool VerifyApp(std::string_view pub, std::string_view label, std::string_view message, std::string_view sig) {
  if (pub.size() != keys::kEd25519PublicSize || ReservedLabel(label)) return false;
  return keys::Ed25519Verify(pub, AppMessage(label, message), sig);
}

// Accepts surrounding whitespace and trailing padding, so the text of identity.pub, which ends in
// a newline, parses as it is.
Result<std::string> ParsePin(std::string_view text) {
  text = TrimSpace(text);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto b = keys::DecodeBase64URL(text);
  if (!b || b->size() != 32) return Fail(Error::New("e2e: pin must be base64url of a 32-byte key"));
  return *b;
}

// Turns the first 100 bits of the hash into 20 characters of 5 bits each, highest bit first, with
// a dash after every fourth but the last: 24 characters in all. A hash starting with byte 0x08
// (00001000) gives 00001 first, hence '1'.
std::string Fingerprint(std::string_view pub) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  const std::string d = keys::SHA256({kFingerprintLabel, pub});
  std::string out;
  for (int g = 0; g < 20; ++g) {
    int value = 0;
    for (int b = 0; b < 5; ++b) {
      int bit = g * 5 + b;
      value = (value << 1) | ((static_cast<unsigned char>(d[bit / 8]) >> (7 - bit % 8)) & 1);
    }
    out += kAlphabet[value];
    if (g % 4 == 3 && g != 19) out += '-';
  }
  return out;
}

// The exact bytes the signature covers: everything but Sig itself. The hub id carries its length
// and the keys their count, so bytes cannot shift from one field to the next unnoticed; the order
// of Keys is signed as well.
std::string Config::CanonicalBytes() const {
  std::string b(kConfigLabel);
  // Only the low byte goes in; VerifyConfig insists on V being exactly 1 before it looks at the
  // signature.
  b += static_cast<char>(V & 0xFF);
  PutU16(b, HubID.size());
  b += HubID;
  b += IK;
  PutU16(b, Keys.size());
  for (const Key& k : Keys) {
    PutU32(b, k.Kid);
    b += k.Pub;
    PutI64(b, k.NotAfter);
  }
  PutI64(b, Time);
  // One byte tells whether a rotation follows, so adding or stripping one breaks the signature.
  if (!Rot) {
    b += '\0';
    return b;
  }
  b += '\x01';
  b += Rot->Prev;
  PutI64(b, Rot->NotAfter);
  b += Rot->Sig;
  return b;
}

std::string Config::MarshalJSON() const {
  OrderedJson j;
  j["v"] = V;
  j["hubId"] = HubID;
  j["ik"] = keys::Base64URL(IK);
  OrderedJson list = OrderedJson::array();
  for (const Key& k : Keys) {
    OrderedJson e;
    e["kid"] = k.Kid;
    e["pub"] = keys::Base64URL(k.Pub);
    e["notAfter"] = k.NotAfter;
    list.push_back(std::move(e));
  }
  j["keys"] = std::move(list);
  j["time"] = Time;
  if (Rot) j["rot"] = RotationJSON(*Rot);
  j["sig"] = keys::Base64URL(Sig);
  return DumpJSON(j);
}

// Checks shape and sizes only. A missing "keys" gives an empty list, which VerifyConfig later
// refuses, and one bad key fails the whole config.
Result<Config> Config::UnmarshalJSON(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(Wrap("e2e: config", parsed.error()));
  const Json& j = *parsed;
  if (!j.is_object()) return Fail(Error::New("e2e: config: not a JSON object"));
  Config c;
  if (Error err = Member(j, "v", c.V)) return Fail(err);
  if (Error err = Member(j, "hubId", c.HubID)) return Fail(err);
  if (Error err = Member(j, "time", c.Time)) return Fail(err);
  auto ik = Binary(j, "ik", 32, "ik");
  if (!ik) return Fail(ik.error());
  c.IK = std::move(*ik);
  auto sig = Binary(j, "sig", 64, "sig");
  if (!sig) return Fail(sig.error());
  c.Sig = std::move(*sig);
  if (j.contains("keys") && !j.at("keys").is_null()) {
    if (!j.at("keys").is_array()) return Fail(Error::New("e2e: config: member keys: not an array"));
    for (const Json& e : j.at("keys")) {
      if (!e.is_object()) return Fail(Error::New("e2e: config: member keys: not an object"));
      Key k;
      if (Error err = Member(e, "kid", k.Kid)) return Fail(err);
      if (Error err = Member(e, "notAfter", k.NotAfter)) return Fail(err);
      auto pub = Binary(e, "pub", 32, "key pub");
      if (!pub) return Fail(pub.error());
      k.Pub = std::move(*pub);
      c.Keys.push_back(std::move(k));
    }
  }
  if (j.contains("rot") && !j.at("rot").is_null()) {
    const Json& r = j.at("rot");
    if (!r.is_object()) return Fail(Error::New("e2e: config: member rot: not an object"));
    Rotation rot;
    if (Error err = Member(r, "notAfter", rot.NotAfter)) return Fail(err);
    auto prev = Binary(r, "prev", 32, "rot.prev");
    if (!prev) return Fail(prev.error());
    auto rsig = Binary(r, "sig", 64, "rot.sig");
    if (!rsig) return Fail(rsig.error());
    rot.Prev = std::move(*prev);
    rot.Sig = std::move(*rsig);
    c.Rot = std::move(rot);
  }
  return c;
}

Rotation NewRotation(const Identity& old_identity, std::string_view new_pub, int64_t not_after) {
  Rotation r;
  r.Prev = old_identity.Public();
  r.NotAfter = not_after;
  auto sig = old_identity.SignRaw(RotationMessage(r.Prev, new_pub, not_after));
  if (sig) r.Sig = std::move(*sig);
  return r;
}

// V and IK are set first because the signed bytes include them. Any field changed after this call
// needs a new signature.
Error SignConfig(const Identity& identity, Config& cfg) {
  if (cfg.V == 0) cfg.V = 1;
  cfg.IK = identity.Public();
  auto sig = identity.SignRaw(cfg.CanonicalBytes());
  if (!sig) return sig.error();
  cfg.Sig = std::move(*sig);
  return {};
}

// An empty `hub_id` skips the name check. NewPin is set only when a rotation was followed, and
// reaches the caller only if all later checks pass as well.
Result<Verified> VerifyConfig(const Config* cfg, std::string_view pin, std::string_view hub_id, TimePoint now) {
  if (cfg == nullptr) return Fail(ErrBadConfigSignature);
  if (cfg->V != 1) return Fail(ErrConfigVersion);
  if (pin.size() != 32 || cfg->IK.size() != 32) return Fail(ErrPinMismatch);
  const int64_t now_s = UnixSeconds(now);
  Verified out;
  if (cfg->IK != pin) {
    // The pinned key itself must have signed the move to exactly this IK, and the statement still
    // holds in the second of its NotAfter.
    const auto& rot = cfg->Rot;
    if (!rot || rot->Prev != pin || now_s > rot->NotAfter ||
        !keys::Ed25519Verify(pin, RotationMessage(rot->Prev, cfg->IK, rot->NotAfter), rot->Sig)) {
      return Fail(ErrPinMismatch);
    }
    out.NewPin = cfg->IK;
  }
  if (!keys::Ed25519Verify(cfg->IK, cfg->CanonicalBytes(), cfg->Sig)) return Fail(ErrBadConfigSignature);
  if (!hub_id.empty() && hub_id != cfg->HubID) return Fail(ErrHubMismatch);
  // The first key is the current one; later entries are not tried when it has expired.
  if (cfg->Keys.empty() || cfg->Keys.front().Pub.size() != 32 ||
      cfg->Keys.front().NotAfter + kKeyGraceSeconds < now_s) {
    return Fail(ErrNoCurrentKey);
  }
  out.key = cfg->Keys.front();
  return out;
}

Result<Identity> LoadOrCreateIdentity(const std::string& dir, Sealer* sealer) {
  const std::string key_path = dir + "/identity.key";
  std::optional<Identity> id;
  auto kf = ReadKeyFile(key_path, sealer);
  if (!kf) {
    // Only a file that does not exist leads to a new identity. Creating one after any other read
    // error would replace the key that clients have pinned.
    if (!IsNotExist(kf.error())) return Fail(kf.error());
    auto fresh = Identity::New();
    if (!fresh) return Fail(fresh.error());
    if (Error err = WriteKeyFile(key_path, fresh->Seed(), 0, 0, sealer)) return Fail(err);
    id = std::move(*fresh);
  } else {
    auto loaded = Identity::FromSeed(kf->key);
    if (!loaded) return Fail(loaded.error());
    id = std::move(*loaded);
  }
  // Written on every load, so identity.pub is brought back in line with the key if an earlier
  // write of it failed.
  if (Error err = WriteIdentityPub(dir, id->Public())) return Fail(err);
  return std::move(*id);
}

Error WriteIdentityPub(const std::string& dir, std::string_view pub) {
  if (Error err = MakePrivateDir(dir)) return err;
  return WriteFileAtomic(dir + "/identity.pub", IdentityPubText(pub), 0644);
}

std::string RotationText(const Rotation& r) { return DumpJSON(RotationJSON(r)); }

Result<std::string> ReadIdentityPub(const std::string& dir) {
  auto text = ReadKeyFile(dir + "/identity.pub");
  if (!text) return Fail(text.error());
  return ParsePin(*text);
}

Result<Identity> RotateIdentity(const std::string& dir, Sealer* sealer, TimePoint now) {
  auto old_id = LoadOrCreateIdentity(dir, sealer);
  if (!old_id) return Fail(old_id.error());
  auto next = Identity::New();
  if (!next) return Fail(next.error());
  Rotation rot = NewRotation(*old_id, next->Public(), UnixSeconds(now) + kRotationLifetimeSeconds);
  // The statement goes to disk before the new key. If the run stops in between, the old key stays
  // in use and ParseRotation ignores the statement, as it names another key; the other order could
  // leave a new key that old pins cannot follow.
  if (Error err = WriteFileAtomic(dir + "/identity.rot.json", RotationText(rot), 0600)) return Fail(err);
  if (Error err = WriteKeyFile(dir + "/identity.key", next->Seed(), 0, 0, sealer)) return Fail(err);
  if (Error err = WriteIdentityPub(dir, next->Public())) return Fail(err);
  return next;
}

std::optional<Rotation> LoadRotation(const std::string& dir, std::string_view current_pub, TimePoint now) {
  auto text = ReadKeyFile(dir + "/identity.rot.json");
  if (!text) return std::nullopt;
  return ParseRotation(*text, current_pub, now);
}

// Any failure gives nullopt without a reason: no text, bad JSON, a lapsed statement, or one that
// does not lead to `current_pub`.
std::optional<Rotation> ParseRotation(std::string_view text, std::string_view current_pub, TimePoint now) {
  if (text.empty()) return std::nullopt;
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  Rotation r;
  std::string prev, sig;
  if (Member(*j, "prev", prev) || Member(*j, "sig", sig) || Member(*j, "notAfter", r.NotAfter)) return std::nullopt;
  auto p = keys::DecodeBase64URL(prev);
  auto s = keys::DecodeBase64URL(sig);
  if (!p || !s || p->size() != 32) return std::nullopt;
  if (r.NotAfter < UnixSeconds(now)) return std::nullopt;
  // Checked before the moves below, which empty `p` and `s`.
  if (!keys::Ed25519Verify(*p, RotationMessage(*p, current_pub, r.NotAfter), *s)) return std::nullopt;
  r.Prev = std::move(*p);
  r.Sig = std::move(*s);
  return r;
}

}  // namespace kestiva::e2e
