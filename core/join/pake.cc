/*
 * Runs both ends of a SPAKE2 exchange keyed by a six-digit code, and builds the mail that carries
 * the code. The code, request id and device key become a scalar w; each side masks its random
 * point with w times a fixed constant, strips the other side's mask, and hashes the whole exchange
 * into keys. PakeServe replies with its point, a confirmation MAC and a sealed payload, and
 * PakeClient::Finish checks them in that order. The remaining functions turn requests and replies
 * into JSON and back, and prove knowledge of the notice key. The group constants are the only
 * shared state, built once on first use.
 */
#include "core/join/pake.h"

#include <sodium.h>

#include <mutex>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/encryption/gcm.h"
#include "core/join/internal.h"
#include "core/join/join.h"

namespace kestiva::join {
namespace {

constexpr std::string_view kPakeLabel = "ks-join-pake-1";
// Encoding of the neutral element: y = 1 in little-endian with x = 0. Comparing encodings is
// enough because the library writes points in canonical form.
const std::string kIdentity = std::string(1, '\x01') + std::string(31, '\0');

// Passes on a bare pointer without the length, so the caller must make sure the view holds as many
// bytes as the library call reads.
const auto* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// 8·P by three doublings: add accepts any point on the curve, where the
// scalar multiplications accept only the prime-order group.
bool TimesEight(std::string_view p, std::string& out) {
  // The buffers alternate (2P in a, 4P in b, 8P in a again), and out is written only once all
  // three doublings have succeeded.
  std::string a(32, '\0'), b(32, '\0');
  if (crypto_core_ed25519_add(reinterpret_cast<unsigned char*>(a.data()), U(p), U(p)) != 0) return false;
  if (crypto_core_ed25519_add(reinterpret_cast<unsigned char*>(b.data()), U(a), U(a)) != 0) return false;
  if (crypto_core_ed25519_add(reinterpret_cast<unsigned char*>(a.data()), U(b), U(b)) != 0) return false;
  out = a;
  return true;
}

// Hashes the label with a big-endian counter until the digest decodes as a curve point.
// Multiplying by 8 moves that point into the prime-order group, which Mul insists on. Since the
// point comes from a hash, its discrete logarithm to the base point is not known, and the masking
// depends on that.
std::string HashToPoint(std::string_view label) {
  for (uint32_t c = 0;; ++c) {
    const char be[4] = {static_cast<char>(c >> 24), static_cast<char>(c >> 16), static_cast<char>(c >> 8),
                        static_cast<char>(c)};
    const std::string h = keys::SHA256({label, std::string_view(be, 4)});
    std::string p;
    // Many digests are not points at all, and a small-order point becomes the identity after the
    // multiplication by 8. Both cases move on to the next counter value.
    if (TimesEight(h, p) && p != kIdentity) return p;
  }
}

struct Consts {
  std::string M, N;
};
// call_once lets concurrent first callers wait for one computation, after which the strings are
// only read. Initialising libsodium belongs to the same step, and a failure there ends the
// process.
const Consts& PakeConsts() {
  static std::once_flag once;
  static Consts c;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
    c.M = HashToPoint("ks-join-pake-1 M");
    c.N = HashToPoint("ks-join-pake-1 N");
  });
  return c;
}

Secret RandomScalar() {
  // Reducing 64 random bytes instead of 32 makes the bias from the modulo negligible.
  std::string r = RandomBytes(64);
  Secret s(32, '\0');
  crypto_core_ed25519_scalar_reduce(reinterpret_cast<unsigned char*>(s.data()), U(r));
  keys::Wipe(r);
  return s;
}

