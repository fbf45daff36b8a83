/*
 * Pins the join protocol's small building blocks to fixed inputs: derived codes and tags, key
 * text, cleaned names and addresses, parsed requests and forwards, sealed device names and busy
 * answers. The tests share four constants and change none of them; a variant is a copy with one
 * byte altered. There is no other shared state, so the tests can run in any order. Most
 * expectations are literal values or lengths, and one code is recomputed by hand from SHA-256.
 */
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/encryption/gcm.h"
#include "core/join/join.h"
#include "core/keys/bytes.h"

namespace kestiva::join {
namespace {

// The three byte strings use different fill bytes, so code that swaps two arguments of the same
// length computes a different value.
const std::string kHubKey(32, '\x01');
const std::string kDevice(32, '\x02');
const std::string kNonce(16, '\x03');
const std::string kPrimRID = "0123456789abcdef0123456789abcdef";

TEST(PrimitivesTest, DerivedValuesHaveTheirSizesAndDependOnEveryInput) {
  // The code is a number below a million, and about one random key in ten gives a number under
  // 100000. With 200 rounds it is practically certain that some need leading zeros, so a missing
  // zero-pad shows up as a shorter string.
  for (int i = 0; i < 200; ++i) {
    std::string sas = SAS(RandomBytes(32), kDevice, kNonce);
    ASSERT_EQ(sas.size(), 6u) << sas;
  }
  EXPECT_EQ(Proof(kNonce, kPrimRID, kDevice, kHubKey).size(), 32u);
  EXPECT_EQ(EmailTag(kNonce, "a@b.c").size(), 32u);
  EXPECT_EQ(BindTag(kHubKey, kDevice).size(), 64u);
  EXPECT_EQ(CancelHash(kHubKey).size(), 64u);
  // The cancel hash is the plain SHA-256 of its input in lower-case hex with no label in front,
  // two characters for each of the 32 digest bytes, hence 64.
  EXPECT_EQ(CancelHash(kHubKey), keys::Hex(keys::SHA256({kHubKey})));

  // One bit is flipped at the very end of the device key and at the very start of the nonce, so a
  // derivation that drops either edge of its input would give equal values below.
  std::string other_device = kDevice;
  other_device[31] ^= 1;
  std::string other_nonce = kNonce;
  other_nonce[0] ^= 1;
  EXPECT_NE(SAS(kHubKey, kDevice, kNonce), SAS(kHubKey, other_device, kNonce));
  EXPECT_NE(SAS(kHubKey, kDevice, kNonce), SAS(kHubKey, kDevice, other_nonce));
  EXPECT_NE(Proof(kNonce, kPrimRID, kDevice, kHubKey), Proof(other_nonce, kPrimRID, kDevice, kHubKey));
  // Turns the leading 0 into a 1: the id keeps its 32 characters and stays well formed, so the
  // difference can come just from its content.
  EXPECT_NE(Proof(kNonce, kPrimRID, kDevice, kHubKey), Proof(kNonce, "1" + kPrimRID.substr(1), kDevice, kHubKey));
  EXPECT_NE(BindTag(kHubKey, kDevice), BindTag(kHubKey, other_device));
  // The labels are part of the input: the bind tag is not the e-mail tag of
  // the same bytes.
  EXPECT_NE(BindTag(kNonce, kDevice).substr(0, 32), EmailTag(kNonce, kDevice));
  // The address is trimmed and lower-cased before it is hashed. Both ends must do the same, or a
  // device and a hub that spell one address differently would never find each other.
  EXPECT_EQ(EmailTag(kNonce, "  Ann@Example.COM "), EmailTag(kNonce, "ann@example.com"));
  // A known value: the first 8 digest bytes modulo a million, zero-padded.
  const std::string d = keys::SHA256({"ks-join-1 sas", kHubKey, kDevice, kNonce});
  uint64_t v = 0;
  // Reads the bytes with the highest first: 01 02 gives 1 << 8 | 2 = 258. The cast to uint8_t
  // matters where char is signed, because a byte of 0x80 or more would otherwise widen to a
  // negative number and set the higher bits of v.
  for (int i = 0; i < 8; ++i) v = v << 8 | uint8_t(d[i]);
  char want[8];
  // The remainder is at most 999999, so six digits and the terminator take 7 of the 8 bytes. A
  // remainder of 42 prints as "000042".
  std::snprintf(want, sizeof want, "%06u", unsigned(v % 1000000));
  EXPECT_EQ(SAS(kHubKey, kDevice, kNonce), want);
}

TEST(PrimitivesTest, DecodeKeyAndRequestIds) {
  const std::string text = KeyText(kHubKey);
  // 32 bytes are 256 bits; at 6 bits a character that is 42 full characters and one more for the
  // last 4 bits, 43 without padding.
  ASSERT_EQ(text.size(), 43u);
  // DecodeKey forgives what copying tends to add: outer white space and "=" signs, even two of
  // them where 43 characters call for one. keys::DecodeBase64URL refuses both, so this leniency
  // belongs to DecodeKey.
  for (const std::string& ok : {text, text + "=", text + "==", "  " + text + "\n"}) EXPECT_EQ(*DecodeKey(ok, 32), kHubKey);
  std::string std_alpha = text;
  std_alpha[5] = '+';
  // Three ways to fail with one message: a character of the standard alphabet, a text one short,
  // and nothing at all. The 42 characters of the second are valid base64url, but 252 bits make
  // just 31 bytes.
  for (const std::string& bad : {std_alpha, text.substr(1), std::string("")}) {
    auto r = DecodeKey(bad, 32);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "join: want 32 base64url bytes");
  }
  // Well-formed key text of a 16-byte value: the decoding works and the length check refuses it.
  EXPECT_EQ(DecodeKey(KeyText(kNonce), 32).error().Message(), "join: want 32 base64url bytes");
  EXPECT_TRUE(ValidRequestID(kPrimRID));
  // Request ids are compared as text, so a single spelling is accepted: 32 lower-case hex
  // characters. Upper case fails here, and 31 characters fail below.
  EXPECT_FALSE(ValidRequestID("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(ValidRequestID(kPrimRID.substr(1)));
}

// Cleaning turns each run of white space, the no-break space included, into one space, makes the
// curly apostrophe a plain one, drops emoji, commas, "#" and invalid bytes, trims the ends and
// cuts at 40. In "Pixel 7" both the emoji and the "#" went, and the spaces around them became one.
// A name with nothing left becomes "New device".
TEST(PrimitivesTest, CleanDeviceName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"   ", "New device"},
      {"", "New device"},
      {"Ann\t\n\n(work)\xC2\xA0laptop", "Ann (work) laptop"},
      {"Ann\xE2\x80\x99s phone", "Ann's phone"},
      {"Pixel \xF0\x9F\x93\xB1 #7", "Pixel 7"},
      {"a,b", "ab"},
      {std::string(60, 'x'), std::string(40, 'x')},
      {"Z\xC3\xBCrich-1.0_b", "Z\xC3\xBCrich-1.0_b"},
      {"\xff\xfe name", "name"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanDeviceName(c.in), c.want) << c.in;
}

TEST(PrimitivesTest, RequestAndForwardParsing) {
  const std::string pub = KeyText(kDevice), nonce = KeyText(kNonce);
  // The long addresses sit on either side of the limit: 316 letters and "@b.c" make 320 characters
  // and pass, 317 make 321 and fail. A display name, an inner space and a missing "@" are refused,
  // as is a key of 31 bytes.
  struct Case {
    std::string email;
    std::string pub;
    bool ok;
  } cases[] = {
      {"a@b", pub, true},
      {"  ann@example.com ", pub, true},
      {std::string(316, 'a') + "@b.c", pub, true},
      {std::string(317, 'a') + "@b.c", pub, false},
      {"Ann <ann@example.com>", pub, false},
      {"ann example@x", pub, false},
      {"ann", pub, false},
      {"ann@example.com", KeyText(kDevice.substr(1)), false},
  };
  for (const auto& c : cases) {
    auto r = ParseRequestFields(c.email, c.pub, nonce, "Laptop!");
    EXPECT_EQ(bool(r), c.ok) << c.email;
    if (r) {
      // Parsing trims the address, decodes the key and nonce from text to raw bytes and cleans the
      // name, which is why "Laptop!" comes back without its mark.
      EXPECT_EQ(r->Email, std::string(TrimSpace(c.email)));
      EXPECT_EQ(r->DevicePub, kDevice);
      EXPECT_EQ(r->Nonce, kNonce);
      EXPECT_EQ(r->DeviceName, "Laptop");
    } else {
      EXPECT_TRUE(r.error().SameAs(ErrBadRequest));
    }
  }

  const std::string other = "ffffffffffffffffffffffffffffffff";
  // After the nonce come the address tag of the sender's IP, the e-mail tag, the queue time in
  // Unix milliseconds and the id of the request this one replaces.
  auto f = ParseForward(kPrimRID, "ann@example.com", pub, "x", nonce, "tag", "0123456789abcdef0123456789abcdef", 55, kPrimRID);
  ASSERT_OK(f);
  EXPECT_EQ(f->Supersedes, "");   // its own id
  EXPECT_EQ(f->EmailTag, "");     // dropped when an address is given
  EXPECT_EQ(UnixMillis(*f->QueuedAt), 55);
  // A queue time of 0 means not queued and leaves QueuedAt unset. A malformed superseded id is
  // dropped and the forward still parses, unlike a malformed e-mail tag, which fails further down.
  f = ParseForward(kPrimRID, "ann@example.com", pub, "x", nonce, "", "", 0, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
  ASSERT_OK(f);
  EXPECT_EQ(f->Supersedes, "");
  EXPECT_FALSE(f->QueuedAt);
  // Without an address the tag is kept, after trimming. A superseded id survives when it is well
  // formed and differs from the request's own.
  f = ParseForward(kPrimRID, "", pub, "x", nonce, "", " 0123456789abcdef0123456789abcdef ", 9, other);
  ASSERT_OK(f);
  EXPECT_EQ(f->Email, "");
  EXPECT_EQ(f->EmailTag, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(f->Supersedes, other);
  // A live forward names its address only by the tag, without a queue time.
  f = ParseForward(kPrimRID, "", pub, "Pixel 9", nonce, "", "0123456789abcdef0123456789abcdef", 0, "");
  ASSERT_OK(f);
  EXPECT_EQ(f->EmailTag, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(f->DeviceName, "Pixel 9");
  EXPECT_FALSE(f->QueuedAt);
  // With no address the tag is the one thing that says whom the forward is for, so an upper-case
  // tag is an error. A good tag does not make up for a bad key in the next check.
  EXPECT_TRUE(ParseForward(kPrimRID, "", pub, "x", nonce, "", "0123456789ABCDEF0123456789abcdef", 9, "").error().SameAs(ErrBadRequest));
  EXPECT_TRUE(ParseForward(kPrimRID, "", "bad", "x", nonce, "", "0123456789abcdef0123456789abcdef", 9, "").error().SameAs(ErrBadRequest));

  auto fj = ParseForwardJSON(ForwardJSON(Forward{kPrimRID, "a@b", pub, "n", nonce, "", "", 0, "", ""}));
  ASSERT_OK(fj);
  EXPECT_EQ(fj->RequestID, kPrimRID);
  // A zero queue time is left out of the JSON instead of being written as 0.
  EXPECT_EQ(ForwardJSON(Forward{kPrimRID, "a@b", pub, "n", nonce, "", "", 0, "", ""}).find("queuedAt"), std::string::npos);
}

// The relay's forward names neither the address nor the device; a hub that
// serves the address finds both, any other learns nothing.
TEST(PrimitivesTest, BlindForwardOpensOnlyForItsAddress) {
  const std::string pub = KeyText(kDevice), nonce = KeyText(kNonce);
  const Forward f = BlindForward(kPrimRID, "Ann@Example.com", pub, nonce, "Ann's Pixel");
  const std::string body = ForwardJSON(f);
  // Looks for both spellings of the address, and for a part of the name that has no apostrophe, so
  // that escaping in the JSON cannot hide a leak from the search.
  for (const char* clear : {"Ann@Example.com", "ann@example.com", "Pixel"}) {
    EXPECT_EQ(body.find(clear), std::string::npos) << clear << " in " << body;
  }
  auto back = ParseForwardJSON(body);
  ASSERT_OK(back);
  auto parsed = ParseForward(back->RequestID, back->Email, back->DevicePub, back->DeviceName, back->Nonce, back->IPTag,
                             back->EmailTag, back->QueuedAt, back->Supersedes);
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->EmailTag, EmailTag(kNonce, " ann@example.COM"));
  EXPECT_EQ(OpenDeviceName(kNonce, " ann@example.COM ", kDevice, back->NameBox), "Ann's Pixel");
  // Every box is as long as any other: its size tells nothing of the name.
  EXPECT_EQ(SealDeviceName(kNonce, "ann@example.com", kDevice, "A").size(),
            SealDeviceName(kNonce, "ann@example.com", kDevice, std::string(40, 'W')).size());

  std::string tampered = back->NameBox;
  // Swaps a middle character for another of the same alphabet, so the box still decodes and the
  // refusal has to come from opening it. The last character would be a poor choice, as some of its
  // bits may be spare.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  std::string other_device = kDevice;
  other_device[0] ^= 1;
  std::string other_nonce = kNonce;
  other_nonce[0] ^= 1;
  struct Case {
    const char* name;
    std::string nonce, address, device, box;
  };
  // Each row departs from the working call in one argument, so a row that opens points at the
  // input that is not bound to the box.
  const Case refused[] = {
      {"another address", kNonce, "bob@example.com", kDevice, back->NameBox},
      {"another device key", kNonce, "ann@example.com", other_device, back->NameBox},
      {"another nonce", other_nonce, "ann@example.com", kDevice, back->NameBox},
      {"a changed box", kNonce, "ann@example.com", kDevice, tampered},
      {"not key text", kNonce, "ann@example.com", kDevice, "!!!"},
      {"far too large", kNonce, "ann@example.com", kDevice, std::string(4096, 'A')},
  };
  for (const Case& c : refused) EXPECT_FALSE(OpenDeviceName(c.nonce, c.address, c.device, c.box)) << c.name;
}

TEST(PrimitivesTest, BusyAnswers) {
  // The wait in the body wins over the header, 30 over 45. The header counts when the body is
  // empty or not JSON, is trimmed, and is capped at 600 seconds. The date form of Retry-After is
  // not read and gives 0.
  struct Case {
    std::string body;
    std::string header;
    int want;
  } cases[] = {
      {R"({"retryAfter":30})", "45", 30},
      {"", "45", 45},
      {"", "86400", 600},
      {"", "Wed, 21 Oct 2015 07:28:00 GMT", 0},
      {R"({"retryAfter":0})", "", 0},
      {"not json", " 12 ", 12},
  };
  for (const auto& c : cases) {
    net::Response r;
    r.status = 409;
    r.body = c.body;
    if (!c.header.empty()) r.headers.Set("Retry-After", c.header);
    EXPECT_EQ(ParseBusy(r).RetryAfter.count(), c.want) << c.body << " / " << c.header;
  }
  // The wait travels inside the error: it still matches ErrBusy and reads the same, and
  // FindBusyError gets the seconds back out.
  Error busy = MakeBusyError(std::chrono::seconds(30));
  EXPECT_TRUE(Is(busy, ErrBusy));
  EXPECT_EQ(busy.Message(), ErrBusy.Message());
  EXPECT_EQ(FindBusyError(busy)->RetryAfter.count(), 30);
}

TEST(PrimitivesTest, RedactingAddresses) {
  EXPECT_EQ(RedactEmail("ann@example.com"), "a***@example.com");
  // The first character is kept whole, here two bytes of UTF-8. Cutting after one byte would leave
  // invalid text.
  EXPECT_EQ(RedactEmail(" \xC3\xA4nn@x.de "), "\xC3\xA4***@x.de");
  // The last "@" starts the domain, so an earlier one is hidden with the rest of the local part.
  EXPECT_EQ(RedactEmail("a@b@c.d"), "a***@c.d");
  EXPECT_EQ(RedactEmail("@example.com"), "***");
  EXPECT_EQ(RedactEmail("no-at"), "***");
  EXPECT_EQ(RedactEmail(""), "");
  // Occurrences are found whatever their case, and the replacement is built from the address
  // given, hence the lower-case result for both. An address without "@" leaves the text unchanged,
  // as the last check shows.
  EXPECT_EQ(RedactIn("login ANN@Example.com failed for ann@example.com", "ann@example.com"),
            "login a***@example.com failed for a***@example.com");
  EXPECT_EQ(RedactIn("nothing here", "ann@example.com"), "nothing here");
  EXPECT_EQ(RedactIn("ann@example.com", "no-at"), "ann@example.com");
}

}  // namespace
}  // namespace kestiva::join
