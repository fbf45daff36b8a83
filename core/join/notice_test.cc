/*
 * Checks the notice from both ends: what BuildNotice writes, what VerifyCandidate accepts or
 * refuses, and what the recognisers make of odd ids and broken headers. Most tests start from one
 * valid notice and change a single thing, so a failure points at one rule. The hub's and the
 * device's side use the same constants, which is why the unedited notice verifies. Error texts are
 * compared in full, so rewording a reason in notice.cc means changing the tables here.
 */
#include "core/join/notice.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/join/join.h"
#include "core/keys/bytes.h"

namespace kestiva::join {
namespace {

// Lower-case hex, 32 digits, as ValidRequestID wants it. The keys and the nonce below each repeat
// a different byte, so swapping two of them changes the result.
const std::string kNoticeRID = "00112233445566778899aabbccddeeff";
const std::string kNoticeDev(32, '\x21');
const std::string kNoticeNonce(16, '\x22');
const std::string kNoticeHubPK(32, '\x23');
const std::string kNoticeKey(32, '\x24');

// A valid notice for the tests to edit. The mixed-case address makes them cover the case-blind
// comparison and the lower-casing of the domain.
Notice MakeNotice(std::string email = "Ann@Example.COM") {
  Notice n;
  n.Email = std::move(email);
  n.RequestID = kNoticeRID;
  n.DeviceName = "Ann's laptop";
  n.Time = FromUnixMillis(1700000000000);
  n.Location = "Europe/Berlin";
  n.HubID = "hub-a";
  n.HubPK = kNoticeHubPK;
  // Code and proof come from the same inputs that the tests hand to VerifyCandidate. An edit to
  // HubPK after this point would leave both of them stale.
  n.SAS = SAS(kNoticeHubPK, kNoticeDev, kNoticeNonce);
  n.Proof = Proof(kNoticeNonce, kNoticeRID, kNoticeDev, kNoticeHubPK);
  n.Key = kNoticeKey;
  return n;
}

// Plays the part of a mailbox that found the message in Sent only. The header is dereferenced
// unchecked, so raw needs at least one readable field.
Candidate FromRaw(const std::string& raw, std::string provider = "imap") {
  Candidate c;
  c.Provider = std::move(provider);
  c.Header = *TopLevelHeader(raw);
  c.InSent = true;
  // Selects the strict Message-ID rule; cases for providers that assign their own ids turn it off.
  c.KeepsMessageID = true;
  return c;
}

TEST(NoticeTest, ABuiltNoticeVerifiesOnTheDevice) {
  const Notice n = MakeNotice();
  auto m = BuildNotice(n);
  ASSERT_OK(m);
  // The id has the lower-cased domain, while From and To below keep the address as it was given.
  EXPECT_EQ(m->message_id, "ksj." + kNoticeRID + "@example.com");
  const std::string& raw = m->raw;
  // Position 0 pins the order of the first three fields, and the start of the encoded word shows
  // that the subject was Q-encoded.
  EXPECT_EQ(raw.rfind("From: Ann@Example.COM\r\nTo: Ann@Example.COM\r\nSubject: =?utf-8?q?", 0), 0u) << raw;
  EXPECT_NE(raw.find("Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"), std::string::npos);
  EXPECT_NE(raw.find("X-Kestiva-Join-Hub-Key: " + keys::Base64URL(kNoticeHubPK) + "\r\n"), std::string::npos);
  // The Date field says 22:13:20 in UTC, the body 23:13, because Berlin is one hour ahead in
  // winter.
  EXPECT_NE(raw.find("Time:   Tue, 14 Nov 2023 23:13 CET\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Code:   " + SpacedSAS(n.SAS) + "\r\n"), std::string::npos);
  EXPECT_NE(raw.find("Reference: ksj" + kNoticeRID + "\r\n"), std::string::npos);
  // The quoted-printable body keeps its lines to 76 characters.
  for (size_t start = raw.find("\r\n\r\n") + 4, end; (end = raw.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    // 75 characters plus the "=" of a soft break make 76. The body ends in CR LF, so the loop
    // reaches its last line as well.
    EXPECT_LE(end - start, 76u);
  }
  auto props = NoticeProps(n);
  EXPECT_EQ(props.at("X-Kestiva-Join-Key"), keys::Base64URL(kNoticeKey));

  // The device spells the account in lower case, unlike the notice, and must still accept it.
  auto v = VerifyCandidate(FromRaw(raw), "ann@example.com", kNoticeRID, kNoticeDev, kNoticeNonce);
  ASSERT_OK(v);
  EXPECT_EQ(v->HubID, "hub-a");
  EXPECT_EQ(v->HubPK, kNoticeHubPK);
  EXPECT_EQ(v->Key, kNoticeKey);
  EXPECT_EQ(v->SAS, n.SAS);

  // A Graph message carries the markers as properties instead.
  Candidate g = FromRaw(raw, "graph");
  // Only the markers go. The other fields have to stay, since CheckEnvelope reads them for Graph
  // as well. Using the iterator that erase returns keeps the loop valid.
  for (auto it = g.Header->begin(); it != g.Header->end();) {
    it = ToLowerASCII(it->first).rfind("x-kestiva-join", 0) == 0 ? g.Header->erase(it) : std::next(it);
  }
  // Without these the request id would be empty and the result ErrNotNotice.
  g.Props = props;
  ASSERT_OK(VerifyCandidate(g, "ann@example.com", kNoticeRID, kNoticeDev, kNoticeNonce));
}

// Each case edits one parsed copy of a good notice and names the exact message it should give.
// Edits use canonical names such as "Message-Id", because that is how TopLevelHeader stores them;
// another spelling would add a second field instead of replacing the first.
TEST(NoticeTest, EnvelopeTamperingTable) {
  const std::string raw = BuildNotice(MakeNotice())->raw;
  // Has the optional "named" part and a date after ";". The pattern takes any text there, so the
  // date need not agree with the notice.
  const std::string ingest = "from 123456 named unknown by gmailapi.google.com with HTTPREST; Tue, 14 Nov 2023 22:13:20 -0800";
  struct Case {
    const char* what;
    std::function<void(Candidate&)> edit;
    const char* want;  // nullptr: verifies
  } cases[] = {
      {"delivered: Received", [](Candidate& c) { (*c.Header)["Received"] = {"from mx.example by mail"}; },
       "join: notice does not match this device: has Received"},
      {"gmail API ingest line", [&](Candidate& c) { c.Provider = "gmail"; (*c.Header)["Received"] = {ingest}; }, nullptr},
      {"gmail with a second Received", [&](Candidate& c) {
         // The exception holds for a single Received value, so the good line does not excuse the
         // second one.
         c.Provider = "gmail";
         (*c.Header)["Received"] = {ingest, "from mx by mx"};
       }, "join: notice does not match this device: has Received"},
      {"imap with the ingest line", [&](Candidate& c) { (*c.Header)["Received"] = {ingest}; },
       "join: notice does not match this device: has Received"},
      {"Authentication-Results", [](Candidate& c) { (*c.Header)["Authentication-Results"] = {"mx; spf=pass"}; },
       "join: notice does not match this device: has Authentication-Results"},
      {"In-Reply-To", [](Candidate& c) { (*c.Header)["In-Reply-To"] = {"<x@y>"}; },
       "join: notice does not match this device: has In-Reply-To"},
      {"Bcc", [](Candidate& c) { (*c.Header)["Bcc"] = {"x@y"}; }, "join: notice does not match this device: has Bcc"},
      {"ARC-Seal", [](Candidate& c) { (*c.Header)["Arc-Seal"] = {"i=1"}; }, "join: notice does not match this device: has Arc-Seal"},
      {"Return-Path of the account's domain", [](Candidate& c) { (*c.Header)["Return-Path"] = {"<bounce@EXAMPLE.com>"}; }, nullptr},
      {"Return-Path elsewhere", [](Candidate& c) { (*c.Header)["Return-Path"] = {"<x@evil.example>"}; },
       "join: notice does not match this device: Return-Path from another domain"},
      {"From with a display name", [](Candidate& c) { (*c.Header)["From"] = {"Ann <ANN@example.com>"}; }, nullptr},
      {"From with two addresses", [](Candidate& c) { (*c.Header)["From"] = {"ann@example.com, x@y.z"}; },
       "join: notice does not match this device: From is not the account"},
      {"two From fields", [](Candidate& c) { (*c.Header)["From"].push_back("ann@example.com"); },
       "join: notice does not match this device: From is not the account"},
      {"To another", [](Candidate& c) { (*c.Header)["To"] = {"eve@example.com"}; },
       "join: notice does not match this device: To is not exactly the account"},
      {"Subject with another code", [](Candidate& c) { (*c.Header)["Subject"] = {"New device wants to join your Kestiva — code 000 000"}; },
       "join: notice does not match this device: Subject is not the notice subject"},
      {"another Message-ID", [](Candidate& c) { (*c.Header)["Message-Id"] = {"<x@example.com>"}; },
       "join: notice does not match this device: Message-ID is not the notice id"},
      {"made-up Message-ID where the provider makes them", [](Candidate& c) {
         // An id that isn't notice-shaped is accepted once the provider is known to replace ids.
         c.KeepsMessageID = false;
         (*c.Header)["Message-Id"] = {"<AM0PR01@outlook.example>"};
       }, nullptr},
      {"another request's notice id", [](Candidate& c) {
         // Even then an id shaped like a notice must be this request's own, so 32 times "f" is
         // refused.
         c.KeepsMessageID = false;
         (*c.Header)["Message-Id"] = {"<ksj.ffffffffffffffffffffffffffffffff@example.com>"};
       }, "join: notice does not match this device: Message-ID is not the notice id"},
      {"also in the inbox", [](Candidate& c) { c.InInbox = true; (*c.Header)["X-Kestiva-Join-Key"] = {"garbage"}; },
       "join: notice does not match this device: not a Sent-only message"},
      {"not in Sent", [](Candidate& c) { c.InSent = false; }, "join: notice does not match this device: not a Sent-only message"},
      {"no proof", [](Candidate& c) { c.Header->erase("X-Kestiva-Join-Proof"); },
       "join: notice does not match this device: incomplete"},
      {"no header at all", [](Candidate& c) { c.Header.reset(); }, "join: not a notice email"},
      {"bad hub key", [](Candidate& c) { (*c.Header)["X-Kestiva-Join-Hub-Key"] = {"short"}; }, "join: notice does not match this device"},
      {"proof for another hub key", [](Candidate& c) {
         (*c.Header)["X-Kestiva-Join-Hub-Key"] = {keys::Base64URL(std::string(32, '\x55'))};
       }, "join: notice does not match this device"},
      {"upper-case proof still matches", [](Candidate& c) {
         // toupper leaves digits alone and raises the hex letters, which VerifyCandidate lowers
         // again before it compares.
         auto& p = (*c.Header)["X-Kestiva-Join-Proof"][0];
         for (char& ch : p) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       }, nullptr},
      {"another request", [](Candidate& c) { (*c.Header)["X-Kestiva-Join"] = {"ffffffffffffffffffffffffffffffff"}; },
       "join: not a notice email"},
  };
  for (const auto& c : cases) {
    // Parsed afresh for each case, so one edit can't leak into the next.
    Candidate cand = FromRaw(raw);
    c.edit(cand);
    auto v = VerifyCandidate(cand, "ann@example.com", kNoticeRID, kNoticeDev, kNoticeNonce);
    if (c.want == nullptr) {
      EXPECT_TRUE(v) << c.what << ": " << (v ? "" : v.error().Message());
      continue;
    }
    // ASSERT, not EXPECT, because the next line calls error(), which needs a failed result.
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error().Message(), c.want) << c.what;
    const bool not_notice = std::string(c.want) == ErrNotNotice.Message();
    // Every refusal is one kind or the other: either ErrNotNotice, to be passed over, or something
    // that wraps ErrNoticeMismatch.
    EXPECT_EQ(Is(v.error(), ErrNoticeMismatch), !not_notice) << c.what;
  }
  // A nonce the device did not send: the proof fails.
  EXPECT_TRUE(Is(VerifyCandidate(FromRaw(raw), "ann@example.com", kNoticeRID, kNoticeDev, std::string(16, 'z')).error(),
                 ErrNoticeMismatch));
}

// Each edit breaks one input, and all must give the same message. The address cases cover text
// that would start a new header line or name a second recipient.
TEST(NoticeTest, BuildRefusesWhatWouldMakeABadHeader) {
  struct Case {
    const char* what;
    std::function<void(Notice&)> edit;
  } cases[] = {
      {"upper-case request id", [](Notice& n) { n.RequestID = "00112233445566778899AABBCCDDEEFF"; }},
      {"short hub key", [](Notice& n) { n.HubPK.pop_back(); }},
      {"short notice key", [](Notice& n) { n.Key.pop_back(); }},
      {"blank hub id", [](Notice& n) { n.HubID = "  "; }},
      {"no @", [](Notice& n) { n.Email = "ann.example.com"; }},
      {"line break", [](Notice& n) { n.Email = "ann@example.com\r\nBcc: eve@x"; }},
      {"display name", [](Notice& n) { n.Email = "Ann <ann@example.com>"; }},
      {"comma", [](Notice& n) { n.Email = "ann@example.com,eve@x"; }},
  };
  for (const auto& c : cases) {
    // A new valid notice each time, so the edit is the only possible cause of the refusal.
    Notice n = MakeNotice();
    c.edit(n);
    auto m = BuildNotice(n);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().Message(), "join: build notice: bad input");
  }
  // Upper-case ids are notice-shaped to the recognisers but never verify.
  EXPECT_TRUE(IsNoticeMessageID("ksj.00112233445566778899AABBCCDDEEFF@x"));
  // The notice itself is good; only the id asked for is in upper case. It differs from the marker
  // value, so the answer is ErrNotNotice and not a mismatch.
  Candidate c = FromRaw(BuildNotice(MakeNotice())->raw);
  EXPECT_TRUE(VerifyCandidate(c, "ann@example.com", "00112233445566778899AABBCCDDEEFF", kNoticeDev, kNoticeNonce)
                  .error()
                  .SameAs(ErrNotNotice));
  // Five characters are not a full code and come back without a blank.
  EXPECT_EQ(SpacedSAS("12345"), "12345");
}

TEST(NoticeTest, Recognisers) {
  // The false ids below each miss one rule: no domain after the "@", 31 digits, 33 digits, a "g"
  // among 32, and no "ksj." at the start.
  const std::string id = "ksj." + kNoticeRID + "@example.com";
  struct Case {
    std::string id;
    bool notice;
  } ids[] = {
      {id, true},
      {"<" + id + ">", true},
      {"  <" + id + ">  ", true},
      {"KSJ." + kNoticeRID + "@x", true},
      {"ksj." + kNoticeRID + "@", false},
      {"ksj." + kNoticeRID.substr(1) + "@x", false},
      {"ksj." + kNoticeRID + "0@x", false},
      {"ksj." + kNoticeRID.substr(1) + "g@x", false},
      {"abc@example.com", false},
  };
  // Blanks around the id and one pair of angle brackets are ignored, and so is case.
  for (const auto& c : ids) EXPECT_EQ(IsNoticeMessageID(c.id), c.notice) << c.id;

  struct Raw {
    std::string raw;
    bool marked;
  } raws[] = {
      {"From: a@b\r\nX-Kestiva-Join: x\r\n\r\nbody", true},
      {"From: a@b\r\nMessage-ID: <" + id + ">\r\n\r\nbody", true},
      {"From: a@b\r\nSubject: hi\r\n\r\nX-Kestiva-Join: only in the body", false},
      // A header that does not parse, with a marker line before the blank line.
      {" broken continuation\nx-kestiva-join-hub: h\n\nbody", true},
      {" broken\nmessage-id: <" + id + ">\n\n", true},
      {"Subject: plain\r\n\r\n", false},
  };
  // The two inputs that start with a blank give TopLevelHeader nothing to return, so only the raw
  // line scan can find their markers. A marker below the blank line is body text and doesn't
  // count.
  for (const auto& c : raws) EXPECT_EQ(CarriesNoticeMarkers(c.raw), c.marked) << c.raw;

  // The folded line joins the value with one blank. "bad line" has no colon and ends the reading,
  // so the two fields before it are kept and From is never seen.
  auto partial = TopLevelHeader("subject: one\r\ncontent-TYPE: text/plain\r\n folded\r\nbad line\r\nFrom: x\r\n\r\n");
  ASSERT_OK(partial);
  EXPECT_EQ(partial->at("Subject"), std::vector<std::string>{"one"});
  EXPECT_EQ(partial->at("Content-Type"), std::vector<std::string>{"text/plain folded"});
  EXPECT_EQ(partial->count("From"), 0u);
  // Both inputs end before any field is stored, the first at its empty line and the second at a
  // line without a colon.
  EXPECT_TRUE(TopLevelHeader("\r\nbody").error().SameAs(ErrNotNotice));
  EXPECT_TRUE(TopLevelHeader("no colon here\r\n").error().SameAs(ErrNotNotice));
}

}  // namespace
}  // namespace kestiva::join
