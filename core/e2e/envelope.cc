/*
 * Seals HTTP requests to a hub's epoch key with HPKE, and seals each response under keys derived
 * from the same exchange. A plaintext is a 4-byte head length, a JSON head and the body, cut into
 * length-prefixed encrypted records behind a short clear header. The client seals a request and
 * keeps the returned ClientContext; the hub calls OpenRequest and answers with SealResponse, which
 * the kept context opens. Both ends export the same response secret from their HPKE contexts, so a
 * response opens only with the context of its own request.
 */
#include "core/e2e/envelope.h"

#include "core/base/json.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/e2e/internal.h"
#include "core/e2e/ring.h"
#include "core/keys/hpke.h"

namespace kestiva::e2e {

const Error ErrBadEnvelope = Error::New("e2e: bad envelope");
const Error ErrMessageTooLarge = Error::New("e2e: message too large");
const Error ErrUnknownEpochKey = Error::New("e2e: unknown epoch key id");

namespace {

constexpr std::string_view kRequestLabel = "ks-e2e-1 req";
constexpr std::string_view kResponseExport = "ks-e2e-1 resp";
constexpr char kVersion = 0x01;
constexpr keys::HPKEAEAD kSuiteAEAD = keys::HPKEAEAD::kAES256GCM;

const std::string_view kDroppedHeaders[] = {"Connection", "Keep-Alive", "Proxy-Connection", "Te", "Trailer",
                                            "Transfer-Encoding", "Upgrade", "Host", "Content-Length"};

// Both ends must build these bytes alike, so an envelope for another hub id or key id fails to
// decrypt. The length before hub_id keeps the parts apart: "hub-a" with key 7 gives 12 + 2 + 5 + 4
// = 23 bytes. That length has two bytes, so the callers refuse ids above 65535.
std::string RequestInfo(std::string_view hub_id, uint32_t kid) {
  std::string info(kRequestLabel);
  PutU16(info, hub_id.size());
  info += hub_id;
  PutU32(info, kid);
  return info;
}

OrderedJson HeadersJSON(const HeaderMap& h) {
  OrderedJson o = OrderedJson::object();
  for (const auto& [name, values] : h) o[name] = values;
  return o;
}

Result<HeaderMap> HeadersFromJSON(const Json& j) {
  HeaderMap h;
  if (j.is_null()) return h;
  if (!j.is_object()) return Fail(ErrBadEnvelope);
  for (const auto& [name, values] : j.items()) {
    if (values.is_null()) {
      h[name];
      continue;
    }
    if (!values.is_array()) return Fail(ErrBadEnvelope);
    auto& list = h[name];
    for (const Json& v : values) {
      if (!v.is_string()) return Fail(ErrBadEnvelope);
      list.push_back(v.get<std::string>());
    }
  }
  return h;
}

std::string EncodeRequestHead(const Head& head) {
  OrderedJson j;
  j["m"] = head.M;
  j["p"] = head.P;
  if (!head.Q.empty()) j["q"] = head.Q;
  if (!head.H.empty()) j["h"] = HeadersJSON(head.H);
  j["ts"] = head.TS;
  j["rid"] = head.RID;
  return DumpJSON(j);
}

std::string EncodeResponseHead(const RespHead& head) {
  OrderedJson j;
  j["s"] = head.S;
  if (!head.H.empty()) j["h"] = HeadersJSON(head.H);
  return DumpJSON(j);
}

// A missing or null member is no error and leaves `out` at the caller's default.
Error StringMember(const Json& j, const char* key, std::string& out) {
  if (!j.contains(key) || j.at(key).is_null()) return {};
  if (!j.at(key).is_string()) return ErrBadEnvelope;
  out = j.at(key).get<std::string>();
  return {};
}

Error IntMember(const Json& j, const char* key, int64_t& out) {
  if (!j.contains(key) || j.at(key).is_null()) return {};
  const Json& v = j.at(key);
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return ErrBadEnvelope;
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  if (!v.is_number_integer()) return ErrBadEnvelope;
  out = v.get<int64_t>();
  return {};
}

Result<Head> DecodeRequestHead(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return Fail(ErrBadEnvelope);
  Head h;
  if (StringMember(*j, "m", h.M) || StringMember(*j, "p", h.P) || StringMember(*j, "q", h.Q) ||
      StringMember(*j, "rid", h.RID) || IntMember(*j, "ts", h.TS)) {
    return Fail(ErrBadEnvelope);
  }
  if (j->contains("h")) {
    auto hm = HeadersFromJSON(j->at("h"));
    if (!hm) return Fail(hm.error());
    h.H = std::move(*hm);
  }
  return h;
}

Result<RespHead> DecodeResponseHead(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return Fail(ErrBadEnvelope);
  RespHead h;
  int64_t s = 0;
  if (IntMember(*j, "s", s)) return Fail(ErrBadEnvelope);
  // A missing status leaves s at 0, so this range check rejects it as well.
  if (s < 100 || s > 999) return Fail(ErrBadEnvelope);
  h.S = static_cast<int>(s);
  if (j->contains("h")) {
    auto hm = HeadersFromJSON(j->at("h"));
    if (!hm) return Fail(hm.error());
    h.H = std::move(*hm);
  }
  return h;
}

// The head-length prefix and the head; the body follows it without being
// copied into one plaintext buffer.
Result<std::string> PlaintextPrefix(const std::string& head_json, size_t body_size) {
  if (head_json.size() > kMaxHead || 4 + head_json.size() + body_size > kMaxPlaintext) {
    return Fail(ErrMessageTooLarge);
  }
  std::string prefix;
  prefix.reserve(4 + head_json.size());
  PutU32(prefix, head_json.size());
  prefix += head_json;
  return prefix;
}

// Rounds up, and counts one record for an empty plaintext because SealRecords writes a last record
// even then. kRecordPlaintext bytes give 1, one byte more gives 2.
size_t RecordCount(size_t plaintext) { return plaintext == 0 ? 1 : (plaintext + kRecordPlaintext - 1) / kRecordPlaintext; }

// Seals prefix | body as records appended to out.
Error SealRecords(keys::SequencedAEAD& aead, std::string_view prefix, std::string_view body, std::string& out) {
  const size_t total = prefix.size() + body.size();
  size_t off = 0;
  std::string joint;
  for (;;) {
    const size_t left = total - off;
    // A full final chunk is itself the last record, so no empty record follows it.
    const bool last = left <= kRecordPlaintext;
    const size_t n = last ? left : kRecordPlaintext;
    std::string_view chunk;
    if (off >= prefix.size()) {
      chunk = body.substr(off - prefix.size(), n);
    } else if (off + n <= prefix.size()) {
      chunk = prefix.substr(off, n);
    } else {
      joint.assign(prefix.substr(off));
      joint.append(body.substr(0, n - (prefix.size() - off)));
      chunk = joint;
    }
    PutU32(out, n + kRecordTag);
    // The flag is authenticated but not sent; the opener works it out from the record's position.
    // If trailing records are cut off, the record now at the end was sealed with 0x00 but is
    // opened with 0x01, and fails.
    const char aad = last ? 0x01 : 0x00;
    if (Error err = aead.SealAppend(std::string_view(&aad, 1), chunk, out)) return err;
    off += n;
    if (last) return {};
  }
}

Result<std::string> OpenRecords(keys::SequencedAEAD& aead, std::string_view data) {
  if (data.empty()) return Fail(ErrBadEnvelope);
  std::string plain;
  plain.reserve(std::min(data.size(), kMaxPlaintext));
  size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 4) return Fail(ErrBadEnvelope);
    const uint32_t len = GetU32(data, pos);
    const size_t after = data.size() - pos - 4;
    // A length of exactly kRecordTag is an empty record and passes here. `after` cannot wrap, as
    // at least 4 bytes were left, and comparing len with it keeps the substr below within the
    // data.
    if (len < kRecordTag || len > kRecordPlaintext + kRecordTag || len > after) return Fail(ErrBadEnvelope);
    const bool last = pos + 4 + len == data.size();
    if (plain.size() + (len - kRecordTag) > kMaxPlaintext) return Fail(ErrMessageTooLarge);
    const char aad = last ? 0x01 : 0x00;
    const size_t before = plain.size();
    if (aead.OpenAppend(std::string_view(&aad, 1), data.substr(pos + 4, len), plain)) return Fail(ErrBadEnvelope);
    // All records but the last must be full, as SealRecords writes them, so a plaintext has just
    // one valid division into records.
    if (!last && plain.size() - before != kRecordPlaintext) return Fail(ErrBadEnvelope);
    pos += 4 + len;
  }
  return plain;
}

