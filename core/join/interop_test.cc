// Join values, answers and the typed-code exchange against fixtures made
// by testing/e2e_vectors with independent implementations.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/encryption/base64.h"
#include "core/join/answer.h"
#include "core/join/join.h"
#include "core/join/pake.h"

namespace kestiva::join {
namespace {

// Parses the file afresh on each call and returns the document by value, so no test can see
// changes made by another.
Json JoinFixtures() {
  std::ifstream in(std::string(KESTIVA_E2E_VECTORS) + "/fixtures.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return *ParseJSON(ss.str());
}
// Fixtures hold keys, nonces and digests as hex, read through X, and sealed answers as standard
// base64, read through B.
std::string X(const Json& v) { return *keys::DecodeHex(v.get<std::string>()); }
std::string B(const Json& v) { return *encryption::Base64Decode(v.get<std::string>()); }

TEST(JoinInteropTest, DerivedValuesMatch) {
  const Json v = JoinFixtures()["join_values"];
  const std::string hub = X(v["hub_pub"]), dev = X(v["device_pub"]), nonce = X(v["nonce"]);
  const std::string rid = v["rid"];
  // SAS takes the hub key before the device key, Proof the device key before the hub key. Both are
  // plain strings, so the compiler does not catch a swap; only these values do.
  EXPECT_EQ(SAS(hub, dev, nonce), v["sas"]);
  EXPECT_EQ(Proof(nonce, rid, dev, hub), v["proof"]);
  EXPECT_EQ(BindTag(X(v["notice_key"]), dev), v["bind_tag"]);
  EXPECT_EQ(EmailTag(nonce, " Ann@Example.com"), v["email_tag"]);
}

TEST(JoinInteropTest, AnswersSealedByThePeerOpen) {
  const Json f = JoinFixtures();
  // A reference into f, which is why the whole document is kept in a named object: a reference
  // into the temporary returned by JoinFixtures() would dangle.
  const Json& v = f["join_values"];
  auto device = DeviceKey::FromPrivate(X(v["device_priv"]));
  ASSERT_OK(device);
  EXPECT_EQ(device->Public(), X(v["device_pub"]));
  auto pending = device->OpenAnswerV2(B(f["answers"]["pending"]), v["rid"].get<std::string>());
  ASSERT_OK(pending);
  EXPECT_EQ(pending->first.Kind, "pending");
  EXPECT_EQ(pending->first.HubID, "hub-fixture");
  EXPECT_EQ(pending->second, X(v["hub_pub"]));
  auto approved = device->OpenAnswerV2(B(f["answers"]["approved"]), v["rid"].get<std::string>());
  ASSERT_OK(approved);
  EXPECT_EQ(approved->first.HubURL, f["answers"]["hub_url"]);
  // Opening the answer does not reveal the pair code, which is sealed a second time under the
  // notice key.
  EXPECT_EQ(*OpenSealedCode(&approved->first, X(v["notice_key"])), f["answers"]["pair_code"]);
  // The same blob with another well-formed request id has to fail, which shows that the id takes
  // part in the opening.
  EXPECT_FALSE(device->OpenAnswerV2(B(f["answers"]["approved"]), "ffffffffffffffffffffffffffffffff"));
}

TEST(JoinInteropTest, TheTypedCodeTranscriptIsThePeers) {
  const Json p = JoinFixtures()["pake"];
  EXPECT_EQ(keys::Hex(PakeM()), p["M"]);
  EXPECT_EQ(keys::Hex(PakeN()), p["N"]);
  const std::string rid = p["rid"], dev = X(p["device_pub"]);
  Secret w = PakePassword(p["code"].get<std::string>(), rid, dev);
  EXPECT_EQ(keys::Hex(std::string(w.begin(), w.end())), p["w"]);
  PakeClient c = PakeClientWithScalar(p["code"].get<std::string>(), rid, dev, X(p["x"]));
  EXPECT_EQ(keys::Hex(c.Message()), p["X"]);
  // Takes its inputs from the fixtures rather than from c, so a fault in the key derivation shows
  // apart from one in the client.
  PakeKeys k = DerivePakeKeys(rid, dev, X(p["X"]), X(p["w"]), X(p["Y"]), X(p["Z"]));
  EXPECT_EQ(keys::Hex(std::string(k.tt.begin(), k.tt.end())), p["tt"]);
  EXPECT_EQ(keys::Hex(std::string(k.enc.begin(), k.enc.end())), p["enc"]);
  auto r = c.Finish(X(p["Y"]), X(p["confirm"]), X(p["box"]));
  ASSERT_OK(r);
  EXPECT_EQ(r->PairCode, p["pair_code"]);
  EXPECT_EQ(r->HubID, p["hub_id"]);
  EXPECT_EQ(r->HubPK, X(p["hub_pub"]));
  EXPECT_EQ(keys::Hex(std::string(r->BindKey.begin(), r->BindKey.end())), p["bind"]);
  // A code one digit off does not finish the same transcript.
  PakeClient off = PakeClientWithScalar("482 914", rid, dev, X(p["x"]));
  // Scalar, request id and device key are unchanged, so the code alone causes the failure, and it
  // has to be reported as ErrCodeMismatch.
  EXPECT_TRUE(off.Finish(X(p["Y"]), X(p["confirm"]), X(p["box"])).error().SameAs(ErrCodeMismatch));
}

}  // namespace
}  // namespace kestiva::join
