/*
 * Builds the join notice on the hub's side and checks a found copy on the device's side.
 * BuildNotice and VerifyCandidate have to agree on the marker fields, the spaced code and the
 * Message-ID, so both go through the same constants and helpers. Verification first matches the
 * request id, then the folder, then the proof, and looks at the envelope last, because the
 * expected subject needs a code derived from the proven hub key. The recognisers read raw mail
 * without any request at hand. The only state the functions share is the Gmail host setting and
 * the pattern compiled from it, both under one mutex.
 */
#include "core/join/notice.h"

#include <re2/re2.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "core/base/text.h"
#include "core/join/internal.h"
#include "core/join/join.h"
#include "core/keys/bytes.h"
#include "core/mailheader/address.h"
#include "core/mailheader/decode.h"

namespace kestiva::join {
namespace {

std::mutex ingest_mu;
std::string ingest_host = "gmailapi.google.com";  // guarded by ingest_mu
std::shared_ptr<RE2> ingest_re;                    // guarded by ingest_mu

// Compiles the pattern on first use after start or after a change of host. Callers get their own
// shared_ptr, so a pattern in use outlives a reset by SetGmailIngestHost.
std::shared_ptr<RE2> IngestPattern() {
  std::lock_guard lock(ingest_mu);
  if (!ingest_re) {
    // QuoteMeta makes the dots of the host literal. The "named" part and everything from ";" on
    // are optional, and (?is) ignores case and lets "." cross line breaks.
    ingest_re = std::make_shared<RE2>("(?is)^from\\s+\\S+(?:\\s+named\\s+\\S+)?\\s+by\\s+" + RE2::QuoteMeta(ingest_host) +
                                      "\\s+with\\s+HTTPREST\\s*(?:;.*)?$");
  }
  return ingest_re;
}

// Gathers values from every key that matches without regard to case, so a field repeated under
// another spelling still shows up in the count that CheckEnvelope tests.
std::vector<std::string> FieldValues(const HeaderMap& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, values] : h) {
    if (EqualFoldASCII(k, name)) out.insert(out.end(), values.begin(), values.end());
  }
  return out;
}

// Gives "" for a value that does not parse as one mailbox. That can't equal the account, which
// VerifyCandidate has already required to hold an "@".
std::string SingleAddress(std::string_view value) {
  auto m = mailheader::ParseMailbox(TrimSpace(value));
  return m ? m->address : "";
}

// Ends each line with CR LF, which QuotedPrintable needs to keep it a line of its own. The device
// name is the requester's own text, so it goes through CleanDeviceName and is labelled as
// unchecked.
std::string NoticeBody(const Notice& n, TimePoint when) {
  std::string b;
  auto line = [&](std::string_view s) {
    b += s;
    b += "\r\n";
  };
  line("A new device asks to join your Kestiva sync server.");
  line("");
  line("  Device: a device that calls itself \"" + CleanDeviceName(n.DeviceName) + "\"");
  line("          (the new device sent this name. Kestiva did not check it.)");
  line("  Time:   " + FormatInZone(when, n.Location, "%a, %d %b %Y %H:%M %Z"));
  line("  Code:   " + SpacedSAS(n.SAS));
  line("");
  line("To let it in, open Kestiva on your computer or in Kestiva Lumbet and approve the request.");
  line("Approve only if you started this and the new device shows the same code.");
  line("");
  line("If this was not you, deny the request. Nothing joins without your approval.");
  line("Kestiva put this note in your Sent folder. Nobody received it.");
  line("");
  line("Reference: ksj" + n.RequestID);
  return b;
}

// "%w: <why>", still recognisable as ErrNoticeMismatch.
Error MismatchBecause(const std::string& why) {
  return Error::WithCause(ErrNoticeMismatch.Message() + ": " + why, ErrNoticeMismatch);
}