// Splits the plaintext in place: the head text comes back, the body stays
// in `plain`, so a 64 MiB body is never held twice.
Result<std::string> SplitPlaintext(std::string& plain) {
  if (plain.size() < 4) return Fail(ErrBadEnvelope);
  const uint32_t n = GetU32(plain, 0);
  // The size check above keeps the subtraction from wrapping. With n = 20 and 124 bytes of
  // plaintext, bytes 4 to 23 are the head, and erasing 24 bytes leaves a body of 100.
  if (n > kMaxHead || n > plain.size() - 4) return Fail(ErrBadEnvelope);
  std::string head = plain.substr(4, n);
  plain.erase(0, 4 + n);
  return head;
}

Result<keys::SequencedAEAD> ResponseAEAD(const Secret& secret, std::string_view enc, std::string_view nonce) {
  // A fresh nonce gives each response its own key and base nonce, so its records can be numbered
  // from the start without reusing a pair. Both ends must join enc and nonce in this order.
  std::string salt(enc);
  salt += nonce;
  Secret prk = keys::HKDFExtract(salt, secret);
  Secret key = keys::HKDFExpand(prk, "key", 32);
  Secret base_nonce = keys::HKDFExpand(prk, "nonce", 12);
  return keys::SequencedAEAD::New(key, base_nonce);
}

}  // namespace

