// The sealed channel against an independent implementation: fixtures made
// by testing/e2e_vectors with @hpke/core, @hpke/dhkem-x25519 and
// @noble/curves.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/e2e/config.h"
#include "core/e2e/envelope.h"
#include "core/e2e/ring.h"
#include "core/encryption/base64.h"
#include "testing/tempdir.h"

namespace kestiva::e2e {
namespace {

Json Fixtures() {
  std::ifstream in(std::string(KESTIVA_E2E_VECTORS) + "/fixtures.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return *ParseJSON(ss.str());
}
std::string Unhex(const Json& v) { return *keys::DecodeHex(v.get<std::string>()); }
std::string Unb64(const Json& v) { return *encryption::Base64Decode(v.get<std::string>()); }

// The peer's request is opened with the peer's own epoch key, and the answer is then checked in
// both directions against the peer's bytes.
TEST(InteropTest, EnvelopesSealedByThePeerOpenAndOurAnswerIsItsAnswerByteForByte) {
  const Json f = Fixtures()["envelope"];
  testing::TempDir tmp;
  FakeClock clock(TimePoint(std::chrono::seconds(1700000000)));
  const uint32_t kid = f["kid"].get<uint32_t>();
  // The key must be on disk under its id before Ring::Open, which loads it from the directory. Its
  // creation time equals the clock's, so it has no age when the ring opens.
  ASSERT_OK(WriteKeyFile(tmp.path() + "/" + std::to_string(kid) + ".key", Unhex(f["epoch_priv"]),
                         1700000000, kid, nullptr));
  auto ring = Ring::Open(tmp.path(), nullptr, &clock);
  ASSERT_OK(ring);

  const std::string request = Unb64(f["request"]);
  auto opened = OpenRequest(request, f["hub_id"].get<std::string>(), **ring);
  ASSERT_OK(opened);
  auto head = ParseJSON(f["head"].get<std::string>());
  EXPECT_EQ(opened->head.M, (*head)["m"]);
  EXPECT_EQ(opened->head.P, (*head)["p"]);
  EXPECT_EQ(opened->head.Q, (*head)["q"]);
  EXPECT_EQ(opened->head.TS, (*head)["ts"].get<int64_t>());
  EXPECT_EQ(opened->head.RID, (*head)["rid"]);
  EXPECT_EQ(opened->head.H.at("Authorization"), std::vector<std::string>{"Bearer fixture"});
  EXPECT_EQ(opened->Body.size(), f["body_size"].get<size_t>());
  // The fixture holds the body's size and hash rather than the body, so the content is compared
  // through SHA-256.
  EXPECT_EQ(keys::Hex(keys::SHA256({opened->Body})), f["body_sha256"]);
  // Comparing the exported secret directly separates a fault in the key schedule from one in the
  // answer's framing.
  EXPECT_EQ(keys::Hex(std::string(opened->secret.begin(), opened->secret.end())), f["secret"]);
  EXPECT_TRUE(Is(OpenRequest(request, "another-hub", **ring).error(), ErrBadEnvelope));

  // Our answer with the peer's response nonce is the peer's answer.
  auto rhead = ParseJSON(f["response_head"].get<std::string>());
  RespHead rh{(*rhead)["s"].get<int>(), {{"Content-Type", {"application/json"}}}};
  const std::string nonce = Unhex(f["response_nonce"]);
  // The nonce is the only random part of an answer. With it fixed, the secret, the encapsulated
  // key and the plaintext decide every byte, including the order of members in the head's JSON.
  auto ours = SealResponse(*opened, rh, f["response_body"].get<std::string>(),
                           [&](size_t) -> Result<std::string> { return nonce; });
  ASSERT_OK(ours);
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing both binary envelopes.
  EXPECT_TRUE(*ours == Unb64(f["response"]));

  // And the client side opens the peer's answer with the request's context.
  ClientContext ctx(opened->Enc, opened->secret);
  auto back = ctx.OpenResponse(Unb64(f["response"]));
  ASSERT_OK(back);
  EXPECT_EQ(back->head.S, 201);
  EXPECT_EQ(back->body, f["response_body"]);
}

TEST(InteropTest, TheHubsSignedConfigurationVerifiesAndItsFingerprintMatches) {
  const Json f = Fixtures()["config"];
  auto cfg = Config::UnmarshalJSON(f["text"].get<std::string>());
  ASSERT_OK(cfg);
  auto pin = ParsePin(f["pin"].get<std::string>());
  ASSERT_OK(pin);
  // The time is fixed because the check depends on it; the machine's clock would make the result
  // change with the day of the run.
  auto v = VerifyConfig(&*cfg, *pin, "hub-fixture", TimePoint(std::chrono::seconds(1700000000)));
  ASSERT_OK(v);
  EXPECT_EQ(v->key.Kid, 7u);
  EXPECT_EQ(Fingerprint(*pin), f["fingerprint"]);
  Config tampered = *cfg;
  // One second's change after signing is enough to break the signature, while the untouched copy
  // verified above.
  tampered.Time++;
  EXPECT_TRUE(VerifyConfig(&tampered, *pin, "", TimePoint(std::chrono::seconds(1700000000))).error().SameAs(ErrBadConfigSignature));
}

}  // namespace
}  // namespace kestiva::e2e