// Looks for signs that the message was delivered, replied to or altered instead of written into
// Sent by the hub. The caller must have made sure that c.Header is set. An empty Error means that
// all checks passed.
Error CheckEnvelope(const Candidate& c, std::string_view address, std::string_view request_id, std::string_view sas) {
  const HeaderMap& h = *c.Header;
  const std::string domain = DomainOf(address);
  for (const char* field : {"Received", "Authentication-Results", "Delivered-To", "In-Reply-To", "References", "Cc",
                            "Bcc", "Resent-From", "Resent-To", "Resent-Date"}) {
    auto values = FieldValues(h, field);
    if (values.empty()) continue;
    // A message inserted through the Gmail API carries one Received line of its own. Exactly one
    // such line is let through, and only for "gmail"; a second one means a mail server handled the
    // message.
    if (std::string_view(field) == "Received" && c.Provider == "gmail" && values.size() == 1 &&
        IsGmailAPIIngestReceived(values[0])) {
      continue;
    }
    return MismatchBecause(std::string("has ") + field);
  }
  for (const auto& [k, values] : h) {
    // A prefix test covers the whole ARC family, for example Arc-Seal.
    if (ToLowerASCII(k).rfind("arc-", 0) == 0) return MismatchBecause("has " + k);
  }
  auto return_path = FieldValues(h, "Return-Path");
  // An absent or blank Return-Path passes. Otherwise it must parse and share the account's domain,
  // whatever the case of its letters.
  if (!return_path.empty() && !TrimSpace(return_path[0]).empty()) {
    std::string rp = SingleAddress(return_path[0]);
    if (rp.empty() || DomainOf(rp) != domain) return MismatchBecause("Return-Path from another domain");
  }
  const std::string account(TrimSpace(address));
  auto from = FieldValues(h, "From");
  // Exactly one field is required, so a second From fails even if it repeats the account. A
  // display name is fine, as only the address is compared.
  if (from.size() != 1 || !EqualFoldASCII(SingleAddress(from[0]), account)) {
    return MismatchBecause("From is not the account");
  }
  auto to = FieldValues(h, "To");
  if (to.size() != 1 || !EqualFoldASCII(SingleAddress(to[0]), account)) {
    return MismatchBecause("To is not exactly the account");
  }
  auto subject = FieldValues(h, "Subject");
  // The subject is decoded first, as it was sent as an encoded word. The code in it must be the
  // one the device worked out itself.
  if (subject.size() != 1 ||
      std::string(TrimSpace(mailheader::DecodeHeader(subject[0]))) != std::string(kNoticeSubjectPrefix) + SpacedSAS(sas)) {
    return MismatchBecause("Subject is not the notice subject");
  }
  const std::string expected = "<" + NoticeMessageID(address, request_id) + ">";
  auto ids = FieldValues(h, "Message-Id");
  const std::string actual(TrimSpace(ids.empty() ? std::string() : ids[0]));
  // A provider that keeps the id must show exactly ours, so a missing one fails. One that assigns
  // its own ids may show anything except a notice id of another request or domain.
  if (c.KeepsMessageID) {
    if (!EqualFoldASCII(actual, expected)) return MismatchBecause("Message-ID is not the notice id");
  } else if (IsNoticeMessageID(actual) && !EqualFoldASCII(actual, expected)) {
    return MismatchBecause("Message-ID is not the notice id");
  }
  return {};
}

}  // namespace

// Both the subject writer and the subject check use this, so a change here changes both: "123456"
// gives "123 456".
std::string SpacedSAS(std::string_view sas) {
  if (sas.size() != 6) return std::string(sas);
  return std::string(sas.substr(0, 3)) + " " + std::string(sas.substr(3));
}

// Lower-casing the domain lets hub and device reach the same id when they spell the account
// differently. Angle brackets are left to the caller.
std::string NoticeMessageID(std::string_view address, std::string_view request_id) {
  return "ksj." + std::string(request_id) + "@" + DomainOf(address);
}