std::string NewRID() { return keys::Base64URL(RandomBytes(16)); }

Head HeadFromRequest(const net::Request& req, TimePoint now) {
  Head h;
  h.M = req.method.empty() ? "GET" : req.method;
  std::string_view url = req.url;
  size_t start = 0;
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    start = url.find_first_of("/?#", scheme + 3);
    if (start == std::string_view::npos) start = url.size();
  }
  std::string_view rest = url.substr(start);
  // The fragment is cut off first, so a "?" inside it is not taken for a query: "/a#b?c" gives the
  // path "/a" and no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  h.P = path.empty() ? "/" : std::string(path);
  if (q != std::string_view::npos) h.Q = std::string(rest.substr(q + 1));
  for (const auto& [name, value] : req.headers.fields()) {
    bool dropped = false;
    for (std::string_view d : kDroppedHeaders) dropped |= EqualFoldASCII(name, d);
    if (!dropped) h.H[name].push_back(value);
  }
  // Milliseconds here, while the expiry times of keys and rotations are in seconds.
  h.TS = UnixMillis(now);
  h.RID = NewRID();
  return h;
}

namespace {

Result<keys::HPKESender> RequestSender(std::string_view hub_id, const Key& key) {
  if (key.Pub.size() != keys::kX25519KeySize) {
    return Fail(Wrap("e2e: epoch key", Errorf("X25519 public key must be 32 bytes, got %zu", key.Pub.size())));
  }
  if (hub_id.size() > 0xFFFF) return Fail(Error::New("e2e: hub id too long"));
  return keys::SetupBaseS(kSuiteAEAD, key.Pub, RequestInfo(hub_id, key.Kid));
}

Result<SealedRequest> SealWithSender(keys::HPKESender& sender, const Key& key, const Head& head, std::string_view body) {
  auto prefix = PlaintextPrefix(EncodeRequestHead(head), body.size());
  if (!prefix) return Fail(prefix.error());
  const size_t total = prefix->size() + body.size();
  SealedRequest out;
  // Each record adds 20 bytes, 4 for its length and 16 for the tag; reserving them keeps the
  // buffer from being reallocated as records are appended.
  out.envelope.reserve(kRequestHeader + total + 20 * RecordCount(total));
  out.envelope += kVersion;
  PutU32(out.envelope, key.Kid);
  out.envelope += sender.enc;
  if (Error err = SealRecords(sender.ctx.aead(), *prefix, body, out.envelope)) return Fail(err);
  out.ctx = ClientContext(sender.enc, sender.ctx.Export(kResponseExport, 32));
  return out;
}

}  // namespace

// The body callback runs after the HPKE setup because it receives enc, so the body can hold
// something tied to this envelope, such as a signature over enc. An empty callback means an empty
// body, and an error from it ends the call before anything is sealed.
Result<SealedRequest> SealRequestFunc(std::string_view hub_id, const Key& key, const Head& head,
                                      const std::function<Result<std::string>(std::string_view enc)>& body) {
  auto sender = RequestSender(hub_id, key);
  if (!sender) return Fail(sender.error());
  std::string body_bytes;
  if (body) {
    auto b = body(sender->enc);
    if (!b) return Fail(b.error());
    body_bytes = std::move(*b);
  }
  return SealWithSender(*sender, key, head, body_bytes);
}