// n·P, refusing the identity and points outside the prime-order group.
bool Mul(std::string_view n, std::string_view p, std::string& out) {
  out.assign(32, '\0');
  // The noclamp variant uses the scalar as given. Clamping would change its value, and the masks
  // added on one side would no longer cancel on the other.
  return crypto_scalarmult_ed25519_noclamp(reinterpret_cast<unsigned char*>(out.data()), U(n), U(p)) == 0;
}
bool MulBase(std::string_view n, std::string& out) {
  out.assign(32, '\0');
  return crypto_scalarmult_ed25519_base_noclamp(reinterpret_cast<unsigned char*>(out.data()), U(n)) == 0;
}
bool Add(std::string_view a, std::string_view b, std::string& out) {
  out.assign(32, '\0');
  return crypto_core_ed25519_add(reinterpret_cast<unsigned char*>(out.data()), U(a), U(b)) == 0;
}
bool Sub(std::string_view a, std::string_view b, std::string& out) {
  out.assign(32, '\0');
  return crypto_core_ed25519_sub(reinterpret_cast<unsigned char*>(out.data()), U(a), U(b)) == 0;
}

// 8·(s·(P − w·Q)), or false when any step refuses or the result is the
// identity.
bool SharedPoint(std::string_view s, std::string_view p, std::string_view w, std::string_view q, std::string& z) {
  // The point comes from the peer and U drops its length, so the size has to be checked before any
  // library call reads 32 bytes.
  if (p.size() != 32) return false;
  std::string wq, t, st;
  // With P = y·G + w·N, subtracting w·N leaves y·G, and multiplying by x gives xy·G; the hub
  // reaches the same point from X and M. Sub takes any curve point, so it is the second Mul that
  // refuses a P outside the prime-order group, and also P = w·Q, where t is the identity.
  if (!Mul(w, q, wq) || !Sub(p, wq, t) || !Mul(s, t, st) || !TimesEight(st, z)) return false;
  return z != kIdentity;
}

// Puts an eight-byte little-endian length before the item, so "ab","c" and "a","bc" give different
// transcripts. A 32-byte item starts with 0x20 and seven zero bytes.
void PutLenLE(std::string& out, std::string_view item) {
  uint64_t n = item.size();
  for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  out += item;
}

// Both sides compute this: PakeServe to send it, Finish to compare. It matches only if the two
// transcripts agree, and so the code too.
std::string HubConfirm(const Secret& confirm, const Secret& tt) { return keys::HMACSHA256(confirm, {"hub", tt}); }

// Leaves the apostrophe alone, which is enough for the element text where the results are placed.
// Bytes of multi-byte UTF-8 characters pass through unchanged.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Lets a code be typed with spaces or dashes: "123-456" and "123 456" both give "123456". It does
// not check the length.
std::string Digits(std::string_view code) {
  std::string d;
  for (char c : code) {
    if (c >= '0' && c <= '9') d += c;
  }
  return d;
}

}  // namespace

std::string PakeM() { return PakeConsts().M; }
std::string PakeN() { return PakeConsts().N; }

std::string NewCode() {
  // Rejection sampling keeps every code equally likely.
  for (;;) {
    std::string r = RandomBytes(4);
    // The uint8_t casts stop a negative char from sign-extending over the higher bytes.
    uint32_t v = (uint32_t(uint8_t(r[0])) << 24) | (uint32_t(uint8_t(r[1])) << 16) | (uint32_t(uint8_t(r[2])) << 8) |
                 uint32_t(uint8_t(r[3]));
    // 4294000000 is the largest multiple of 1000000 that fits in 32 bits. Without the redraw,
    // codes 000000 to 967295 would each have one more value leading to them than the rest.
    if (v >= 4294000000u) continue;
    char buf[8];
    // Padding keeps leading zeros: v = 1000042 gives "000042". Six digits and the terminator fit
    // in the buffer.
    std::snprintf(buf, sizeof buf, "%06u", v % 1000000);
    return buf;
  }
}

