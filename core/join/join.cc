/*
 * Derives the codes, proofs and tags of a join request from its keys and nonce, checks and
 * normalises the request's fields, and turns messages into JSON and back. On the way out,
 * BlindForward puts a tag in place of the address and a sealed box in place of the device name,
 * and ForwardJSON writes the result. On the way in, ParseForwardJSON checks only JSON types;
 * ParseForward then checks the values, and OpenDeviceName can open the box once a matching address
 * is known. The keyed hashes each begin with a label of their own, so one nonce can key several of
 * them without their results being interchangeable. No state is kept between calls.
 */
#include "core/join/join.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/encryption/gcm.h"
#include "core/keys/bytes.h"

namespace kestiva::join {

// The extern declarations in join.h give these constants external linkage; a namespace-scope const
// would otherwise be private to its source file.
const Error ErrBadRequest = Error::New("join: bad request");
const Error ErrBusy = Error::New("join: a request to join with this address is already waiting");
const Error ErrNewerRequest = Error::New("join: a newer request for this address replaced this one");
const Error ErrRelayUnreachable = Error::New("join: the relay is unreachable");
const Error ErrRelayAnswered = Error::New("join: the relay answered with an error");
const Error ErrNoCancelSecret = Error::New("join: this request has no cancel secret");
const Error ErrNotNotice = Error::New("join: not a notice email");
const Error ErrNoticeMismatch = Error::New("join: notice does not match this device");
const Error ErrNoticeUnsupported = Error::New("join notice: this provider cannot write into the Sent folder");
const Error ErrAnswerDoesNotOpen = Error::New("join: answer does not open");
const Error ErrTwoHubs =
    Error::New("join: two different servers answered for this account, so this device stopped the request");
const Error ErrNoVerifiedNotice = Error::New("join: no verified notice from a sync server in the Sent folder");
const Error ErrRefusedNoNotice =
    Error::New("join: refused: no verified notice from this sync server in the Sent folder of the account");
const Error ErrTypeSixDigits = Error::New("join: type the 6 digits of the code");
const Error ErrWrongCode = Error::New("join: the code is not right");
const Error ErrTooManyCodes = Error::New("join: too many wrong codes");
const Error ErrCodeMismatch = Error::New("join: the code did not match");
const Error ErrRequestEnded = Error::New("join: the request has ended on the sync server");
const Error ErrHubUnreachable = Error::New("join: the sync server could not be reached");
const Error ErrWrongHub =
    Error::New("join: the sync server that checked the code is not the one that wrote into the Sent folder");
const Error ErrSearchStopped = Error::New("join: the search for this account was stopped");

namespace {

// Upper case is refused, so a value has just one accepted spelling and can be compared as plain
// text.
bool LowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

constexpr std::chrono::seconds kMaxBusyWait{600};

}  // namespace

std::string KeyText(std::string_view bytes) { return keys::Base64URL(bytes); }

Result<std::string> DecodeKey(std::string_view text, size_t n) {
  // White space goes first, since a trailing newline would otherwise hide the "=" padding from the
  // loop below. For 32 bytes that leaves 43 characters.
  text = TrimUnicodeSpace(text);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto b = keys::DecodeBase64URL(text);
  if (!b || b->size() != n) return Fail(Errorf("join: want %zu base64url bytes", n));
  return *b;
}

std::string RandomBytes(size_t n) {
  auto r = TryRandomBytes(n);
  if (!r) {
    Logf("join: crypto/rand failed: %s", r.error().Message().c_str());
    std::abort();
  }
  return std::move(*r);
}

bool ValidRequestID(std::string_view id) { return LowerHex(id, 32); }

std::string CancelHash(std::string_view secret) { return keys::Hex(keys::SHA256({secret})); }

// No separator stands between the parts, so the result is unambiguous only because the keys and
// the nonce have fixed lengths. The lengths are not checked here; callers pass decoded bytes, not
// key text.
std::string SAS(std::string_view hub_key, std::string_view device_pub, std::string_view nonce) {
  const std::string d = keys::SHA256({"ks-join-1 sas", hub_key, device_pub, nonce});
  uint64_t v = 0;
  // Reads the first eight digest bytes as a big-endian number. Without the cast, a byte of 0x80 or
  // more would be sign-extended where char is signed and would overwrite the higher bits.
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(d[i]);
  char buf[8];
  // Leading zeros are part of the code: a remainder of 4217 gives "004217". Six digits and the
  // terminator fit in the buffer.
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(v % 1000000));
  return buf;
}

