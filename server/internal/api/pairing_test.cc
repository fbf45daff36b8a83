// Sign-in, refresh and pairing over the real chain.
#include <gtest/gtest.h>

#include "core/encryption/base64.h"
#include "server/internal/api/hub_test.h"

namespace kestiva::server::api {
namespace {

// Reads the control database directly, for rows that the HTTP answers do not show.
int64_t Count(TestHub& hub, const std::string& sql) {
  return hub.store().backend().Control().With([&](db::Conn& c) { return c.QueryRow(sql).Int64(0); });
}

// The default name has a double blank and a trailing tab on purpose: the hub should store "My
// laptop\t" as "My laptop".
std::string PairNewBody(const std::string& device_id, const std::string& name = "My  laptop\t") {
  OrderedJson j;
  j["deviceId"] = device_id;
  j["publicKey"] = "aa";
  j["deviceName"] = name;
  return DumpJSON(j);
}

TEST(PairNewTest, FirstDeviceOnTheHubsMachine) {
  TestHub hub;
  struct Case {
    const char* name;
    Via via;
    std::string body;
    int status;
    std::string error;
  };
  // None of these may leave anything behind. The first uses the id "d1", which the successful
  // request below needs to find free, and the single device_enrolled event at the end shows that
  // no refused case enrolled a device.
  const Case cases[] = {
      {"through the sealed channel", Via::kSealed, PairNewBody("d1"), 403, "loopback_only"},
      {"an empty body", Via::kLoopback, "", 400, "invalid_device_id"},
      {"a 129-character id", Via::kLoopback, PairNewBody(std::string(129, 'x')), 400, "invalid_device_id"},
      {"a blank in the id", Via::kLoopback, PairNewBody("my laptop"), 400, "invalid_device_id"},
  };
  for (const Case& c : cases) {
    Answer a = hub.Send(c.via, "POST", "/pair/new", c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.json().value("error", ""), c.error) << c.name;
  }
  Answer ok = hub.Send(Via::kLoopback, "POST", "/pair/new", PairNewBody("d1"));
  ASSERT_EQ(ok.status, 200);
  Json j = ok.json();
  // Nine characters is the length of a code written like AAAA-AAAA.
  EXPECT_EQ(j["code"].get<std::string>().size(), 9u);
  auto info = hub.store().ResolveSessionInfo(j["accessToken"]);
  ASSERT_OK(info);
  EXPECT_TRUE(info->E2E);  // issued over loopback
  // The user id comes from the session, as the answer of /pair/new does not carry it.
  auto devices = hub.store().ListDevices(info->UserID, "");
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].Name, "My laptop");
  auto enrolled = hub.Events("device_enrolled");
  ASSERT_EQ(enrolled.size(), 1u);
  EXPECT_EQ(enrolled[0].Message, "first device established a sync user");
  EXPECT_EQ(enrolled[0].Detail, R"({"deviceId":"d1"})");
}

TEST(ClaimTest, SealedClaimGetsTheEscrowedKey) {
  TestHub hub;
  Answer first = hub.Send(Via::kLoopback, "POST", "/pair/new", PairNewBody("desk"));
  const std::string access = first.json()["accessToken"];
  const std::string dek = encryption::Base64Encode(std::string(32, 'D'));
  // The key is sent with a blank on either side. The claim below gets it back without them, so the
  // escrow route has to accept and strip such padding.
  ASSERT_EQ(hub.Send(Via::kLoopback, "POST", "/keys/escrow", R"({"dek":" )" + dek + R"( "})", access).status, 204);
  const std::string code = hub.Send(Via::kSealed, "POST", "/pair/code", "{}", access).json()["code"];

  // Lower case and a trailing blank stand for a code typed by hand, which has to be accepted all
  // the same.
  std::string lower = code;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  OrderedJson claim;
  claim["code"] = lower + " ";
  claim["deviceId"] = "phone-or-laptop";
  claim["publicKey"] = "bb";
  claim["deviceName"] = "Laptop";
  Answer claimed = hub.Send(Via::kSealed, "POST", "/pair/claim", DumpJSON(claim));
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  EXPECT_EQ(claimed.json().value("dek", ""), dek);
  auto info = hub.store().ResolveSessionInfo(claimed.json()["accessToken"]);
  EXPECT_TRUE(info->E2E);
  // An empty scope marks an ordinary device; the phone claim below gets "lumbet" instead.
  EXPECT_EQ(info->Scope, "");
  EXPECT_EQ(hub.Events("key_served_pairing").size(), 1u);
  // The code is spent.
  Answer twice = hub.Send(Via::kSealed, "POST", "/pair/claim", DumpJSON(claim));
  EXPECT_EQ(twice.status, 401);
  EXPECT_EQ(twice.body, "pairing failed\n");

  // A phone claim gets the phone scope.
  const std::string phone_code =
      hub.Send(Via::kSealed, "POST", "/pair/code", R"({"lumbet":true})", access).json()["code"];
  // The claim itself does not mention "lumbet", so the scope checked below can only come from the
  // code.
  claim["code"] = phone_code;
  claim["deviceId"] = "phone-1";
  Answer phone = hub.Send(Via::kSealed, "POST", "/pair/claim", DumpJSON(claim));
  ASSERT_EQ(phone.status, 200);
  EXPECT_EQ(hub.store().ResolveSessionInfo(phone.json()["accessToken"])->Scope, "lumbet");
}