// Mixes the request id and device key into the scalar, so the same code gives another w for
// another request or device. Both sides must pass identical bytes for these, while the code may
// differ in its separators.
Secret PakePassword(std::string_view code, std::string_view request_id, std::string_view device_pub) {
  const char zero = 0;
  // Needs the explicit length, because a view made from the literal "\0" would be empty and the
  // separator would vanish.
  const std::string_view z(&zero, 1);
  std::string digits = Digits(code);
  std::string d = keys::SHA512({"ks-join-pake-1 w", z, request_id, z, device_pub, z, digits});
  Secret w(32, '\0');
  crypto_core_ed25519_scalar_reduce(reinterpret_cast<unsigned char*>(w.data()), U(d));
  keys::Wipe(d);
  keys::Wipe(digits);
  return w;
}

// Turns the transcript into independent keys, told apart by their HKDF info strings. x and y are
// the exchanged points X and Y, not the scalars, and both sides must pass them in this order.
PakeKeys DerivePakeKeys(std::string_view request_id, std::string_view device_pub, std::string_view x,
                        std::string_view w, std::string_view y, std::string_view z) {
  std::string t;
  // w goes last here although it is the fourth parameter. Changing this order changes each derived
  // key, so device and hub would no longer understand each other.
  for (std::string_view item : {kPakeLabel, request_id, device_pub, x, y, z, w}) PutLenLE(t, item);
  PakeKeys k;
  k.tt = Secret(keys::SHA256({t}));
  // The transcript holds w and the shared point in the clear, so it is wiped once hashed.
  keys::Wipe(t);
  k.enc = keys::HKDF(k.tt, "", "ks-join-pake-1 enc", 32);
  k.confirm = keys::HKDF(k.tt, "", "ks-join-pake-1 confirm", 32);
  k.bind = keys::HKDF(k.tt, "", "ks-join-pake-1 bind", 32);
  return k;
}

PakeClient PakeClientWithScalar(std::string_view code, std::string_view request_id, std::string_view device_pub,
                                std::string_view scalar) {
  const Consts& c = PakeConsts();
  PakeClient p;
  p.request_id_ = std::string(request_id);
  p.device_pub_ = std::string(device_pub);
  p.w_ = PakePassword(code, request_id, device_pub);
  p.x_ = Secret(scalar);
  std::string xg, wm;
  // X = x·G + w·M. There is no error return here, so a failure leaves X_ empty, and Finish turns
  // that into ErrCodeMismatch.
  if (!MulBase(p.x_, xg) || !Mul(p.w_, c.M, wm) || !Add(xg, wm, p.X_)) p.X_.clear();
  return p;
}

PakeClient PakeClient::New(std::string_view code, std::string_view request_id, std::string_view device_pub) {
  // The temporary Secret lives until the end of the full expression, so the view of it stays valid
  // while the callee copies the scalar.
  return PakeClientWithScalar(code, request_id, device_pub, RandomScalar());
}

// Changes nothing in the client, so a failed attempt leaves it ready for another reply.
Result<PakeResult> PakeClient::Finish(std::string_view y, std::string_view confirm, std::string_view box) const {
  std::string z;
  if (X_.empty() || !SharedPoint(x_, y, w_, PakeConsts().N, z)) return Fail(ErrCodeMismatch);
  PakeKeys k = DerivePakeKeys(request_id_, device_pub_, X_, w_, y, z);
  // The MAC is checked before the box is touched. A hub that used another code is caught here, and
  // the comparison takes constant time so as not to show how many bytes matched.
  if (!keys::ConstantTimeEqual(confirm, HubConfirm(k.confirm, k.tt))) return Fail(ErrCodeMismatch);
  auto payload = PakeOpen(k.enc, box, request_id_);
  if (!payload) return Fail(ErrCodeMismatch);
  auto j = ParseJSON(*payload);
  keys::Wipe(*payload);
  if (!j || !j->is_object()) return Fail(ErrCodeMismatch);
  auto text = [&](const char* key) {
    // A missing or non-string field becomes an empty string, which the checks below refuse like
    // any other bad payload.
    return j->contains(key) && j->at(key).is_string() ? j->at(key).get<std::string>() : std::string();
  };
  PakeResult r;
  r.HubID = text("hubId");
  r.PairCode = text("code");
  auto hub_pk = DecodeKey(text("hubPk"), 32);
  if (!hub_pk || r.HubID.empty() || r.PairCode.empty()) return Fail(ErrCodeMismatch);
  r.HubPK = std::move(*hub_pk);
  // The same key the hub handed to its mint hook, so a pairing code tied to it there can be
  // matched by this device.
  r.BindKey = std::move(k.bind);
  return r;
}

