/*
 * Checks that sealed requests and answers open to what was sealed, and that altered, cut or
 * misdirected envelopes fail with the right error. The fixture opens a ring on a fake clock and
 * seals to its first public key, so a test plays both device and hub. SealRequest gives an
 * envelope and a client context, OpenRequest turns the envelope into the hub's view, SealResponse
 * answers that view, and the context opens the answer. For contents the sealing functions refuse,
 * the fixture builds envelopes by hand from HPKE calls.
 */
#include "core/e2e/envelope.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/base/assert_ok.h"
#include "core/e2e/internal.h"
#include "core/e2e/ring.h"
#include "core/keys/hpke.h"

namespace kestiva::e2e {
namespace {

class EnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Ring::Open("", nullptr, &clock_);
    ASSERT_OK(r);
    ring_ = std::move(*r);
    // The key is copied out here, so Seal goes on using it after a test has made the ring add
    // another.
    key_ = ring_->Public().front();
  }
  Head MakeHead() {
    Head h;
    h.M = "POST";
    h.P = "/sync/changes";
    h.Q = "a=1";
    h.H["Authorization"] = {"Bearer t"};
    h.TS = 1700000000000;
    h.RID = NewRID();
    return h;
  }
  SealedRequest Seal(const Head& h, std::string body, std::string_view hub = "hub-a") {
    auto s = SealRequest(hub, key_, h, std::move(body));
    EXPECT_OK(s);
    return std::move(*s);
  }
  // Seals any plaintext as records under a fresh request context: for
  // envelopes whose inside the sealing functions refuse to make.
  std::string SealRawPlaintext(std::string_view plaintext, size_t chunk = kRecordPlaintext, std::string_view hub = "hub-a") {
    // This must match byte for byte the info that OpenRequest uses, or no record opens. For hub-a
    // it is 23 bytes: 12 of label, the length 00 05, 5 of hub id and 4 of key id.
    std::string info = "ks-e2e-1 req";
    PutU16(info, hub.size());
    info += hub;
    PutU32(info, key_.Kid);
    auto s = keys::SetupBaseS(keys::HPKEAEAD::kAES256GCM, key_.Pub, info);
    std::string out(1, '\x01');
    PutU32(out, key_.Kid);
    out += s->enc;
    size_t off = 0;
    // The body runs once even for an empty plaintext, so there is always a record marked as last.
    do {
      size_t n = std::min<size_t>(plaintext.size() - off, chunk);
      bool last = off + n == plaintext.size();
      // The length field counts the 16-byte tag too: 41 bytes of plaintext give a length of 57.
      PutU32(out, n + 16);
      char aad = last ? 1 : 0;
      EXPECT_OK(s->ctx.aead().SealAppend(std::string_view(&aad, 1), plaintext.substr(off, n), out));
      off += n;
    } while (off < plaintext.size());
    return out;
  }

  // The ring gets this clock's address, so the clock is declared before it and outlives it.
  FakeClock clock_;
  std::unique_ptr<Ring> ring_;
  Key key_;
};