std::string Proof(std::string_view nonce, std::string_view request_id, std::string_view device_pub,
                  std::string_view hub_key) {
  // The separator is passed as a view of explicit length 1, because a "\0" literal would convert
  // to an empty view and drop out of the hash.
  const char zero = 0;
  return keys::Hex(
             keys::HMACSHA256(nonce, {"ks-join-1 proof", request_id, std::string_view(&zero, 1), device_pub, hub_key}))
      .substr(0, 32);
}

std::string BindTag(std::string_view key, std::string_view device_pub) {
  const char zero = 0;
  return keys::Hex(keys::HMACSHA256(key, {"ks-join-1 bind", std::string_view(&zero, 1), device_pub}));
}

std::string EmailTag(std::string_view nonce, std::string_view address) {
  const char zero = 0;
  const std::string lower = ToLowerASCII(TrimUnicodeSpace(address));
  return keys::Hex(keys::HMACSHA256(nonce, {"ks-join-1 email", std::string_view(&zero, 1), lower})).substr(0, 32);
}

// Counts characters, not bytes, and holds back white space until another kept character follows,
// so no space is written at either end and runs collapse. For example, " Ann’s \t Phone! " becomes
// "Ann's Phone".
std::string CleanDeviceName(std::string_view name) {
  std::string out;
  int written = 0;
  bool pending = false;
  for (size_t i = 0; i < name.size();) {
    if (written >= 40) break;
    size_t len = 1;
    char32_t r = DecodeRune(name, i, &len);
    i += len;
    if (IsUnicodeSpace(r)) {
      if (written > 0) pending = true;
      continue;
    }
    // A replacement character one byte long marks a byte that did not decode; a real U+FFFD takes
    // three bytes in UTF-8.
    const bool invalid = r == 0xFFFD && len == 1;
    // Letters and digits of any script pass, but combining marks are not letters: an "e" followed
    // by U+0301 comes out as a plain "e".
    bool keep = !invalid && (u_isalpha(static_cast<UChar32>(r)) || u_isdigit(static_cast<UChar32>(r)) ||
                             r == '\'' || r == '(' || r == ')' || r == '-' || r == '.' || r == '_' || r == 0x2019);
    // A dropped character leaves the pending space alone, so "A & B" becomes "A B" while "A&B"
    // becomes "AB".
    if (!keep) continue;
    if (r == 0x2019) r = '\'';
    if (pending) {
      out += ' ';
      ++written;
      pending = false;
    }
    AppendRune(out, r);
    ++written;
  }
  std::string trimmed(TrimUnicodeSpace(out));
  return trimmed.empty() ? "New device" : trimmed;
}

Result<ParsedRequest> ParseRequestFields(std::string_view email, std::string_view device_pub,
                                         std::string_view nonce, std::string_view device_name) {
  std::string_view addr = TrimUnicodeSpace(email);
  // Checks the shape only: "a@b" is the shortest length allowed, and "@@@" passes too, so later
  // code cannot assume a well-formed address.
  if (addr.size() < 3 || addr.size() > 320 || addr.find('@') == std::string_view::npos ||
      addr.find_first_of(" \r\n\t<>") != std::string_view::npos) {
    return Fail(ErrBadRequest);
  }
  auto pub = DecodeKey(device_pub, 32);
  auto n = DecodeKey(nonce, 16);
  if (!pub || !n) return Fail(ErrBadRequest);
  ParsedRequest p;
  p.Email = std::string(addr);
  p.DevicePub = std::move(*pub);
  p.Nonce = std::move(*n);
  p.DeviceName = CleanDeviceName(device_name);
  return p;
}

Result<ParsedRequest> ParseForward(std::string_view request_id, std::string_view email, std::string_view device_pub,
                                   std::string_view device_name, std::string_view nonce, std::string_view,
                                   std::string_view email_tag, int64_t queued_at_ms, std::string_view supersedes) {
  std::string sup(TrimUnicodeSpace(supersedes));
  // A malformed reference, or one to the request itself, is dropped without failing the request.
  // The request id is used for this comparison alone and is not validated here.
  if (!ValidRequestID(sup) || sup == request_id) sup.clear();
  ParsedRequest p;
  // A plain address takes precedence: the email tag is then ignored and left empty in the result.
  // An address of white space alone counts as absent.
  if (!TrimUnicodeSpace(email).empty()) {
    auto r = ParseRequestFields(email, device_pub, nonce, device_name);
    if (!r) return r;
    p = std::move(*r);
    // Zero or a negative time leaves QueuedAt unset.
    if (queued_at_ms > 0) p.QueuedAt = FromUnixMillis(queued_at_ms);
  } else {
    std::string_view tag = TrimUnicodeSpace(email_tag);
    // Without a queue time it is a live request that names its address
    // only by the tag.
    if (!LowerHex(tag, 32)) return Fail(ErrBadRequest);
    auto pub = DecodeKey(device_pub, 32);
    auto n = DecodeKey(nonce, 16);
    if (!pub || !n) return Fail(ErrBadRequest);
    p.DevicePub = std::move(*pub);
    p.Nonce = std::move(*n);
    // A blind forward carries no plain name, so this yields "New device" until the caller opens
    // the name box.
    p.DeviceName = CleanDeviceName(device_name);
    p.EmailTag = std::string(tag);
    if (queued_at_ms > 0) p.QueuedAt = FromUnixMillis(queued_at_ms);
  }
  p.Supersedes = std::move(sup);
  return p;
}