// X does not reveal whether the device used the right code. A run with a wrong code therefore
// still reaches mint and returns a reply, and the mismatch shows only in Finish.
Result<PakeServerReply> PakeServe(std::string_view code, std::string_view request_id, std::string_view device_pub,
                                  std::string_view hub_id, std::string_view x, std::string_view hub_pk,
                                  const std::function<Result<std::string>(const Secret& bind_key)>& mint) {
  const Consts& c = PakeConsts();
  const Error bad = Error::New("join: bad pake message");
  if (x.size() != 32) return Fail(bad);
  Secret w = PakePassword(code, request_id, device_pub);
  Secret y = RandomScalar();
  std::string yg, wn, Y, z;
  // The hub masks with N and the device with M, so each side removes the other's constant. The
  // fresh y makes Y and the derived keys differ from run to run.
  if (!MulBase(y, yg) || !Mul(w, c.N, wn) || !Add(yg, wn, Y)) return Fail(bad);
  if (!SharedPoint(y, x, w, c.M, z)) return Fail(bad);
  PakeKeys k = DerivePakeKeys(request_id, device_pub, x, w, Y, z);
  // Runs only after X has been accepted. Without a hook the pairing code is empty and the call
  // still succeeds, but Finish refuses such a payload.
  auto pair_code = mint ? mint(k.bind) : Result<std::string>(std::string());
  if (!pair_code) return Fail(pair_code.error());
  OrderedJson payload;
  payload["hubId"] = std::string(hub_id);
  payload["hubPk"] = KeyText(hub_pk);
  payload["code"] = *pair_code;
  std::string text = DumpJSON(payload);
  auto box = PakeSeal(k.enc, text, request_id);
  keys::Wipe(text);
  if (!box) return Fail(box.error());
  PakeServerReply reply;
  reply.Y = std::move(Y);
  reply.Confirm = HubConfirm(k.confirm, k.tt);
  reply.Box = std::move(*box);
  reply.BindKey = std::move(k.bind);
  return reply;
}

Result<std::string> PakeSeal(std::string_view key, std::string_view plaintext, std::string_view request_id) {
  auto k = encryption::GCMKey::New(key);
  if (!k) return Fail(k.error());
  std::string out = RandomBytes(encryption::kGCMNonceSize);
  // Needs to be a copy: SealAppend appends to out, which may reallocate and would leave a view
  // into it dangling.
  const std::string nonce = out;
  // The request id is authenticated but not stored in the box, so PakeOpen must be given the same
  // id.
  if (Error err = k->SealAppend(nonce, std::string(kPakeLabel) + std::string(request_id), plaintext, out)) return Fail(err);
  return out;
}

Result<std::string> PakeOpen(std::string_view key, std::string_view box, std::string_view request_id) {
  // Must come before the substr calls, because an offset past the end throws. Boxes of 12 to 27
  // bytes, too short for a full tag, pass here and fail in the cipher.
  if (box.size() < encryption::kGCMNonceSize) return Fail(Error::New("short box"));
  auto k = encryption::GCMKey::New(key);
  if (!k) return Fail(k.error());
  std::string out;
  if (Error err = k->OpenAppend(box.substr(0, encryption::kGCMNonceSize), std::string(kPakeLabel) + std::string(request_id),
                                box.substr(encryption::kGCMNonceSize), out)) {
    return Fail(err);
  }
  return out;
}