TEST_F(EnvelopeTest, RequestAndAnswerRoundTripAcrossRecordSizes) {
  Head h = MakeHead();
  // With the head in front, a body of 65536 bytes no longer fits one record and takes two; 196613
  // bytes take four.
  for (size_t body_size : {size_t{0}, size_t{10}, size_t{65536}, size_t{65536 * 3 + 5}}) {
    SCOPED_TRACE(body_size);
    std::string body(body_size, 'b');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    SealedRequest s = Seal(h, body);
    auto opened = OpenRequest(s.envelope, "hub-a", *ring_);
    ASSERT_OK(opened);
    EXPECT_EQ(opened->Kid, key_.Kid);
    // Both sides must hold the same encapsulated key, because it salts the derivation of the
    // response key.
    EXPECT_EQ(opened->Enc, s.ctx.Enc());
    EXPECT_EQ(opened->head.M, "POST");
    EXPECT_EQ(opened->head.P, "/sync/changes");
    EXPECT_EQ(opened->head.Q, "a=1");
    EXPECT_EQ(opened->head.H.at("Authorization"), std::vector<std::string>{"Bearer t"});
    EXPECT_EQ(opened->head.TS, h.TS);
    EXPECT_EQ(opened->head.RID, h.RID);
    EXPECT_EQ(opened->Body, body);

    RespHead rh{201, {{"Content-Type", {"application/json"}}}};
    auto answer = SealResponse(*opened, rh, body);
    ASSERT_OK(answer);
    auto back = s.ctx.OpenResponse(*answer);
    ASSERT_OK(back);
    EXPECT_EQ(back->head.S, 201);
    EXPECT_EQ(back->head.H.at("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(back->body, body);
  }
}

TEST_F(EnvelopeTest, RecordBoundariesFollowThePlaintextSize) {
  // {"s":200} is 9 bytes, so the prefix is 13.
  auto opened = OpenRequest(Seal(MakeHead(), "").envelope, "hub-a", *ring_);
  ASSERT_OK(opened);
  // A full record is 65536 + 16 = 65552 bytes. One byte more opens a second record of 1 + 16 = 17,
  // while exactly two records' worth ends without an empty third.
  struct Case {
    size_t plaintext;
    std::vector<uint32_t> records;
  } cases[] = {
      {13, {29}},
      {65536, {65552}},
      {65537, {65552, 17}},
      {65536 * 2, {65552, 65552}},
  };
  for (const auto& c : cases) {
    auto sealed = SealResponse(*opened, RespHead{200, {}}, std::string(c.plaintext - 13, 'x'));
    ASSERT_OK(sealed);
    std::vector<uint32_t> got;
    // The step reads the length just pushed. For 65537 bytes the walk goes from 33 to 33 + 4 +
    // 65552 = 65589, then to 65589 + 4 + 17 = 65610, the end.
    for (size_t pos = kResponseHeader; pos < sealed->size(); pos += 4 + got.back()) got.push_back(GetU32(*sealed, pos));
    EXPECT_EQ(got, c.records) << c.plaintext;
  }
}

TEST_F(EnvelopeTest, EveryTamperingGivesBadEnvelopeAndNothingElse) {
  SealedRequest small = Seal(MakeHead(), "hello");
  auto opened = OpenRequest(small.envelope, "hub-a", *ring_);
  ASSERT_OK(opened);
  auto small_answer = SealResponse(*opened, RespHead{200, {}}, "world");
  ASSERT_OK(small_answer);

  // Every single-byte flip of a request and of an answer. A flipped key id
  // names a key the ring does not hold.
  for (size_t i = 0; i < small.envelope.size(); ++i) {
    std::string t = small.envelope;
    t[i] ^= 0x01;
    auto r = OpenRequest(t, "hub-a", *ring_);
    ASSERT_FALSE(r) << i;
    // Bytes 1 to 4 are the key id, right after the version byte. It is looked up before anything
    // is decrypted, hence the separate error.
    EXPECT_TRUE(Is(r.error(), (i >= 1 && i <= 4) ? ErrUnknownEpochKey : ErrBadEnvelope)) << i;
  }
  for (size_t i = 0; i < small_answer->size(); ++i) {
    std::string t = *small_answer;
    t[i] ^= 0x80;
    auto r = small.ctx.OpenResponse(t);
    ASSERT_FALSE(r) << i;
    // An answer carries no key id, so a flip at any position has the same error.
    EXPECT_TRUE(Is(r.error(), ErrBadEnvelope)) << i;
  }

  // A three-record answer: cuts at and between records, records dropped,
  // repeated and swapped, bytes added.
  const std::string body(65536 * 2 + 100, 'z');
  auto big = SealResponse(*opened, RespHead{200, {}}, body);
  ASSERT_OK(big);
  // With the 13-byte prefix the plaintext is 131185 bytes: two full records and one of 113. The
  // records start at 33, 65589 and 131145.
  const size_t r1 = kResponseHeader, r2 = r1 + 4 + 65552, r3 = r2 + 4 + 65552;
  const std::string hdr = big->substr(0, r1), rec1 = big->substr(r1, r2 - r1), rec2 = big->substr(r2, r3 - r2),
                    rec3 = big->substr(r3);
  // The cut after the second record leaves only whole, genuine records. It still fails because
  // that record was sealed with associated data 0x00, not as the last one. Dropped, repeated and
  // swapped records fail because a record's nonce depends on its place.
  struct Case {
    const char* what;
    std::string envelope;
  } cases[] = {
      {"header only", hdr},
      {"cut after the first record", big->substr(0, r2)},
      {"cut after the second record", big->substr(0, r3)},
      {"cut inside a record", big->substr(0, r2 + 100)},
      {"cut inside a length", big->substr(0, r2 + 2)},
      {"last byte cut", big->substr(0, big->size() - 1)},
      {"one byte added", *big + "x"},
      {"second record dropped", hdr + rec1 + rec3},
      {"first record repeated", hdr + rec1 + rec1 + rec2 + rec3},
      {"records swapped", hdr + rec2 + rec1 + rec3},
      {"last record repeated", hdr + rec1 + rec2 + rec3 + rec3},
      {"version 2", "\x02" + big->substr(1)},
  };
  for (const auto& c : cases) {
    auto r = small.ctx.OpenResponse(c.envelope);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(Is(r.error(), ErrBadEnvelope)) << c.what;
  }
  // The unedited answer must still open. This shows that the failures above came from the edits
  // and that failed attempts leave the context usable.
  ASSERT_OK(small.ctx.OpenResponse(*big));

  // Length fields out of range.
  for (uint32_t len : {15u, 65553u, 1000000u}) {
    std::string t = hdr;
    PutU32(t, len);
    // The record's own length field, which said 129, is dropped so that the false one stands in
    // its place.
    t += rec3.substr(4);
    auto r = small.ctx.OpenResponse(t);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrBadEnvelope)) << len;
  }
  // A complete 37-byte header without a record is refused, and so is a header one byte short.
  EXPECT_TRUE(Is(OpenRequest(small.envelope.substr(0, kRequestHeader), "hub-a", *ring_).error(), ErrBadEnvelope));
  EXPECT_TRUE(Is(OpenRequest(small.envelope.substr(0, 36), "hub-a", *ring_).error(), ErrBadEnvelope));

  // A non-last record with less than 64 KiB of plaintext, otherwise sound.
  const std::string head = R"({"m":"GET","p":"/x","ts":1,"rid":"r"})";
  std::string plain;
  PutU32(plain, head.size());
  plain += head;
  // The same plaintext in a single record opens, so the failure below comes from the record sizes
  // alone.
  ASSERT_OK(OpenRequest(SealRawPlaintext(plain), "hub-a", *ring_));
  // The 41 bytes of plaintext become five records of 8 bytes and a last one of 1.
  auto short_first = OpenRequest(SealRawPlaintext(plain, 8), "hub-a", *ring_);
  ASSERT_FALSE(short_first);
  EXPECT_TRUE(Is(short_first.error(), ErrBadEnvelope));
}

