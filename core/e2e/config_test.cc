/*
 * Tests the signed hub configuration and the identity files with freshly made keys and a temporary
 * directory. The verification test edits copies of a plain and a rotated configuration and checks
 * which error wins, or which epoch key and new pin come out. Others cover the JSON form, pins,
 * fingerprints and application signatures. The last test takes one directory through create,
 * reload, rotate and damage, so its steps build on each other and must stay in order.
 */
#include "core/e2e/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/e2e/fake_sealer_test.h"
#include "core/e2e/internal.h"
#include "testing/tempdir.h"

namespace kestiva::e2e {
namespace {

const TimePoint kCfgNow = TimePoint(std::chrono::seconds(1700000000));

Identity MustIdentity() { return *Identity::New(); }

Config SignedConfig(const Identity& id, std::string hub = "hub-a", int64_t not_after = 1700000000 + 3600) {
  Config c;
  c.HubID = std::move(hub);
  // Key 7 stands first and expires at not_after, while key 6 expires 999999 seconds later. The
  // table needs this to show that the place in the list, not the later expiry, makes a key
  // current.
  c.Keys = {Key{7, std::string(32, 'p'), not_after}, Key{6, std::string(32, 'q'), not_after + 999999}};
  c.Time = 1700000000;
  EXPECT_OK(SignConfig(id, c));
  return c;
}

TEST(ConfigTest, VerifyTable) {
  Identity id = MustIdentity();
  Identity next = MustIdentity();
  Config plain = SignedConfig(id);
  Config rotated;
  rotated.HubID = "hub-a";
  rotated.Keys = plain.Keys;
  rotated.Time = plain.Time;
  // The old key vouches for the new one up to and including kCfgNow, and the new key then signs
  // the whole configuration. A device pinned to the old key depends on both signatures.
  rotated.Rot = NewRotation(id, next.Public(), 1700000000);
  ASSERT_OK(SignConfig(next, rotated));

  // Takes its Config by value, so an edit never reaches `plain` or `rotated`. An edit leaves Sig
  // stale unless the lambda signs again, as the "no keys" row does to get past the signature
  // check.
  auto flip = [](Config c, auto edit) {
    edit(c);
    return c;
  };
  // Rows with several faults fix the order of the checks: "version 2 first" also has a damaged
  // signature and a wrong hub, yet the version error must win. The first key ends at kCfgNow +
  // 3600; 540 seconds later it is within the 600 seconds allowed, 660 seconds later it is not, and
  // key 6 does not step in.
  struct Case {
    const char* what;
    Config cfg;
    std::string pin;
    std::string hub;
    TimePoint now;
    Error want;
    bool new_pin = false;
  } cases[] = {
      {"same key, no rotation", plain, id.Public(), "hub-a", kCfgNow, {}},
      {"empty hub id accepts any", plain, id.Public(), "", kCfgNow, {}},
      {"other hub", plain, id.Public(), "b", kCfgNow, ErrHubMismatch},
      {"version 2 first", flip(plain, [](Config& c) { c.V = 2; c.Sig[0] ^= 1; }), id.Public(), "x", kCfgNow, ErrConfigVersion},
      {"pin of 31 bytes", plain, id.Public().substr(0, 31), "", kCfgNow, ErrPinMismatch},
      {"another identity", plain, next.Public(), "", kCfgNow, ErrPinMismatch},
      {"hub id changed", flip(plain, [](Config& c) { c.HubID = "hub-b"; }), id.Public(), "", kCfgNow, ErrBadConfigSignature},
      {"key changed", flip(plain, [](Config& c) { c.Keys[1].Pub[3] ^= 1; }), id.Public(), "", kCfgNow, ErrBadConfigSignature},
      {"time changed", flip(plain, [](Config& c) { c.Time++; }), id.Public(), "", kCfgNow, ErrBadConfigSignature},
      {"rotation added", flip(plain, [&](Config& c) { c.Rot = rotated.Rot; }), id.Public(), "", kCfgNow, ErrBadConfigSignature},
      {"rotation on its last second", rotated, id.Public(), "hub-a", kCfgNow, {}, true},
      {"rotation one second late", rotated, id.Public(), "hub-a", kCfgNow + std::chrono::seconds(1), ErrPinMismatch},
      {"rotation signed by another key", flip(rotated, [&](Config& c) { c.Rot = NewRotation(next, next.Public(), 1700000000); }),
       id.Public(), "", kCfgNow, ErrPinMismatch},
      {"current key 9 min past", plain, id.Public(), "", kCfgNow + std::chrono::seconds(3600 + 540), {}},
      {"current key 11 min past, a later key still valid", plain, id.Public(), "",
       kCfgNow + std::chrono::seconds(3600 + 660), ErrNoCurrentKey},
      {"no keys", flip(plain, [&](Config& c) { c.Keys.clear(); ASSERT_OK(SignConfig(id, c)); }), id.Public(), "", kCfgNow,
       ErrNoCurrentKey},
  };
  for (const auto& c : cases) {
    auto v = VerifyConfig(&c.cfg, c.pin, c.hub, c.now);
    if (c.want) {
      ASSERT_FALSE(v) << c.what;
      EXPECT_TRUE(v.error().SameAs(c.want)) << c.what << ": " << v.error().Message();
      continue;
    }
    ASSERT_OK(v) << c.what;
    EXPECT_EQ(v->key.Kid, 7u) << c.what;
    EXPECT_EQ(v->NewPin, c.new_pin ? next.Public() : "") << c.what;
  }
  EXPECT_TRUE(VerifyConfig(nullptr, id.Public(), "", kCfgNow).error().SameAs(ErrBadConfigSignature));
}

TEST(ConfigTest, WireFormRoundTripsAndRefusesMalformedMembers) {
  Identity id = MustIdentity();
  Config c = SignedConfig(id);
  // NotAfter 5 is long past, which does not matter here because encoding and decoding do not judge
  // expiry. Sig covers Rot, so the configuration has to be signed again once it is set.
  c.Rot = NewRotation(MustIdentity(), id.Public(), 5);
  ASSERT_OK(SignConfig(id, c));
  auto back = Config::UnmarshalJSON(c.MarshalJSON());
  ASSERT_OK(back);
  EXPECT_EQ(back->CanonicalBytes(), c.CanonicalBytes());
  EXPECT_EQ(back->Sig, c.Sig);
  Json j = *ParseJSON(c.MarshalJSON());
  EXPECT_EQ(c.MarshalJSON().substr(0, 15), R"({"v":1,"hubId":)");

  Config empty;
  ASSERT_OK(SignConfig(id, empty));
  EXPECT_NE(empty.MarshalJSON().find(R"("keys":[])"), std::string::npos);
  EXPECT_EQ(empty.MarshalJSON().find("rot"), std::string::npos);

  // Works on a copy of the parsed document, so each case holds a single fault and the error must
  // name that member.
  auto edit = [&](const std::function<void(Json&)>& f) {
    Json e = j;
    f(e);
    return e.dump();
  };
  // A 32-byte key takes 43 base64url characters, so 42 are too few. Padding is refused here
  // although ParsePin accepts it, and "AAAA" decodes, but to 3 bytes only.
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {edit([](Json& e) { e["ik"] = e["ik"].get<std::string>().substr(0, 42); }), "e2e: config ik malformed"},
      {edit([](Json& e) { e["ik"] = e["ik"].get<std::string>() + "="; }), "e2e: config ik malformed"},
      {edit([](Json& e) { e.erase("sig"); }), "e2e: config sig malformed"},
      {edit([](Json& e) { e["keys"][1]["pub"] = "AAAA"; }), "e2e: config key pub malformed"},
      {edit([](Json& e) { e["rot"]["prev"] = "+/+/"; }), "e2e: config rot.prev malformed"},
      {edit([](Json& e) { e["rot"]["sig"] = ""; }), "e2e: config rot.sig malformed"},
  };
  for (const auto& k : cases) {
    auto r = Config::UnmarshalJSON(k.doc);
    ASSERT_FALSE(r) << k.want;
    EXPECT_EQ(r.error().Message(), k.want);
  }
  EXPECT_FALSE(Config::UnmarshalJSON("{\"v\":"));
  EXPECT_FALSE(Config::UnmarshalJSON(edit([](Json& e) { e["time"] = "soon"; })));
}

TEST(ConfigTest, PinsFingerprintsAndApplicationSignatures) {
  const std::string key = std::string(32, '\x11');
  const std::string text = keys::Base64URL(key);
  for (const std::string& ok : {text, "  " + text + "\n", text + "==", text + "="}) {
    auto p = ParsePin(ok);
    ASSERT_OK(p) << ok;
    EXPECT_EQ(*p, key);
  }
  std::string std_alphabet = text;
  std_alphabet[0] = '+';
  for (const std::string& bad : {std_alphabet, text.substr(0, 42), std::string("")}) {
    EXPECT_EQ(ParsePin(bad).error().Message(), "e2e: pin must be base64url of a 32-byte key") << bad;
  }

  for (int i = 0; i < 20; ++i) {
    std::string fp = Fingerprint(std::string(32, static_cast<char>(i)));
    ASSERT_EQ(fp.size(), 24u);
    for (size_t k = 0; k < fp.size(); ++k) {
      if (k % 5 == 4) {
        EXPECT_EQ(fp[k], '-');
      } else {
        // Crockford base32 leaves out I, L, O and U; the "-" in the set also catches a separator
        // in the wrong place.
        EXPECT_EQ(std::string("ILOU-").find(fp[k]), std::string::npos) << fp;
      }
    }
  }

  Identity id = MustIdentity();
  // The reserved part is a plain prefix, so a label with another version number such as "ks-e2e-2
  // x" is refused too, and so is an empty label.
  for (const char* reserved : {"", "ks-e2e", "ks-e2e-1 config", "ks-e2e-2 x"}) {
    auto s = id.SignApp(reserved, "m");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().SameAs(ErrReservedLabel));
  }
  auto sig = id.SignApp("ks-join-2 answer", "m");
  ASSERT_OK(sig);
  EXPECT_TRUE(VerifyApp(id.Public(), "ks-join-2 answer", "m", *sig));
  // First the label and then the message is changed alone, so the signature must cover both. A key
  // of 31 bytes gives false, not an error.
  EXPECT_FALSE(VerifyApp(id.Public(), "ks-join-1 answer", "m", *sig));
  EXPECT_FALSE(VerifyApp(id.Public(), "ks-join-2 answer", "m2", *sig));
  EXPECT_FALSE(VerifyApp(id.Public().substr(0, 31), "ks-join-2 answer", "m", *sig));
  EXPECT_EQ(Identity::FromSeed("short").error().Message(), "e2e: identity seed must be 32 bytes");
}

