/*
 * Checks that answers open for the right device, request and keys, and that altered or ill-formed
 * ones fail. The first test goes through SealAnswerV2 and back, including the sealed pairing code.
 * The second mostly builds messages with SealRaw, which signs and encrypts correctly whatever text
 * it is given, so that a refusal comes from the rule under test and not from a broken envelope.
 */
#include "core/join/answer.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/join/join.h"
#include "core/join/pake.h"
#include "core/keys/hpke.h"

namespace kestiva::join {
namespace {

// Request IDs are lowercase hex; the same digits in capitals serve below as an invalid ID.
const std::string kAnsRID = "aabbccddeeff00112233445566778899";
// Exactly 32 bytes, the length that sealing and opening require of a notice key.
const std::string kAnsK(32, 'K');

// Seals any answer text the way a hub would, with the chosen version: for
// answers SealAnswerV2 refuses to make.
std::string SealRaw(const e2e::Identity& id, const std::string& device_pub, int version, const std::string& p,
                    std::string rid = kAnsRID, std::string_view k = kAnsK, int pad_len = -1) {
  // Has to match the layout of SignedMessage in answer.cc: ID, NUL, device key, text.
  std::string m = rid + std::string(1, '\0') + device_pub + p;
  auto sig = id.SignApp(version == 2 ? "ks-join-2 answer" : "ks-join-1 answer", m);
  OrderedJson w;
  w["p"] = p;
  w["s"] = KeyText(*sig);
  std::string wire = DumpJSON(w);
  std::string padded(976, '\0');
  // pad_len changes only the length prefix, not the bytes after it, so a test can make the prefix
  // lie about sound JSON.
  size_t n = pad_len >= 0 ? size_t(pad_len) : wire.size();
  padded[0] = char(n >> 8);
  padded[1] = char(n & 0xFF);
  std::copy(wire.begin(), wire.end(), padded.begin() + 2);
  std::string info = std::string(version == 2 ? "ks-join-2 answer" : "ks-join-1 answer") + std::string(1, '\0') + rid;
  // Only version 1 puts the notice key into the context, so k has no effect on a version 2
  // message.
  if (version == 1) info += std::string(1, '\0') + std::string(k);
  return *keys::SealBase(keys::HPKEAEAD::kAES256GCM, device_pub, info, "", padded);
}

TEST(AnswerTest, VersionTwoAnswersOpenOnlyForTheirDeviceAndRequest) {
  e2e::Identity hub = *e2e::Identity::New();
  DeviceKey device = *DeviceKey::New();
  DeviceKey other = *DeviceKey::New();
  Answer pending{0, "pending", kAnsRID, "hub-a", "", "", "", "", "", 0};
  // Hub names of very different length must all give the same sealed size, or the size would
  // reveal something of the content.
  for (size_t hub_id_len : {1u, 100u, 400u}) {
    Answer a = pending;
    a.HubID = std::string(hub_id_len, 'h');
    auto sealed = SealAnswerV2(&hub, device.Public(), "", a);
    ASSERT_OK(sealed);
    EXPECT_EQ(sealed->size(), 1024u);
  }
  Answer huge = pending;
  // The 900 letters, a 32-character request ID and at least 43 base64 characters of hub key make
  // 975, already past the limit of 974 before the signature is added.
  huge.HubID = std::string(900, 'h');
  EXPECT_EQ(SealAnswerV2(&hub, device.Public(), "", huge).error().Message(), "join: answer too large");
  EXPECT_EQ(SealAnswerV2(nullptr, device.Public(), "", pending).error().Message(), "join: seal answer: bad input");
  Answer bad_rid = pending;
  bad_rid.RequestID = "AABBCCDDEEFF00112233445566778899";
  EXPECT_EQ(SealAnswerV2(&hub, device.Public(), "", bad_rid).error().Message(), "join: seal answer: bad input");

  auto sealed = SealAnswerV2(&hub, device.Public(), "", pending);
  auto opened = device.OpenAnswerV2(*sealed, kAnsRID);
  ASSERT_OK(opened);
  EXPECT_EQ(opened->first.Kind, "pending");
  EXPECT_EQ(opened->first.V, 2);
  EXPECT_EQ(opened->second, hub.Public());
  // The wrong device fails at decryption, as does the wrong request ID on the next line, because
  // the ID is part of the encryption context.
  EXPECT_TRUE(other.OpenAnswerV2(*sealed, kAnsRID).error().SameAs(ErrAnswerDoesNotOpen));
  EXPECT_TRUE(device.OpenAnswerV2(*sealed, "ffbbccddeeff00112233445566778899").error().SameAs(ErrAnswerDoesNotOpen));
  EXPECT_TRUE(device.OpenAnswerV2(sealed->substr(0, 1023), kAnsRID).error().SameAs(ErrAnswerDoesNotOpen));

  Answer approved = pending;
  approved.Kind = "approved";
  approved.PairCode = "PAIR-CODE";
  // The missing key is what fails here: the code is set, and the same answer seals below once
  // kAnsK is given.
  EXPECT_EQ(SealAnswerV2(&hub, device.Public(), "", approved).error().Message(),
            "join: seal answer: an approved answer needs K and a code");
  auto sealed_ok = SealAnswerV2(&hub, device.Public(), kAnsK, approved);
  ASSERT_OK(sealed_ok);
  auto a = device.OpenAnswerV2(*sealed_ok, kAnsRID);
  ASSERT_OK(a);
  EXPECT_EQ(a->first.PairCode, "");  // never in the clear
  EXPECT_EQ(*OpenSealedCode(&a->first, kAnsK), "PAIR-CODE");
  EXPECT_TRUE(OpenSealedCode(&a->first, std::string(32, 'J')).error().SameAs(ErrAnswerDoesNotOpen));
  Answer moved = a->first;
  // Only the ID changes; the sealed code and the key stay right, which shows that the code is
  // bound to its request.
  moved.RequestID = "ffbbccddeeff00112233445566778899";
  EXPECT_TRUE(OpenSealedCode(&moved, kAnsK).error().SameAs(ErrAnswerDoesNotOpen));
  EXPECT_TRUE(OpenSealedCode(nullptr, kAnsK).error().SameAs(ErrAnswerDoesNotOpen));
}

TEST(AnswerTest, AnswersThatBreakTheRulesDoNotOpen) {
  e2e::Identity hub = *e2e::Identity::New();
  DeviceKey device = *DeviceKey::New();
  const std::string pk = KeyText(hub.Public());
  // Written by hand rather than with AnswerJSON so that extra fields and forbidden combinations of
  // kind and version can be made.
  auto p = [&](const std::string& kind, int v, const std::string& extra = "") {
    return R"({"v":)" + std::to_string(v) + R"(,"kind":")" + kind + R"(","rid":")" + kAnsRID +
           R"(","hubId":"hub-a","hubPk":")" + pk + R"(","sas":"123456")" + extra + R"(,"ts":0})";
  };
  // Each blob decrypts. The first four also carry a valid signature and break one rule on the
  // answer's fields; the last two fail on the length prefix, 975 because 975 + 2 is more than the
  // 976 bytes there are.
  struct Case {
    const char* what;
    std::string blob;
  } v2_refused[] = {
      {"denied in version 2", SealRaw(hub, device.Public(), 2, p("denied", 2))},
      {"a clear code in version 2", SealRaw(hub, device.Public(), 2, p("pending", 2, R"(,"code":"X")"))},
      {"approved without a sealed code", SealRaw(hub, device.Public(), 2, p("approved", 2))},
      {"version 1 text under version 2", SealRaw(hub, device.Public(), 2, p("pending", 1))},
      {"zero length prefix", SealRaw(hub, device.Public(), 2, p("pending", 2), kAnsRID, kAnsK, 0)},
      {"length beyond the plaintext", SealRaw(hub, device.Public(), 2, p("pending", 2), kAnsRID, kAnsK, 975)},
  };
  // The control: the same helper with a permitted answer opens, so the refusals that follow are
  // due to what each case changes.
  ASSERT_OK(device.OpenAnswerV2(SealRaw(hub, device.Public(), 2, p("pending", 2)), kAnsRID));
  for (const auto& c : v2_refused) {
    EXPECT_TRUE(device.OpenAnswerV2(c.blob, kAnsRID).error().SameAs(ErrAnswerDoesNotOpen)) << c.what;
  }
  // One byte of "p" changed after signing, the JSON still sound.
  {
    std::string text = p("pending", 2);
    std::string m = kAnsRID + std::string(1, '\0') + device.Public() + text;
    auto sig = hub.SignApp("ks-join-2 answer", m);
    // The new name has the same length and keeps the JSON valid, which leaves the signature as the
    // only thing that can fail.
    text.replace(text.find("hub-a"), 5, "hub-b");
    OrderedJson w;
    w["p"] = text;
    w["s"] = KeyText(*sig);
    std::string wire = DumpJSON(w), padded(976, '\0');
    padded[0] = char(wire.size() >> 8);
    padded[1] = char(wire.size());
    std::copy(wire.begin(), wire.end(), padded.begin() + 2);
    auto blob = keys::SealBase(keys::HPKEAEAD::kAES256GCM, device.Public(),
                               "ks-join-2 answer" + std::string(1, '\0') + kAnsRID, "", padded);
    EXPECT_TRUE(device.OpenAnswerV2(*blob, kAnsRID).error().SameAs(ErrAnswerDoesNotOpen));
  }

  // Version 1: bound to K and the notice's hub key.
  auto v1 = device.OpenAnswer(SealRaw(hub, device.Public(), 1, p("denied", 1)), kAnsRID, kAnsK, hub.Public());
  // A denial is allowed in version 1, while the table above expects version 2 to refuse it.
  ASSERT_OK(v1);
  EXPECT_EQ(v1->Kind, "denied");
  // With another notice key the context differs, so this fails at decryption.
  EXPECT_TRUE(device.OpenAnswer(SealRaw(hub, device.Public(), 1, p("denied", 1)), kAnsRID, std::string(32, 'J'), hub.Public())
                  .error()
                  .SameAs(ErrAnswerDoesNotOpen));
  // Here the message decrypts, as K and the ID are right, but the signature does not verify under
  // the stranger's key.
  e2e::Identity stranger = *e2e::Identity::New();
  EXPECT_FALSE(device.OpenAnswer(SealRaw(hub, device.Public(), 1, p("denied", 1)), kAnsRID, kAnsK, stranger.Public()));
  std::string padded_pk = p("pending", 1);
  // The altered text is signed as it stands, so the signature holds and only the exact comparison
  // of the key text refuses it.
  padded_pk.replace(padded_pk.find(pk), pk.size(), pk + "=");
  EXPECT_FALSE(device.OpenAnswer(SealRaw(hub, device.Public(), 1, padded_pk), kAnsRID, kAnsK, hub.Public()));
  // An approval needs a pairing code in version 1; the next check adds one and opens.
  EXPECT_FALSE(device.OpenAnswer(SealRaw(hub, device.Public(), 1, p("approved", 1)), kAnsRID, kAnsK, hub.Public()));
  ASSERT_OK(device.OpenAnswer(SealRaw(hub, device.Public(), 1, p("approved", 1, R"(,"code":"C")")), kAnsRID, kAnsK,
                              hub.Public()));
  // A version 2 answer is no version 1 answer.
  auto v2 = SealAnswerV2(&hub, device.Public(), "", Answer{0, "pending", kAnsRID, "hub-a", "", "", "", "", "", 0});
  // The context strings of the two versions differ, so it already fails to decrypt.
  EXPECT_FALSE(device.OpenAnswer(*v2, kAnsRID, kAnsK, hub.Public()));
}

}  // namespace
}  // namespace kestiva::join