TEST_F(EnvelopeTest, AnotherHubIdOrKeyIdDoesNotOpen) {
  SealedRequest s = Seal(MakeHead(), "x", "a");
  // The hub id is part of the HPKE info, so a hub with the right private key but another id
  // derives different keys.
  EXPECT_TRUE(Is(OpenRequest(s.envelope, "b", *ring_).error(), ErrBadEnvelope));
  EXPECT_TRUE(Is(OpenRequest(s.envelope, "", *ring_).error(), ErrBadEnvelope));
  ASSERT_OK(OpenRequest(s.envelope, "a", *ring_));

  // A second ring key: the envelope's key id switched to it.
  clock_.Advance(std::chrono::hours(24));
  ASSERT_OK(ring_->Maintain());
  ASSERT_EQ(ring_->Public().size(), 2u);
  std::string other = s.envelope;
  // The added key stands first in the list. If this were the old key, the edited envelope would be
  // unchanged and would open.
  uint32_t kid2 = ring_->Public().front().Kid;
  other.replace(1, 4, [&] {
    std::string b;
    PutU32(b, kid2);
    return b;
  }());
  EXPECT_TRUE(Is(OpenRequest(other, "a", *ring_).error(), ErrBadEnvelope));
  // The explicit size is needed because the literal contains zero bytes; without it the string
  // would stop after the first byte.
  other.replace(1, 4, std::string("\x7f\x00\x00\x09", 4));
  EXPECT_TRUE(Is(OpenRequest(other, "a", *ring_).error(), ErrUnknownEpochKey));
}