TEST(IdentityFilesTest, CreateLoadRotateAndSealedFiles) {
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/e2e";
  FakeSealer sealer;
  auto first = LoadOrCreateIdentity(dir, &sealer);
  ASSERT_OK(first);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/identity.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto pub_text = ReadKeyFile(dir + "/identity.pub");
  ASSERT_OK(pub_text);
  EXPECT_EQ(*pub_text, keys::Base64URL(first->Public()) + "\n");
  EXPECT_EQ(*ReadIdentityPub(dir), first->Public());
  // The seed is sealed: the file holds no plain copy of it.
  EXPECT_EQ(ReadKeyFile(dir + "/identity.key")->find(keys::Base64URL(first->Seed())), std::string::npos);

  auto again = LoadOrCreateIdentity(dir, &sealer);
  ASSERT_OK(again);
  EXPECT_EQ(again->Public(), first->Public());
  EXPECT_EQ(*ReadKeyFile(dir + "/identity.pub"), *pub_text);

  // Neither a missing sealer nor a different one may lead to a new identity, which would replace
  // the sealed seed. Only the start of the second error is compared, since the cause follows it.
  auto unsealed = LoadOrCreateIdentity(dir, nullptr);
  ASSERT_FALSE(unsealed);
  EXPECT_EQ(unsealed.error().Message(), "e2e: " + dir + "/identity.key is sealed but no sealer is configured");
  FakeSealer other_vault;
  auto wrong = LoadOrCreateIdentity(dir, &other_vault);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message().rfind("e2e: open " + dir + "/identity.key: ", 0), 0u);

  auto next = RotateIdentity(dir, &sealer, kCfgNow);
  ASSERT_OK(next);
  EXPECT_NE(next->Public(), first->Public());
  EXPECT_EQ(*ReadIdentityPub(dir), next->Public());
  ASSERT_EQ(::stat((dir + "/identity.rot.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The statement runs for 30 days from the rotation and its last second still counts: exactly 30
  // days later it loads, one second more and it does not.
  auto rot = LoadRotation(dir, next->Public(), kCfgNow + std::chrono::hours(24 * 30));
  ASSERT_TRUE(rot);
  EXPECT_EQ(rot->Prev, first->Public());
  EXPECT_FALSE(LoadRotation(dir, next->Public(), kCfgNow + std::chrono::hours(24 * 30) + std::chrono::seconds(1)));
  EXPECT_FALSE(LoadRotation(dir, first->Public(), kCfgNow));  // a statement for another identity never verifies
  EXPECT_FALSE(LoadRotation(tmp.path() + "/none", next->Public(), kCfgNow));

  // A configuration carrying the loaded statement moves a device pinned to
  // the old key.
  Config c = SignedConfig(*next, "hub-a", UnixSeconds(kCfgNow) + 3600);
  c.Rot = rot;
  ASSERT_OK(SignConfig(*next, c));
  auto v = VerifyConfig(&c, first->Public(), "hub-a", kCfgNow);
  ASSERT_OK(v);
  EXPECT_EQ(v->NewPin, next->Public());

  // Broken key files fail the load; only a missing one makes a new identity.
  std::ofstream(dir + "/identity.key") << "{not json";
  auto broken = LoadOrCreateIdentity(dir, &sealer);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message().rfind("e2e: " + dir + "/identity.key: ", 0), 0u);
}

}  // namespace
}  // namespace kestiva::e2e