Result<BuiltMail> BuildNotice(const Notice& n) {
  // A blank hub id is refused here because VerifyCandidate trims it and would call the notice
  // incomplete.
  if (!ValidRequestID(n.RequestID) || n.HubPK.size() != 32 || n.Key.size() != 32 || TrimSpace(n.HubID).empty() ||
      !ValidMailAddress(n.Email)) {
    return Fail(Error::New("join: build notice: bad input"));
  }
  // Marker values become header lines: they must not carry line breaks.
  for (std::string_view v : {std::string_view(n.HubID), std::string_view(n.Proof)}) {
    if (v.find_first_of("\r\n") != std::string_view::npos) return Fail(Error::New("join: build notice: bad input"));
  }
  // One instant serves both the Date field and the time in the body, so the two can't disagree.
  const TimePoint when = n.Time == TimePoint{} ? std::chrono::system_clock::now() : n.Time;
  BuiltMail m;
  m.message_id = NoticeMessageID(n.Email, n.RequestID);
  std::string& r = m.raw;
  auto field = [&](std::string_view name, std::string_view value) {
    r += name;
    r += ": ";
    r += value;
    r += "\r\n";
  };
  field("From", n.Email);
  field("To", n.Email);
  field("Subject", QEncodeWords(std::string(kNoticeSubjectPrefix) + SpacedSAS(n.SAS)));
  field("Date", RFC5322DateUTC(when));
  field("Message-ID", "<" + m.message_id + ">");
  field("MIME-Version", "1.0");
  field("Content-Type", "text/plain; charset=utf-8");
  field("Content-Transfer-Encoding", "quoted-printable");
  field("Auto-Submitted", "auto-generated");
  field(kHeaderJoin, n.RequestID);
  field(kHeaderProof, n.Proof);
  field(kHeaderHub, n.HubID);
  // The keys are raw bytes and need a text form to fit a header line; DecodeKey turns them back on
  // the device.
  field(kHeaderHubKey, keys::Base64URL(n.HubPK));
  field(kHeaderKey, keys::Base64URL(n.Key));
  // This empty line ends the header block; all fields must be written before it.
  r += "\r\n";
  r += QuotedPrintable(NoticeBody(n, when));
  return m;
}

// Must hold the same names and values as the marker fields in BuildNotice, since VerifyCandidate
// reads these instead for "graph". Nothing is validated here.
std::map<std::string, std::string> NoticeProps(const Notice& n) {
  return {{std::string(kHeaderJoin), n.RequestID},
          {std::string(kHeaderProof), n.Proof},
          {std::string(kHeaderHub), n.HubID},
          {std::string(kHeaderHubKey), keys::Base64URL(n.HubPK)},
          {std::string(kHeaderKey), keys::Base64URL(n.Key)}};
}

bool IsNoticeMessageID(std::string_view id) {
  std::string_view t = TrimSpace(id);
  if (!t.empty() && t.front() == '<') t.remove_prefix(1);
  if (!t.empty() && t.back() == '>') t.remove_suffix(1);
  const std::string s = ToLowerASCII(t);
  if (s.rfind("ksj.", 0) != 0) return false;
  std::string_view rest = std::string_view(s).substr(4);
  // 32 hex digits, the "@" at index 32 and at least one domain character make 34. An id that ends
  // at the "@" has 33 and fails.
  if (rest.size() < 34 || rest[32] != '@') return false;
  for (size_t i = 0; i < 32; ++i) {
    if (HexDigitValue(rest[i]) < 0) return false;
  }
  return true;
}

// Each letter after a hyphen is raised and the rest lowered, so "Message-ID" becomes "Message-Id".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' || c >= 0x80) return std::string(name);  // not a token: leave it as it came
    ch = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
    upper = ch == '-';
  }
  return out;
}

Result<HeaderMap> TopLevelHeader(std::string_view bytes) {
  HeaderMap out;
  bool any = false;
  std::string key, value;
  // Stores the pending field. It has to wait until the next field or the end of the block, because
  // folded lines may still add to the value.
  auto flush = [&] {
    if (!key.empty()) {
      out[key].push_back(std::string(TrimSpace(value)));
      any = true;
    }
    key.clear();
    value.clear();
  };
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // end of the header block
    if (line.front() == ' ' || line.front() == '\t') {
      if (key.empty()) break;  // a continuation of nothing: unreadable
      value += " ";
      value += TrimSpace(line);
      continue;
    }
    size_t colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    bool bad = name.empty();
    for (char c : name) bad |= c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x21;
    // The field before a bad line is stored first, so it survives the break. The key is then empty
    // and the flush after the loop adds nothing.
    flush();
    if (bad) break;
    key = CanonicalHeaderKey(name);
    value = std::string(line.substr(colon + 1));
  }
  flush();
  if (!any) return Fail(ErrNotNotice);
  return out;
}