TEST_F(EnvelopeTest, HeadLimitsAndRequiredFields) {
  // The head's JSON grows with a long rid; 1 MiB exactly is accepted.
  Head h = MakeHead();
  // Empty headers and query are left out of the JSON, so the head has exactly the form measured
  // below.
  h.H.clear();
  h.Q.clear();
  h.RID.clear();
  const size_t base = std::string(R"({"m":"POST","p":"/sync/changes","ts":1700000000000,"rid":""})").size();
  // The head without a rid is 60 bytes, so 1048516 characters of rid bring it to 1048576.
  h.RID = std::string(kMaxHead - base, 'r');
  auto ok = SealRequest("hub-a", key_, h, "");
  ASSERT_OK(ok);
  ASSERT_OK(OpenRequest(ok->envelope, "hub-a", *ring_));
  h.RID += "r";
  auto too_big = SealRequest("hub-a", key_, h, "");
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(Is(too_big.error(), ErrMessageTooLarge));

  // Opening a head over 1 MiB is a bad envelope, not a large message.
  std::string plain;
  PutU32(plain, kMaxHead + 1);
  plain += std::string(kMaxHead + 1, ' ');
  auto r = OpenRequest(SealRawPlaintext(plain), "hub-a", *ring_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrBadEnvelope));

  // The whole inner plaintext is capped before anything is encrypted.
  Head small = MakeHead();
  bool called = false;
  auto huge = SealRequestFunc("hub-a", key_, small, [&](std::string_view) -> Result<std::string> {
    called = true;
    // The body alone just meets the cap; the length field and the head push the whole over it.
    return std::string(kMaxPlaintext, 'x');
  });
  // The flag shows that sealing got as far as asking for the body, so the error is about the total
  // size and not an earlier refusal.
  EXPECT_TRUE(called);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(Is(huge.error(), ErrMessageTooLarge));

  // An unknown member is ignored, but a missing or empty method, a path that is empty or lacks its
  // leading slash, and a time given as a string make the head unusable.
  struct Case {
    const char* head;
    bool opens;
  } cases[] = {
      {R"({"m":"GET","p":"/x","ts":1,"rid":"r","extra":[1]})", true},
      {R"({"m":"","p":"/x","ts":1,"rid":"r"})", false},
      {R"({"p":"/x","ts":1,"rid":"r"})", false},
      {R"({"m":"GET","p":"","ts":1,"rid":"r"})", false},
      {R"({"m":"GET","p":"x","ts":1,"rid":"r"})", false},
      {R"({"m":"GET","p":"/x","ts":"1","rid":"r"})", false},
      {R"({"m":"GET","p":"/x","h":{"A":"b"}})", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) {
    std::string p;
    PutU32(p, std::strlen(c.head));
    p += c.head;
    auto o = OpenRequest(SealRawPlaintext(p), "hub-a", *ring_);
    EXPECT_EQ(bool(o), c.opens) << c.head;
    if (!o) {
      EXPECT_TRUE(Is(o.error(), ErrBadEnvelope)) << c.head;
    }
  }
}