std::string CodeRunProof(std::string_view key, std::string_view request_id, std::string_view device_pub,
                         std::string_view x) {
  const char zero = 0;
  const std::string_view z(&zero, 1);
  return KeyText(keys::HMACSHA256(key, {"ks-join-2 code run", z, request_id, z, device_pub, x}));
}

bool CheckCodeRunProof(std::string_view key, std::string_view request_id, std::string_view device_pub,
                       std::string_view x, std::string_view proof) {
  // A key of the wrong length or an absent proof is refused before any HMAC is computed.
  if (key.size() != 32 || proof.empty()) return false;
  return keys::ConstantTimeEqual(CodeRunProof(key, request_id, device_pub, x), proof);
}

std::string CodeRequestJSON(const CodeRequest& r) {
  OrderedJson j;
  j["requestId"] = r.RequestID;
  j["x"] = r.X;
  j["proof"] = r.Proof;
  return DumpJSON(j);
}

Result<CodeRequest> ParseCodeRequest(std::string_view body) {
  auto j = ParseJSON(body);
  if (!j || !j->is_object()) return Fail(ErrBadRequest);
  CodeRequest r;
  for (auto [key, field] : {std::pair<const char*, std::string*>{"requestId", &r.RequestID}, {"x", &r.X}, {"proof", &r.Proof}}) {
    // Absent and null both leave the field empty, while another type is an error: {"x":null}
    // parses, {"x":5} does not. Success therefore does not mean that the fields are filled.
    if (!j->contains(key) || j->at(key).is_null()) continue;
    if (!j->at(key).is_string()) return Fail(ErrBadRequest);
    *field = j->at(key).get<std::string>();
  }
  return r;
}

std::string CodeReplyJSON(const CodeReply& r) {
  OrderedJson j;
  if (!r.Y.empty()) j["y"] = r.Y;
  if (!r.Confirm.empty()) j["confirm"] = r.Confirm;
  if (!r.Box.empty()) j["box"] = r.Box;
  // Written even when zero, unlike the text fields, which are left out when empty.
  j["triesLeft"] = r.TriesLeft;
  if (!r.Error.empty()) j["error"] = r.Error;
  return DumpJSON(j);
}

CodeReply ParseCodeReply(std::string_view body) {
  CodeReply r;
  auto j = ParseJSON(body);
  // There is no error return: a body that is not a JSON object yields the default reply, with zero
  // tries left.
  if (!j || !j->is_object()) return r;
  auto text = [&](const char* key, std::string& out) {
    if (j->contains(key) && j->at(key).is_string()) out = j->at(key).get<std::string>();
  };
  text("y", r.Y);
  text("confirm", r.Confirm);
  text("box", r.Box);
  text("error", r.Error);
  if (j->contains("triesLeft") && j->at("triesLeft").is_number_integer()) r.TriesLeft = j->at("triesLeft").get<int>();
  return r;
}

