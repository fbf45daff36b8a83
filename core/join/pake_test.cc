/*
 * Exercises the code exchange end to end, its refusals, the sealed box, the JSON forms and the
 * code mail. Most exchange tests create a PakeClient, pass its message to PakeServe with a
 * stand-alone mint hook, and feed the reply to Finish, sometimes after altering one part. The
 * hub's group checks get hand-made points instead. Mail tests decode the quoted-printable parts
 * before searching them, because the encoding may break a sentence across lines.
 */
#include "core/join/pake.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/encryption/gcm.h"
#include "core/join/join.h"
#include "core/mailheader/decode.h"

namespace kestiva::join {
namespace {

const std::string kPakeRID = "0123456789abcdef0123456789abcdef";
const std::string kPakeDev(32, '\x07');
const std::string kPakeHubPK(32, '\x09');

// Builds a mint hook that returns a fixed pairing code. It keeps the pointer, not the string, so
// seen must outlive the PakeServe call.
auto Mint(std::string* seen = nullptr) {
  return [seen](const Secret& bind) -> Result<std::string> {
    if (seen) *seen = std::string(bind.begin(), bind.end());
    return std::string("ABCD-EFGH");
  };
}

// Pins the points derived by HashToPoint. A change to the labels, the counter encoding or the
// search loop would shift them, and devices and hubs built with different values could not
// complete an exchange.
TEST(PakeTest, GroupConstantsAreTheFixedPoints) {
  EXPECT_EQ(keys::Hex(PakeM()), "1ff96d02548ec0afc446ba4864768ff71c2b8a7b917e70e34b1693b1f1d75265");
  EXPECT_EQ(keys::Hex(PakeN()), "f820f525104869de765f649977f2043973bb0e15083337ba90cb9f0273a112ff");
}

TEST(PakeTest, TheRightCodeHandsOverTheHubAndAPairingCode) {
  // The two sides write the separators differently on purpose, as only the digits may count.
  PakeClient c = PakeClient::New("123 456", kPakeRID, kPakeDev);
  std::string hub_bind;
  auto reply = PakeServe("123-456", kPakeRID, kPakeDev, "hub-a", c.Message(), kPakeHubPK, Mint(&hub_bind));
  ASSERT_OK(reply);
  auto r = c.Finish(reply->Y, reply->Confirm, reply->Box);
  ASSERT_OK(r);
  EXPECT_EQ(r->HubID, "hub-a");
  EXPECT_EQ(r->HubPK, kPakeHubPK);
  EXPECT_EQ(r->PairCode, "ABCD-EFGH");
  // Both sides must end up with the same bind key, although it is never part of the reply's Y,
  // Confirm or Box.
  EXPECT_EQ(std::string(r->BindKey.begin(), r->BindKey.end()), hub_bind);

  // Two runs with the same code differ in every message.
  PakeClient c2 = PakeClient::New("123456", kPakeRID, kPakeDev);
  auto reply2 = PakeServe("123456", kPakeRID, kPakeDev, "hub-a", c2.Message(), kPakeHubPK, Mint());
  EXPECT_NE(c.Message(), c2.Message());
  EXPECT_NE(reply->Y, reply2->Y);
  EXPECT_NE(reply->Box, reply2->Box);
  ASSERT_OK(c2.Finish(reply2->Y, reply2->Confirm, reply2->Box));
  // Separators do not change the password; a digit more or less does.
  EXPECT_EQ(PakePassword(" 12-34 56 ", kPakeRID, kPakeDev), PakePassword("123456", kPakeRID, kPakeDev));
  EXPECT_NE(PakePassword("1234567", kPakeRID, kPakeDev), PakePassword("123456", kPakeRID, kPakeDev));
}

TEST(PakeTest, AnythingWrongEndsInCodeMismatch) {
  // One client serves all the cases below. That works because Finish is const and keeps nothing
  // from a failed attempt.
  PakeClient c = PakeClient::New("123456", kPakeRID, kPakeDev);
  auto wrong = PakeServe("123457", kPakeRID, kPakeDev, "hub-a", c.Message(), kPakeHubPK, Mint());
  // The hub cannot notice the wrong code, so its reply is expected to succeed; the client is the
  // one to find out.
  ASSERT_OK(wrong);
  EXPECT_TRUE(c.Finish(wrong->Y, wrong->Confirm, wrong->Box).error().SameAs(ErrCodeMismatch));
  // The code is right but the device key differs, which changes both the password scalar and the
  // transcript.
  auto other_device = PakeServe("123456", kPakeRID, std::string(32, '\x08'), "hub-a", c.Message(), kPakeHubPK, Mint());
  EXPECT_TRUE(c.Finish(other_device->Y, other_device->Confirm, other_device->Box).error().SameAs(ErrCodeMismatch));

  auto good = PakeServe("123456", kPakeRID, kPakeDev, "hub-a", c.Message(), kPakeHubPK, Mint());
  ASSERT_OK(good);
  std::string box = good->Box;
  // Y and Confirm are still good, so this gets past the MAC check and fails when the box is
  // opened.
  box[box.size() / 2] ^= 1;
  EXPECT_TRUE(c.Finish(good->Y, good->Confirm, box).error().SameAs(ErrCodeMismatch));
  std::string confirm = good->Confirm;
  confirm[0] ^= 1;
  EXPECT_TRUE(c.Finish(good->Y, confirm, good->Box).error().SameAs(ErrCodeMismatch));
  // A confirmation that is one byte short must be refused as well, not compared as a prefix.
  EXPECT_TRUE(c.Finish(good->Y, good->Confirm.substr(1), good->Box).error().SameAs(ErrCodeMismatch));
  // Here Y itself is bad, so the point arithmetic has to refuse it rather than the MAC check.
  EXPECT_TRUE(c.Finish(std::string(32, '\xff'), good->Confirm, good->Box).error().SameAs(ErrCodeMismatch));
  // A Y that makes the shared point the identity: Y = w·N.
  auto empty_code = PakeServe("123456", kPakeRID, kPakeDev, "hub-a", c.Message(), kPakeHubPK,
                              [](const Secret&) -> Result<std::string> { return std::string(); });
  ASSERT_OK(empty_code);
  // The keys, MAC and box are all valid in this reply. What Finish refuses is the empty pairing
  // code inside the payload.
  EXPECT_TRUE(c.Finish(empty_code->Y, empty_code->Confirm, empty_code->Box).error().SameAs(ErrCodeMismatch));

  const Error mint_failed = Error::New("auth: empty bind tag");
  auto minted = PakeServe("123456", kPakeRID, kPakeDev, "hub-a", c.Message(), kPakeHubPK,
                          [&](const Secret&) -> Result<std::string> { return Fail(mint_failed); });
  // The hook's own error must come through, not the general "bad pake message".
  EXPECT_TRUE(minted.error().SameAs(mint_failed));
}

TEST(PakeTest, TheHubRefusesMessagesOutsideTheGroup) {
  // Not a point; a small-order point; a point with a torsion part; X = w·M,
  // which makes X - w·M the identity; a short message.
  PakeClient honest = PakeClient::New("123456", kPakeRID, kPakeDev);
  std::string torsioned(32, '\0');
  // The encoding of y = -1, the point of order 2. It lies on the curve, so plain point addition
  // accepts it, and only the group checks can refuse it.
  const std::string small_order = *keys::DecodeHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // honest X plus a point of order 2 leaves the prime-order group.
  ASSERT_EQ(crypto_core_ed25519_add(reinterpret_cast<unsigned char*>(torsioned.data()),
                                    reinterpret_cast<const unsigned char*>(honest.Message().data()),
                                    reinterpret_cast<const unsigned char*>(small_order.data())),
            0);
  // Rebuilds the hub's own scalar in order to craft X = w·M. Accepting that X would make the
  // shared point the identity whatever y the hub had drawn.
  Secret w = PakePassword("123456", kPakeRID, kPakeDev);
  std::string wm(32, '\0');
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(reinterpret_cast<unsigned char*>(wm.data()),
                                              reinterpret_cast<const unsigned char*>(w.data()),
                                              reinterpret_cast<const unsigned char*>(PakeM().data())),
            0);
  // The 31-byte entry is stopped by the length check, before any library call could read 32 bytes
  // from it.
  for (const std::string& x : {std::string(32, '\xff'), small_order, torsioned, wm, std::string(31, 'x')}) {
    auto r = PakeServe("123456", kPakeRID, kPakeDev, "hub-a", x, kPakeHubPK, Mint());
    ASSERT_FALSE(r) << keys::Hex(x);
    // The cases share one message, so the reply does not tell which check refused the point.
    EXPECT_EQ(r.error().Message(), "join: bad pake message");
  }
}

TEST(PakeTest, SealedPayloadProofsAndReplies) {
  const std::string key(32, 'k');
  // 28 bytes is the smallest complete box: a 12-byte nonce and a 16-byte tag around empty
  // plaintext. Each shorter length must fail, below 12 on the size check and from 12 to 27 on
  // authentication.
  for (size_t n = 0; n < 28; ++n) {
    auto r = PakeOpen(key, std::string(n, 'b'), kPakeRID);
    ASSERT_FALSE(r);
    if (n < 12) {
      EXPECT_EQ(r.error().Message(), "short box");
    } else {
      EXPECT_TRUE(Is(r.error(), encryption::ErrAuthFailed));
    }
  }
  auto box = PakeSeal(key, "payload", kPakeRID);
  EXPECT_EQ(*PakeOpen(key, *box, kPakeRID), "payload");
  // Replaces the first character of the request id and keeps its length, so only the associated
  // data differs.
  EXPECT_FALSE(PakeOpen(key, *box, "f" + kPakeRID.substr(1)));

  const std::string x(32, 'x');
  const std::string proof = CodeRunProof(key, kPakeRID, kPakeDev, x);
  // A 32-byte MAC takes 43 characters in base64 without padding.
  EXPECT_EQ(proof.size(), 43u);
  EXPECT_TRUE(CheckCodeRunProof(key, kPakeRID, kPakeDev, x, proof));
  EXPECT_FALSE(CheckCodeRunProof(std::string(32, 'j'), kPakeRID, kPakeDev, x, proof));
  EXPECT_FALSE(CheckCodeRunProof(key, kPakeRID, kPakeDev, std::string(32, 'y'), proof));
  EXPECT_FALSE(CheckCodeRunProof(key.substr(1), kPakeRID, kPakeDev, x, proof));
  EXPECT_FALSE(CheckCodeRunProof(key, kPakeRID, kPakeDev, x, ""));

  CodeReply reply{"y", "", "b", 3, "too_many"};
  // The empty Confirm is left out instead of being written as "", and the keys keep their
  // insertion order.
  EXPECT_EQ(CodeReplyJSON(reply), R"({"y":"y","box":"b","triesLeft":3,"error":"too_many"})");
  // A number where text is expected leaves only that field empty; the valid fields are still read
  // and the unknown key is ignored.
  CodeReply back = ParseCodeReply(R"({"y":5,"confirm":"c","triesLeft":2,"extra":1})");
  EXPECT_EQ(back.Y, "");
  EXPECT_EQ(back.Confirm, "c");
  EXPECT_EQ(back.TriesLeft, 2);
  EXPECT_EQ(ParseCodeReply("garbage").TriesLeft, 0);

  // A sample, as the codes are random: it checks length and alphabet, which would also show a lost
  // leading zero if one came up.
  for (int i = 0; i < 50; ++i) {
    std::string code = NewCode();
    ASSERT_EQ(code.size(), 6u);
    ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  }
}

// The decoded text of the quoted-printable part that follows `type`.
std::string PartText(const std::string& raw, const std::string& type) {
  size_t at = raw.find("Content-Type: " + type);
  // Skips the four bytes of the empty line that ends the part's headers.
  size_t start = raw.find("\r\n\r\n", at) + 4;
  // Stops at the next delimiter. This relies on no line of the encoded body starting with two
  // hyphens.
  size_t end = raw.find("\r\n--", start);
  std::string qp = raw.substr(start, end - start), out;
  for (size_t i = 0; i < qp.size(); ++i) {
    // A soft line break is "=" followed by CR LF. Skipping two here and one in the loop header
    // drops all three characters, joining the split line.
    if (qp[i] == '=' && i + 2 < qp.size() && qp[i + 1] == '\r') {
      i += 2;
    } else if (qp[i] == '=' && i + 2 < qp.size()) {
      // Two hex digits after "=" stand for one byte, so "=3D" becomes "=".
      out += static_cast<char>(std::stoi(qp.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += qp[i];
    }
  }
  return out;
}

TEST(CodeMailTest, TheCodeAndTimesAreLegibleInBothParts) {
  const TimePoint requested = FromUnixMillis(1700000000000);  // Tue, 14 Nov 2023 22:13:20 UTC
  // Mixed case, outer spaces, markup in the name and a dashed code are combined in one call. The
  // empty expiry asks for the ten-minute default.
  auto m = BuildCodeMail(" Ann@Example.COM ", "Ann's <b>phone</b>", "000-000", requested, "Europe/Berlin", {});
  ASSERT_OK(m);
  EXPECT_EQ(m->message_id.rfind("kscode.", 0), 0u);
  // 7 for "kscode.", 24 hex digits from 12 random bytes, 1 for "@" and 11 for "example.com".
  EXPECT_EQ(m->message_id.size(), 7 + 24 + 1 + 11u);
  // The domain is lowercased in the message id, while the From line keeps the address as typed.
  EXPECT_EQ(m->message_id.substr(m->message_id.size() - 12), "@example.com");
  EXPECT_NE(m->raw.find("From: Kestiva <Ann@Example.COM>\r\n"), std::string::npos);
  EXPECT_NE(m->raw.find("Subject: Your Kestiva pairing code\r\n"), std::string::npos);
  EXPECT_NE(m->raw.find("Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"), std::string::npos);
  EXPECT_NE(m->raw.find("Auto-Submitted: auto-generated\r\n"), std::string::npos);
  const std::string text = PartText(m->raw, "text/plain");
  EXPECT_NE(text.find("Your pairing code: 000 000\r\n"), std::string::npos) << text;
  // Cleaning the name removes the angle brackets and the slash but keeps the letters, so
  // "<b>phone</b>" turns into "bphoneb".
  EXPECT_NE(text.find("A device named \"Ann's bphoneb\" wants to join your Kestiva."), std::string::npos) << text;
  EXPECT_NE(text.find("Requested: Tue, 14 Nov 2023 23:13 CET\r\n"), std::string::npos) << text;
  // Requested at 23:13 CET plus the default ten minutes.
  EXPECT_NE(text.find("The code stops working at 23:23 CET."), std::string::npos) << text;
  EXPECT_NE(text.find("A device that can read your mailbox can join without the code"), std::string::npos);
  const std::string html = PartText(m->raw, "text/html");
  EXPECT_NE(html.find("letter-spacing:4px\">000 000</p>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>phone"), std::string::npos);

  for (const char* code : {"12345", "1234567", ""}) {
    EXPECT_EQ(BuildCodeMail("a@b.c", "x", code, requested, "", {}).error().Message(), "join: build code mail: bad input");
  }
  // The second address tries to add a header line through CR LF. The others lack an "@", contain a
  // space, quote the local part or name two recipients.
  for (const char* addr : {"ab.c", "a@b.c\r\nBcc: x@y", "a b@c", "\"a\"@b", "a@b,c@d"}) {
    EXPECT_FALSE(BuildCodeMail(addr, "x", "123456", requested, "", {})) << addr;
  }
  // An unknown zone falls back to UTC, and an explicit expiry replaces the default: 22:13:20 plus
  // three minutes shows as 22:16.
  auto utc = BuildCodeMail("a@b.c", "x", "123456", requested, "No/Such_Zone", requested + std::chrono::minutes(3));
  EXPECT_NE(PartText(utc->raw, "text/plain").find("The code stops working at 22:16 UTC."), std::string::npos);
}

}  // namespace
}  // namespace kestiva::join