TEST_F(EnvelopeTest, AnswerStatusRangeAndTwoAnswersToOneRequest) {
  SealedRequest s = Seal(MakeHead(), "");
  auto opened = OpenRequest(s.envelope, "hub-a", *ring_);
  ASSERT_OK(opened);
  for (int status : {99, 100, 999, 1000}) {
    auto a = SealResponse(*opened, RespHead{status, {}}, "");
    ASSERT_OK(a);
    // The range is enforced on opening only: SealResponse accepts 99 and 1000, and the client then
    // refuses them.
    EXPECT_EQ(bool(s.ctx.OpenResponse(*a)), status >= 100 && status <= 999) << status;
  }
  auto a1 = SealResponse(*opened, RespHead{200, {}}, "same");
  auto a2 = SealResponse(*opened, RespHead{200, {}}, "same");
  // Bytes 1 to 32 are the random response nonce. It feeds the key derivation, so equal answers to
  // one request also differ in their records.
  EXPECT_NE(a1->substr(1, 32), a2->substr(1, 32));
  EXPECT_NE(a1->substr(kResponseHeader), a2->substr(kResponseHeader));
  EXPECT_EQ(s.ctx.OpenResponse(*a1)->body, "same");
  EXPECT_EQ(s.ctx.OpenResponse(*a2)->body, "same");
  EXPECT_EQ(s.ctx.OpenResponse(*a1)->body, "same");  // the context opens an answer again

  // Another request's context does not open this answer.
  SealedRequest other = Seal(MakeHead(), "");
  // Each request exports its own response secret, so even the same key and hub id do not make
  // contexts interchangeable.
  EXPECT_TRUE(Is(other.ctx.OpenResponse(*a1).error(), ErrBadEnvelope));

  auto failing = SealResponse(*opened, RespHead{200, {}}, "", [](size_t) -> Result<std::string> {
    return Fail(Error::New("no randomness"));
  });
  // The random source's own error comes back, not a general sealing error.
  EXPECT_EQ(failing.error().Message(), "no randomness");
}

TEST_F(EnvelopeTest, HeadFromRequestKeepsWhatTheHubNeeds) {
  net::Request bare;
  bare.method = "";
  bare.url = "https://hub.example";
  Head h = HeadFromRequest(bare, TimePoint(std::chrono::milliseconds(1234)));
  EXPECT_EQ(h.M, "GET");
  EXPECT_EQ(h.P, "/");
  EXPECT_EQ(h.Q, "");
  EXPECT_EQ(h.TS, 1234);
  EXPECT_EQ(h.RID.size(), 22u);
  EXPECT_NE(h.RID, HeadFromRequest(bare, {}).RID);

  net::Request r;
  r.method = "PUT";
  // The query keeps its %20 escape undecoded, and the fragment after # appears in neither path nor
  // query.
  r.url = "https://hub.example/base/sync/changes?since=a%20b&limit=5#frag";
  r.headers.Add("Host", "hub.example");
  r.headers.Add("content-length", "12");
  r.headers.Add("Transfer-Encoding", "chunked");
  r.headers.Add("Authorization", "Bearer secret");
  r.headers.Add("X-Multi", "1");
  r.headers.Add("X-Multi", "2");
  h = HeadFromRequest(r, {});
  EXPECT_EQ(h.M, "PUT");
  EXPECT_EQ(h.P, "/base/sync/changes");
  EXPECT_EQ(h.Q, "since=a%20b&limit=5");
  // HeaderMap compares names with their case, so these lookups use the spelling in which the
  // headers were added.
  EXPECT_EQ(h.H.count("Host"), 0u);
  EXPECT_EQ(h.H.count("content-length"), 0u);
  EXPECT_EQ(h.H.count("Transfer-Encoding"), 0u);
  EXPECT_EQ(h.H.at("Authorization"), std::vector<std::string>{"Bearer secret"});
  // A repeated header stays one entry with its values in the order they were added.
  EXPECT_EQ(h.H.at("X-Multi"), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace kestiva::e2e