// Tries the parsed header first, then scans the raw lines, because TopLevelHeader stops at the
// first unreadable line and a marker may stand below it.
bool CarriesNoticeMarkers(std::string_view raw) {
  if (auto h = TopLevelHeader(raw)) {
    for (const auto& [k, values] : *h) {
      if (ToLowerASCII(k).rfind("x-kestiva-join", 0) == 0) return true;
    }
    for (const auto& v : FieldValues(*h, "Message-Id")) {
      if (IsNoticeMessageID(v)) return true;
    }
  }
  size_t a = raw.find("\r\n\r\n"), b = raw.find("\n\n");
  // The earlier of the two blank-line forms ends the header. With neither present both are npos
  // and the whole input is scanned.
  size_t end = std::min(a, b);
  std::string_view head = raw.substr(0, end);
  while (!head.empty()) {
    size_t nl = head.find('\n');
    const std::string line = ToLowerASCII(TrimSpace(head.substr(0, nl)));
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (line.rfind("x-kestiva-join", 0) == 0) return true;
    if (line.rfind("message-id", 0) == 0) {
      size_t colon = line.find(':');
      if (colon != std::string::npos && IsNoticeMessageID(std::string_view(line).substr(colon + 1))) return true;
    }
  }
  return false;
}

void SetGmailIngestHost(std::string host) {
  std::lock_guard lock(ingest_mu);
  ingest_host = std::move(host);
  // Dropping the compiled pattern under the same lock makes the next check build one for the new
  // host.
  ingest_re.reset();
}

bool IsGmailAPIIngestReceived(std::string_view value) {
  auto re = IngestPattern();
  return RE2::FullMatch(TrimSpace(value), *re);
}

Result<VerifiedNotice> VerifyCandidate(const Candidate& c, std::string_view address, std::string_view request_id,
                                       std::string_view device_pub, std::string_view nonce) {
  std::string values[5];
  const std::string_view names[5] = {kHeaderJoin, kHeaderProof, kHeaderHub, kHeaderHubKey, kHeaderKey};
  for (int i = 0; i < 5; ++i) {
    // Graph markers come from the properties, looked up by exact name. For the others the first
    // header value counts, and without a header all five stay empty.
    if (c.Provider == "graph") {
      auto it = c.Props.find(std::string(names[i]));
      if (it != c.Props.end()) values[i] = std::string(TrimSpace(it->second));
    } else if (c.Header) {
      auto v = FieldValues(*c.Header, names[i]);
      if (!v.empty()) values[i] = std::string(TrimSpace(v[0]));
    }
  }
  const std::string& rid = values[0];
  const std::string& proof = values[1];
  const std::string& hub_id = values[2];
  // Up to here a message is merely someone else's. Once the request id matches, every failure is a
  // mismatch.
  if (rid != request_id || !ValidRequestID(request_id) || address.find('@') == std::string_view::npos) {
    return Fail(ErrNotNotice);
  }
  if (!c.InSent || c.InInbox) return Fail(MismatchBecause("not a Sent-only message"));
  // A Graph candidate can get this far without a header, which CheckEnvelope would dereference.
  if (!c.Header || proof.empty() || hub_id.empty()) return Fail(MismatchBecause("incomplete"));
  auto hub_key = DecodeKey(values[3], 32);
  auto key = DecodeKey(values[4], 32);
  if (!hub_key || !key) return Fail(ErrNoticeMismatch);
  // The device recomputes the proof from its own nonce and key plus the hub key in the message.
  // Lower-casing lets an upper-case copy match.
  if (!keys::ConstantTimeEqual(Proof(nonce, request_id, device_pub, *hub_key), ToLowerASCII(proof))) {
    return Fail(ErrNoticeMismatch);
  }
  const std::string sas = SAS(*hub_key, device_pub, nonce);
  if (Error err = CheckEnvelope(c, address, request_id, sas)) return Fail(err);
  return VerifiedNotice{hub_id, std::move(*hub_key), std::move(*key), sas};
}

}  // namespace kestiva::join