Error MakeBusyError(std::chrono::seconds retry_after) {
  return Error::WithPayload(ErrBusy.Message(), BusyError{retry_after}, ErrBusy);
}

const BusyError* FindBusyError(const Error& err) { return FindPayload<BusyError>(err); }

BusyError ParseBusy(const net::Response& resp) {
  int64_t seconds = 0;
  // A larger body is not parsed, but the header below is still consulted.
  if (resp.body.size() <= 4096) {
    auto j = ParseJSON(resp.body);
    if (j && j->is_object() && j->contains("retryAfter") && j->at("retryAfter").is_number_integer()) {
      seconds = j->at("retryAfter").get<int64_t>();
    }
  }
  if (seconds <= 0) {
    const std::string header = resp.headers.Get("Retry-After");
    std::string_view h = TrimSpace(header);
    int64_t v = 0;
    // At most 18 digits are accepted, so the sum below stays under 10^18 and cannot overflow
    // int64_t. The date form of Retry-After fails the digit test and counts as no wait named.
    bool ok = !h.empty() && h.size() < 19;
    for (char c : h) ok = ok && c >= '0' && c <= '9';
    if (ok) {
      for (char c : h) v = v * 10 + (c - '0');
      seconds = v;
    }
  }
  if (seconds <= 0) return BusyError{};
  // A relay asking for 3600 seconds is held to 600.
  return BusyError{std::min(std::chrono::seconds(seconds), kMaxBusyWait)};
}

std::string RequestJSON(const Request& r) {
  OrderedJson j;
  j["email"] = r.Email;
  j["devicePub"] = r.DevicePub;
  j["deviceName"] = r.DeviceName;
  j["nonce"] = r.Nonce;
  if (!r.ExcludeHubs.empty()) j["excludeHubs"] = r.ExcludeHubs;
  if (!r.CancelHash.empty()) j["cancelHash"] = r.CancelHash;
  return DumpJSON(j);
}

// Email and deviceName are written even when empty, as they are in a blind forward; ParseForward
// reads an empty email as absent. The optional keys are left out instead.
std::string ForwardJSON(const Forward& f) {
  OrderedJson j;
  j["requestId"] = f.RequestID;
  j["email"] = f.Email;
  j["devicePub"] = f.DevicePub;
  j["deviceName"] = f.DeviceName;
  j["nonce"] = f.Nonce;
  if (!f.IPTag.empty()) j["ipTag"] = f.IPTag;
  if (!f.EmailTag.empty()) j["emailTag"] = f.EmailTag;
  if (f.QueuedAt != 0) j["queuedAt"] = f.QueuedAt;
  if (!f.Supersedes.empty()) j["supersedes"] = f.Supersedes;
  if (!f.NameBox.empty()) j["nameBox"] = f.NameBox;
  return DumpJSON(j);
}

namespace {

// Normalises the address just as EmailTag does, so whoever matched the tag derives the same key.
// The raw 32-byte HMAC serves directly as the AES-256 key.
std::string NameKey(std::string_view nonce, std::string_view address) {
  const char zero = 0;
  const std::string lower = ToLowerASCII(TrimUnicodeSpace(address));
  return keys::HMACSHA256(nonce, {"ks-join-1 name", std::string_view(&zero, 1), lower});
}

}  // namespace

// Forty characters of at most four bytes: every box is this long inside,
// so its size tells nothing of the name.
constexpr size_t kNameBoxText = 160;

std::string SealDeviceName(std::string_view nonce, std::string_view address, std::string_view device_pub,
                           std::string_view name) {
  std::string text = CleanDeviceName(name);
  // Pads with zero bytes, which a cleaned name cannot contain, so OpenDeviceName can find its end.
  // With a 12-byte nonce and a 16-byte tag, 160 bytes become 188, or 251 characters of key text.
  text.resize(std::max(text.size(), kNameBoxText), '\0');
  auto sealed = encryption::SealWithRandomNonce(NameKey(nonce, address), text, device_pub);
  // A failed sealing gives an empty box, which ForwardJSON leaves out.
  return sealed ? KeyText(*sealed) : "";
}