TEST(ClaimTest, FailuresAndTheirAnswers) {
  TestHub hub;
  TestHub::Device d = hub.NewDevice();
  // Mints a new code on each call, so that no case fails merely because an earlier one spent its
  // code.
  auto code = [&] { return hub.Send(Via::kSealed, "POST", "/pair/code", "{}", d.access).json()["code"].get<std::string>(); };
  // Leaves joinBind out when it is empty, as a device that did not come through a join would.
  auto claim = [&](const std::string& c, const std::string& device, const std::string& bind = "") {
    OrderedJson j;
    j["code"] = c;
    j["deviceId"] = device;
    if (!bind.empty()) j["joinBind"] = bind;
    return hub.Send(Via::kSealed, "POST", "/pair/claim", DumpJSON(j));
  };
  EXPECT_EQ(claim(code(), std::string(129, 'a')).json().value("error", ""), "invalid_device_id");
  TestHub::Device other = hub.NewDevice();
  // The id belongs to another user's device, so a valid code alone must not take it over.
  Answer taken = claim(code(), other.device);
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.json().value("error", ""), "device_id_in_use");
  EXPECT_EQ(hub.Send(Via::kSealed, "POST", "/pair/claim", "{not json").body, "bad request\n");
  // The body comes to 16411 bytes, past the 16384 that pairClaim reads, so it is refused as a bad
  // request before any code is looked up.
  EXPECT_EQ(hub.Send(Via::kSealed, "POST", "/pair/claim", "{\"code\":\"" + std::string(16400, 'x') + "\"}").status,
            400);

  // A store failure while claiming answers 500 and spends nothing.
  const std::string c = code();
  // The trigger makes each insert into sessions fail, so the claim breaks inside its transaction
  // and has to roll back. With the trigger gone, the same code and device id succeed.
  ASSERT_OK(hub.store().backend().Control().With([](db::Conn& conn) {
    return conn.ExecScript("CREATE TRIGGER boom BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  }));
  EXPECT_EQ(claim(c, "new-device").status, 500);
  ASSERT_OK(hub.store().backend().Control().With([](db::Conn& conn) { return conn.ExecScript("DROP TRIGGER boom"); }));
  EXPECT_EQ(claim(c, "new-device").status, 200);

  // Superseded join bindings, and the claimed hook.
  std::vector<std::string> joined;
  // The hooks take effect at the restart below. The device's session is kept in the store, so its
  // access token can still mint codes afterwards.
  hub.configure = [&](Server& s) {
    s.JoinBindSuperseded = [](const std::string& bind) { return bind == "old"; };
    s.JoinClaimed = [&](const std::string&, const std::string& bind, const std::string& device, const std::string&) {
      joined.push_back(bind + ":" + device);
    };
  };
  hub.Restart();
  EXPECT_EQ(claim(code(), "x1", "old").json().value("error", ""), "superseded");
  EXPECT_EQ(claim(code(), "x2", "fresh").status, 200);
  // Only the successful claim reaches the hook; the superseded one must not be announced.
  EXPECT_EQ(joined, std::vector<std::string>{"fresh:x2"});
}

TEST(ClaimTest, ThrottlePerSourceEvictsOldestAddresses) {
  // The clock first: it outlives the hub that reads it.
  FakeClock clock;
  TestHub hub;
  hub.server().clock = &clock;
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(hub.server().allowPairClaim("198.51.100.1"));
  EXPECT_FALSE(hub.server().allowPairClaim("198.51.100.1"));
  clock.Advance(std::chrono::minutes(5));
  EXPECT_FALSE(hub.server().allowPairClaim("198.51.100.1"));  // refused attempts do not extend the wait
  clock.Advance(std::chrono::minutes(5));
  // Exactly ten minutes after the first thirty attempts they no longer count, so the edge of the
  // window already lets a claim through.
  EXPECT_TRUE(hub.server().allowPairClaim("198.51.100.1"));
  // Thousands of other addresses push the oldest out instead of wiping
  // everyone's counters at once: a busy address stays refused.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(hub.server().allowPairClaim("198.51.100.2"));
  // The index is split over the last two numbers to make each address distinct: 300 gives
  // 10.0.1.44. With the 4095 newcomers, the busy address is the second oldest of 4097, so room can
  // be made without dropping it.
  for (int i = 0; i < 4095; ++i) {
    ASSERT_TRUE(hub.server().allowPairClaim("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
  }
  EXPECT_FALSE(hub.server().allowPairClaim("198.51.100.2"));
  // Over HTTP the 31st claim from one address is told to wait.
  hub.server().clock = &RealClock();
  int last = 0;
  // The code is made up, so the earlier claims fail as well. Only the last status is kept, and it
  // has to be the throttle's 429 rather than the 401 of a bad code.
  for (int i = 0; i < 31; ++i) last = hub.Send(Via::kSealed, "POST", "/pair/claim", R"({"code":"AAAA-AAAA","deviceId":"d"})").status;
  EXPECT_EQ(last, 429);
}

TEST(RefreshEndpointTest, RotationReplayAndReuse) {
  TestHub hub;
  Answer first = hub.Send(Via::kLoopback, "POST", "/pair/new", PairNewBody("desk"));
  const std::string refresh = first.json()["refreshToken"];
  const std::string body = R"({"refreshToken":")" + refresh + R"("})";
  // The same refresh token is sent twice, as by a client that lost the first answer.
  Answer a = hub.Send(Via::kSealed, "POST", "/session/refresh", body);
  Answer b = hub.Send(Via::kSealed, "POST", "/session/refresh", body);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);  // within the grace window: the same pair
  EXPECT_TRUE(hub.store().ResolveSessionInfo(a.json()["accessToken"])->E2E);
  // A blank token is refused before it reaches the rotation, so it is not counted; the count of 1
  // below depends on that.
  EXPECT_EQ(hub.Send(Via::kSealed, "POST", "/session/refresh", R"({"refreshToken":"  "})").status, 401);
  // After a restart the grace map is gone: the repeat is reuse.
  hub.Restart();
  Answer reuse = hub.Send(Via::kSealed, "POST", "/session/refresh", body);
  EXPECT_EQ(reuse.status, 401);
  EXPECT_EQ(reuse.body, "unauthorized\n");
  EXPECT_EQ(hub.Events("session_refresh_reused").size(), 1u);
  // Reuse also ends the pair that came from the proper rotation. A revoked token resolves to an
  // empty user, not to an error.
  EXPECT_EQ(hub.store().ResolveSessionInfo(a.json()["accessToken"])->UserID, "");
  // The first rejection since start reports at once.
  auto rejected = hub.Events("session_refresh_rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].Detail, R"({"count":1})");

  // A refresh token from before the sealed channel, sealed.
  TestHub::Device legacy = hub.NewDevice("", false);
  // The legacy device's token is valid, so the refusal comes from the missing E2E tag alone.
  Answer old = hub.Send(Via::kSealed, "POST", "/session/refresh", R"({"refreshToken":")" + legacy.refresh + R"("})");
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(old.json().value("error", ""), "legacy_session");
  // The row is still there: the refusal did not spend or delete the token.
  EXPECT_EQ(Count(hub, "SELECT COUNT(*) FROM sessions WHERE kind = 'refresh' AND e2e = 0"), 1);
}

TEST(ChallengeEndpointTest, LoopbackSignIn) {
  TestHub hub;
  Answer start = hub.Send(Via::kLoopback, "POST", "/auth/challenge/start", R"({"email":"ann@example.com"})");
  ASSERT_EQ(start.status, 200);
  EXPECT_EQ(start.json()["challengeId"].get<std::string>().size(), 36u);
  // The message of the auth layer reaches the caller as it stands, with the newline that Plain
  // adds.
  Answer bad = hub.Send(Via::kLoopback, "POST", "/auth/challenge/start", R"({"email":"nobody"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid email\n");
  // The challenge id is real and only the token is wrong, so the 401 comes from checking the token
  // and not from an unknown challenge.
  Answer wrong = hub.Send(Via::kLoopback, "POST", "/auth/challenge/verify",
                          R"({"challengeId":")" + start.json()["challengeId"].get<std::string>() + R"(","token":"x"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "verification failed\n");
}

}  // namespace
}  // namespace kestiva::server::api