Result<BuiltMail> BuildCodeMail(std::string_view address, std::string_view device_name, std::string_view code,
                                TimePoint requested, const std::string& zone, TimePoint expires) {
  const std::string addr(TrimSpace(address));
  const std::string digits = Digits(code);
  // The digit count is checked after separators are dropped, so "000-000" passes and "12345" does
  // not.
  if (!ValidMailAddress(addr) || digits.size() != 6) return Fail(Error::New("join: build code mail: bad input"));
  // Must be settled before expires, whose default is counted from it.
  if (requested == TimePoint{}) requested = std::chrono::system_clock::now();
  if (expires == TimePoint{}) expires = requested + std::chrono::minutes(10);
  const std::string name = CleanDeviceName(device_name);
  const std::string code_text = digits.substr(0, 3) + " " + digits.substr(3);
  const std::string req_text = FormatInZone(requested, zone, "%a, %d %b %Y %H:%M %Z");
  const std::string exp_text = FormatInZone(expires, zone, "%H:%M %Z");

  std::string plain;
  auto line = [&](std::string_view s) {
    plain += s;
    plain += "\r\n";
  };
  line("A device named \"" + name + "\" wants to join your Kestiva.");
  line("");
  line("Your pairing code: " + code_text);
  line("");
  line("Kestiva never asks you to share this code. Do not give it to anyone.");
  line("");
  line("If you started this, the device connects by itself. If that device asks for the code, type the code on that device only.");
  line("If you did not start this, do not type the code anywhere. A device that can read your mailbox can join without the code, so change your email password.");
  line("");
  line("Requested: " + req_text);
  line("The code stops working at " + exp_text + ".");
  line("");
  line("The device sent its name. Kestiva did not check it.");

  const std::string html =
      "<div style=\"font-family:-apple-system,Segoe UI,Roboto,Helvetica,Arial,sans-serif;font-size:15px;line-height:1.5;"
      "color:#1f2328\">"
      "<p>A device named \xE2\x80\x9C<b>" + HTMLEscape(name) + "</b>\xE2\x80\x9D wants to join your Kestiva.</p>"
      "<p style=\"margin:20px 0 4px;color:#57606a\">Your pairing code</p>"
      "<p style=\"margin:0 0 20px;font-size:30px;font-weight:600;letter-spacing:4px\">" + HTMLEscape(code_text) + "</p>"
      "<p><b>Kestiva never asks you to share this code. Do not give it to anyone.</b></p>"
      "<p>If you started this, the device connects by itself. If that device asks for the code, type the code on that "
      "device only.</p>"
      "<p>If you did not start this, do not type the code anywhere. A device that can read your mailbox can join without "
      "the code, so change your email password.</p>"
      "<p style=\"color:#57606a;font-size:13px\">Requested: " + HTMLEscape(req_text) + ". The code stops working at " +
      HTMLEscape(exp_text) + ".<br>The device sent its name. Kestiva did not check it.</p>"
      "</div>";

  BuiltMail m;
  m.message_id = "kscode." + keys::Hex(RandomBytes(12)) + "@" + DomainOf(addr);
  const std::string boundary = keys::Hex(RandomBytes(30));
  std::string& r = m.raw;
  // Writes the value as it stands, so it must not contain line breaks. The address has passed
  // ValidMailAddress by now.
  auto field = [&](std::string_view name, std::string_view value) {
    r += name;
    r += ": ";
    r += value;
    r += "\r\n";
  };
  const std::string display = "Kestiva";
  field("From", (NeedsEncoding(display) ? QEncodeWords(display) : display) + " <" + addr + ">");
  field("To", addr);
  const std::string subject = "Your Kestiva pairing code";
  field("Subject", NeedsEncoding(subject) ? QEncodeWords(subject) : subject);
  field("Date", RFC5322DateUTC(requested));
  field("Message-ID", "<" + m.message_id + ">");
  field("MIME-Version", "1.0");
  field("Content-Type", "multipart/alternative; boundary=\"" + boundary + "\"");
  field("Auto-Submitted", "auto-generated");
  // The empty line ends the mail's header block; the parts follow.
  r += "\r\n";
  auto part = [&](const char* type, const std::string& text, bool first) {
    // The line break before a delimiter belongs to the delimiter, not to the part's text. The
    // first one needs none, as it directly follows the empty line after the headers.
    r += first ? "--" : "\r\n--";
    r += boundary;
    r += "\r\n";
    field("Content-Transfer-Encoding", "quoted-printable");
    field("Content-Type", type);
    r += "\r\n";
    r += QuotedPrintable(text);
  };
  // In multipart/alternative the preferred form comes last, so the plain text goes before the
  // HTML.
  part("text/plain; charset=utf-8", plain, true);
  part("text/html; charset=utf-8", html, false);
  r += "\r\n--" + boundary + "--\r\n";
  return m;
}

}  // namespace kestiva::join