std::optional<std::string> OpenDeviceName(std::string_view nonce, std::string_view address,
                                          std::string_view device_pub, std::string_view box) {
  // A name is at most 40 characters: a box far larger is no name's.
  if (box.size() > 1024) return std::nullopt;
  std::string_view text = TrimSpace(box);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto raw = keys::DecodeBase64URL(text);
  if (!raw) return std::nullopt;
  // Nonce, address and raw device key all have to match those used for sealing; a difference in
  // one is enough for nullopt.
  auto opened = encryption::OpenWithNonce(NameKey(nonce, address), *raw, device_pub);
  if (!opened) return std::nullopt;
  // Cuts at the first padding byte, or keeps the whole text if there is none. The name is cleaned
  // again because the sealing side chose its content.
  return CleanDeviceName(std::string_view(*opened).substr(0, opened->find('\0')));
}

Forward BlindForward(std::string_view request_id, std::string_view email, std::string_view device_pub,
                     std::string_view nonce, std::string_view name) {
  Forward f;
  f.RequestID = std::string(request_id);
  f.DevicePub = std::string(device_pub);
  f.Nonce = std::string(nonce);
  auto pub = DecodeKey(device_pub, 32);
  auto n = DecodeKey(nonce, 16);
  // The forward returned here has neither address nor tag, so ParseForward refuses it with
  // ErrBadRequest.
  if (!pub || !n) return f;
  // Uses the decoded nonce, as the receiver does; hashing its key text would give a tag that never
  // matches.
  f.EmailTag = EmailTag(*n, email);
  f.NameBox = SealDeviceName(*n, email, *pub, name);
  return f;
}

Result<Forward> ParseForwardJSON(std::string_view body) {
  auto j = ParseJSON(body);
  if (!j || !j->is_object()) return Fail(ErrBadRequest);
  Forward f;
  // An absent or null key succeeds and leaves the field empty; only a value of another type fails.
  // Unknown keys are ignored.
  auto text = [&](const char* key, std::string& out) {
    if (!j->contains(key) || j->at(key).is_null()) return true;
    if (!j->at(key).is_string()) return false;
    out = j->at(key).get<std::string>();
    return true;
  };
  bool ok = text("requestId", f.RequestID) && text("email", f.Email) && text("devicePub", f.DevicePub) &&
            text("deviceName", f.DeviceName) && text("nonce", f.Nonce) && text("ipTag", f.IPTag) &&
            text("emailTag", f.EmailTag) && text("supersedes", f.Supersedes) && text("nameBox", f.NameBox);
  if (ok && j->contains("queuedAt") && !j->at("queuedAt").is_null()) {
    // A fraction such as 1.5 or a quoted number is refused, not converted.
    ok = j->at("queuedAt").is_number_integer();
    if (ok) f.QueuedAt = j->at("queuedAt").get<int64_t>();
  }
  if (!ok) return Fail(ErrBadRequest);
  return f;
}

std::string RedactEmail(std::string_view address) {
  address = TrimSpace(address);
  if (address.empty()) return "";
  size_t at = address.rfind('@');
  // The whole first character, not its first byte.
  size_t first = 1;
  while (first < address.size() && (static_cast<unsigned char>(address[first]) & 0xC0) == 0x80) first++;
  if (at == std::string_view::npos || at < first) return "***";
  return std::string(address.substr(0, first)) + "***" + std::string(address.substr(at));
}

// Letter case is folded for ASCII only, so the text's byte length never
// changes and every occurrence is replaced byte for byte.
std::string RedactIn(std::string_view text, std::string_view address) {
  address = TrimSpace(address);
  // An empty needle would match at every position without moving pos forward, and the loop below
  // would not end.
  if (address.empty() || address.find('@') == std::string_view::npos) return std::string(text);
  const std::string needle = ToLowerASCII(address), hay = ToLowerASCII(text), masked = RedactEmail(address);
  std::string out;
  size_t pos = 0;
  // The search runs over the lowered copy while the output is cut from the original text at the
  // same offsets, so the surrounding text keeps its letter case.
  for (size_t hit; (hit = hay.find(needle, pos)) != std::string::npos; pos = hit + needle.size()) {
    out.append(text.substr(pos, hit - pos));
    out += masked;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace kestiva::join