Result<SealedRequest> SealRequestBody(std::string_view hub_id, const Key& key, const Head& head, std::string_view body) {
  auto sender = RequestSender(hub_id, key);
  if (!sender) return Fail(sender.error());
  return SealWithSender(*sender, key, head, body);
}

Result<SealedRequest> SealRequest(std::string_view hub_id, const Key& key, const Head& head, std::string body) {
  return SealRequestBody(hub_id, key, head, body);
}

Result<OpenedRequest> OpenRequest(std::string_view sealed, std::string_view hub_id, const Ring& ring) {
  if (sealed.size() < kRequestHeader || sealed[0] != kVersion) return Fail(ErrBadEnvelope);
  // The key id comes from the clear header, before anything is authenticated. It also enters
  // RequestInfo, so a changed id that still finds a key makes decryption fail.
  const uint32_t kid = GetU32(sealed, 1);
  auto priv = ring.Lookup(kid);
  if (!priv) return Fail(ErrUnknownEpochKey);
  if (hub_id.size() > 0xFFFF) return Fail(ErrBadEnvelope);
  const std::string_view enc = sealed.substr(5, 32);
  auto recipient = keys::SetupBaseR(kSuiteAEAD, enc, *priv, RequestInfo(hub_id, kid));
  if (!recipient) return Fail(ErrBadEnvelope);
  auto plain = OpenRecords(recipient->aead(), sealed.substr(kRequestHeader));
  if (!plain) return Fail(plain.error());
  auto head_text = SplitPlaintext(*plain);
  if (!head_text) return Fail(head_text.error());
  auto head = DecodeRequestHead(*head_text);
  if (!head) return Fail(head.error());
  // The decoder checks types and lets members be missing, so a request without a method or a path
  // that starts with "/" is stopped here. TS and RID are handed on as they came.
  if (head->M.empty() || head->P.empty() || head->P[0] != '/') return Fail(ErrBadEnvelope);
  OpenedRequest out;
  out.Kid = kid;
  out.Enc = std::string(enc);
  out.head = std::move(*head);
  out.Body = std::move(*plain);
  out.secret = recipient->Export(kResponseExport, 32);
  return out;
}

Result<std::string> SealResponseWith(const Secret& secret, std::string_view enc, const RespHead& head,
                                     const RandomSource& random, std::string_view body) {
  std::string nonce;
  // An empty `random` means the system's source. A source given here must not repeat its 32 bytes
  // for one request, or two responses would be sealed with the same key and nonces.
  if (random) {
    auto r = random(32);
    if (!r) return Fail(r.error());
    nonce = std::move(*r);
  } else {
    auto r = TryRandomBytes(32);
    if (!r) return Fail(r.error());
    nonce = std::move(*r);
  }
  if (nonce.size() != 32) return Fail(Error::New("e2e: short read from the random source"));
  auto aead = ResponseAEAD(secret, enc, nonce);
  if (!aead) return Fail(aead.error());
  auto prefix = PlaintextPrefix(EncodeResponseHead(head), body.size());
  if (!prefix) return Fail(prefix.error());
  const size_t total = prefix->size() + body.size();
  std::string out;
  out.reserve(kResponseHeader + total + 20 * RecordCount(total));
  out += kVersion;
  out += nonce;
  if (Error err = SealRecords(*aead, *prefix, body, out)) return Fail(err);
  return out;
}

Result<std::string> SealResponse(const OpenedRequest& req, const RespHead& head, std::string_view body,
                                 const RandomSource& random) {
  return SealResponseWith(req.secret, req.Enc, head, random, body);
}

Result<ClientContext::Opened> ClientContext::OpenResponse(std::string_view sealed) const {
  if (sealed.size() < kResponseHeader || sealed[0] != kVersion) return Fail(ErrBadEnvelope);
  // The AEAD is derived anew from the nonce in each message, so this method keeps no state between
  // calls and one context can open several responses.
  auto aead = ResponseAEAD(secret_, enc_, sealed.substr(1, 32));
  if (!aead) return Fail(aead.error());
  auto plain = OpenRecords(*aead, sealed.substr(kResponseHeader));
  if (!plain) return Fail(plain.error());
  auto head_text = SplitPlaintext(*plain);
  if (!head_text) return Fail(head_text.error());
  auto head = DecodeResponseHead(*head_text);
  if (!head) return Fail(head.error());
  return Opened{std::move(*head), std::move(*plain)};
}

}  // namespace kestiva::e2e
