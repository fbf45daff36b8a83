// The sealed endpoint through the real dispatcher: envelopes sealed and
// opened by the device side of the protocol core.
#include <gtest/gtest.h>

#include <map>

#include "core/base/log_capture.h"
#include "server/internal/api/hub_test.h"

namespace kestiva::server::api {
namespace {

struct Inner {
  int status = 0;
  std::string body;
  e2e::HeaderMap headers;
  int outer = 0;
  std::string outer_body;
  Json json() const {
    auto j = ParseJSON(body);
    return j ? *j : Json();
  }
};

class SealedTest : public ::testing::Test {
 protected:
  e2e::Head Head(std::string method, std::string path, std::string token = "", std::string rid = "") {
    e2e::Head h;
    h.M = std::move(method);
    h.P = std::move(path);
    h.TS = UnixMillis(RealClock().Now());
    h.RID = rid.empty() ? e2e::NewRID() : rid;
    if (!token.empty()) h.H["Authorization"] = {"Bearer " + token};
    return h;
  }
  e2e::SealedRequest Seal(TestHub& hub, const e2e::Head& head, std::string body = "") {
    auto sealed = e2e::SealRequest(TestHub::kHubID, hub.e2e().Ring->Public().front(), head, std::move(body));
    EXPECT_OK(sealed);
    return std::move(*sealed);
  }
  Inner Post(TestHub& hub, const e2e::SealedRequest& s, std::vector<std::pair<std::string, std::string>> outer = {}) {
    net::Request req;
    req.method = "POST";
    req.url = hub.url() + "/e2e/v1";
    req.body = s.envelope;
    for (auto& [k, v] : outer) req.headers.Add(k, v);
    auto resp = client_.Do(Context::Background(), req);
    EXPECT_OK(resp);
    Inner out;
    if (!resp) return out;
    out.outer = resp->status;
    out.outer_body = resp->body;
    if (resp->status != 200) return out;
    EXPECT_EQ(resp->headers.Get("Content-Type"), "application/ks-e2e-1");
    EXPECT_EQ(resp->headers.Get("Cache-Control"), "no-store");
    auto opened = s.ctx.OpenResponse(resp->body);
    EXPECT_OK(opened);
    if (!opened) return out;
    out.status = opened->head.S;
    out.body = opened->body;
    out.headers = opened->head.H;
    return out;
  }

  net::Client client_{[] {
    net::ClientOptions o;
    o.control = {};
    return o;
  }()};
};

TEST_F(SealedTest, ReplayAndIdempotency) {
  TestHub hub;
  TestHub::Device d = hub.NewDevice();
  // One envelope twice: the second is a replay.
  e2e::SealedRequest once = Seal(hub, Head("GET", "/devices", d.access));
  Inner first = Post(hub, once);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.json()["devices"].size(), 1u);
  EXPECT_EQ(first.headers.count("X-Robots-Tag"), 0u);
  Inner again = Post(hub, once);
  EXPECT_EQ(again.outer, 200);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json().value("error", ""), "replay");

  // A POST retried in a fresh envelope under its request id runs once and
  // gets the first answer again.
  const std::string rid = e2e::NewRID();
  Inner a = Post(hub, Seal(hub, Head("POST", "/pair/code", d.access, rid), "{}"));
  Inner b = Post(hub, Seal(hub, Head("POST", "/pair/code", d.access, rid), "{}"));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(a.body, b.body);
  int64_t codes = hub.store().backend().Control().With(
      [](db::Conn& c) { return c.QueryRow("SELECT COUNT(*) FROM pairing_codes").Int64(0); });
  EXPECT_EQ(codes, 1);
  // Another session with the same request id is another request; so is a
  // GET, which is never idempotent.
  TestHub::Device other = hub.NewDevice("", true, d.user);
  Inner c = Post(hub, Seal(hub, Head("POST", "/pair/code", other.access, rid), "{}"));
  EXPECT_NE(c.body, a.body);
  Inner g1 = Post(hub, Seal(hub, Head("GET", "/devices", d.access, rid)));
  Inner g2 = Post(hub, Seal(hub, Head("GET", "/devices", d.access, rid)));
  EXPECT_EQ(g1.status, 200);
  EXPECT_EQ(g2.status, 200);
  // Unauthenticated writes never enter the cache.
  const size_t before = hub.e2e().idem.size();
  for (int i = 0; i < 5; ++i) Post(hub, Seal(hub, Head("POST", "/pair/code", "", "junk-" + std::to_string(i)), "{}"));
  EXPECT_EQ(hub.e2e().idem.size(), before);
}

// An open route's write runs once too: a claim whose answer was lost and
// that is sent again under its request id gets the tokens of the first
// (which spent the code). Anyone may send these, so only successes are
// kept, and only for the same body.
TEST_F(SealedTest, AClaimRetriedUnderItsRequestIDGetsTheKeptAnswer) {
  TestHub hub;
  TestHub::Device d = hub.NewDevice();
  Inner minted = Post(hub, Seal(hub, Head("POST", "/pair/code", d.access), "{}"));
  ASSERT_EQ(minted.status, 200);
  auto claim = [](const std::string& code) {
    return Json{{"code", code}, {"deviceId", "laptop-9"}, {"publicKey", "00"}, {"deviceName", "Laptop"}}.dump();
  };
  const std::string body = claim(minted.json()["code"]);
  const std::string rid = e2e::NewRID();
  Inner first = Post(hub, Seal(hub, Head("POST", "/pair/claim", "", rid), body));
  ASSERT_EQ(first.status, 200) << first.body;
  Inner retry = Post(hub, Seal(hub, Head("POST", "/pair/claim", "", rid), body));
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(retry.body, first.body);
  // Under another request id it is a new claim of a spent code.
  EXPECT_EQ(Post(hub, Seal(hub, Head("POST", "/pair/claim"), body)).status, 401);
  const size_t kept = hub.e2e().idem.size();
  // A refusal is not kept: the same request again is judged again.
  const std::string rid2 = e2e::NewRID();
  EXPECT_EQ(Post(hub, Seal(hub, Head("POST", "/pair/claim", "", rid2), claim("AAAA-BBBB"))).status, 401);
  EXPECT_EQ(Post(hub, Seal(hub, Head("POST", "/pair/claim", "", rid2), claim("AAAA-BBBB"))).status, 401);
  EXPECT_EQ(hub.e2e().idem.size(), kept);
  // A refresh has its own retry guarantee and is never kept here.
  const std::string refresh = Json{{"refreshToken", d.refresh}}.dump();
  Inner refreshed = Post(hub, Seal(hub, Head("POST", "/session/refresh", "", rid2), refresh));
  EXPECT_EQ(refreshed.status, 200);
  EXPECT_EQ(hub.e2e().idem.size(), kept);
}

TEST_F(SealedTest, AStampOutsideTheWindowIsAnsweredWithTheHubsClock) {
  TestHub hub;
  TestHub::Device d = hub.NewDevice();
  // A device whose clock is 10 minutes slow: a sealed 425, then the
  // transport corrects and succeeds.
  FakeClock slow(RealClock().Now() - std::chrono::minutes(10));
  auto t = hub.Sealed(&slow);
  net::Request req;
  req.url = hub.url() + "/devices";
  req.headers.Set("Authorization", "Bearer " + d.access);
  auto resp = t->RoundTrip(Context::Background(), req);
  ASSERT_OK(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_GT(t->Skew(), std::chrono::minutes(9));

  e2e::Head stale = Head("GET", "/devices", d.access);
  stale.TS -= 6 * 60 * 1000;
  Inner skew = Post(hub, Seal(hub, stale));
  EXPECT_EQ(skew.status, 425);
  EXPECT_EQ(skew.json().value("error", ""), "clock_skew");
  EXPECT_GT(skew.json().value("time", int64_t{0}), 0);
}

// The hub's clock runs a minute ahead of its devices'. From its first
// moment on it takes their stamps, which lie inside its window, although
// they are older than its start. An envelope taken before a restart is
// refused after it, though its stamp is still fresh and the replay memory
// that knew it is gone; so is one from a device whose clock runs four
// minutes ahead. A device that seals afresh after the restart is taken
// (its transport sets its clock by the 425 once).
TEST_F(SealedTest, StampsInTheWindowAreTakenFromTheStartAndNoneTakenBeforeARestartAgain) {
  FakeClock hub_clock(RealClock().Now() + std::chrono::seconds(60));
  HubOptions o;
  o.e2e_clock = &hub_clock;
  TestHub hub(o);
  TestHub::Device d = hub.NewDevice();
  e2e::SealedRequest now = Seal(hub, Head("GET", "/devices", d.access));
  EXPECT_EQ(Post(hub, now).status, 200);
  e2e::Head early = Head("GET", "/devices", d.access);
  early.TS += 4 * 60 * 1000;
  e2e::SealedRequest ahead = Seal(hub, early);
  EXPECT_EQ(Post(hub, ahead).status, 200);
  EXPECT_EQ(Post(hub, now).status, 409);

  hub_clock.Advance(std::chrono::seconds(1));
  hub.Restart();
  for (const e2e::SealedRequest* replayed : {&now, &ahead}) {
    Inner again = Post(hub, *replayed);
    EXPECT_EQ(again.status, 425) << again.body;
    EXPECT_GT(again.json().value("time", int64_t{0}), early.TS) << "the first stamp the hub takes";
  }
  auto t = hub.Sealed();
  net::Request req;
  req.url = hub.url() + "/devices";
  req.headers.Set("Authorization", "Bearer " + d.access);
  auto resp = t->RoundTrip(Context::Background(), req);
  ASSERT_OK(resp);
  EXPECT_EQ(resp->status, 200) << resp->body;
  EXPECT_EQ(Post(hub, Seal(hub, Head("GET", "/devices", d.access))).status, 425)
      << "stamps up to the four minutes ahead stay refused";
}

// A hub whose clock ran ten minutes ahead is put right and restarted. It
// serves its devices at once: one that set its clock by the hub's while it
// ran ahead, and one whose clock was right all along (each sets its clock
// by the 425 once). What the hub took before the restart stays refused.
TEST_F(SealedTest, AHubWhoseClockRanAheadServesItsDevicesAtOnceOnceItIsPutRight) {
  FakeClock hub_clock(RealClock().Now() + std::chrono::minutes(10));
  HubOptions o;
  o.e2e_clock = &hub_clock;
  TestHub hub(o);
  TestHub::Device d = hub.NewDevice();
  net::Request req;
  req.url = hub.url() + "/devices";
  req.headers.Set("Authorization", "Bearer " + d.access);
  auto set_by_hub = hub.Sealed();
  auto resp = set_by_hub->RoundTrip(Context::Background(), req);
  ASSERT_OK(resp);
  ASSERT_EQ(resp->status, 200);
  ASSERT_GT(set_by_hub->Skew(), std::chrono::minutes(9));
  e2e::Head stamped = Head("GET", "/devices", d.access);
  stamped.TS = UnixMillis(hub_clock.Now());
  e2e::SealedRequest taken = Seal(hub, stamped);
  ASSERT_EQ(Post(hub, taken).status, 200);

  hub_clock.Advance(-std::chrono::minutes(10));
  hub.Restart();
  req.url = hub.url() + "/devices";
  set_by_hub->Endpoint = hub.url();  // the restarted hub listens on another port
  for (const auto& t : {set_by_hub, hub.Sealed()}) {
    auto got = t->RoundTrip(Context::Background(), req);
    ASSERT_OK(got);
    EXPECT_EQ(got->status, 200) << got->body;
  }
  EXPECT_EQ(Post(hub, taken).status, 425);
}

// Envelopes whose session does not resolve take a small share of the
// replay store per source; a device behind the same address has its own.
TEST_F(SealedTest, AnAnonymousFloodFillsOnlyItsOwnShare) {
  TestHub hub(HubOptions{.replay_capacity = 2048});  // 8 anonymous keys per source
  TestHub::Device d = hub.NewDevice();
  TestHub::Device legacy = hub.NewDevice("", /*e2e=*/false);
  e2e::SealedRequest live = Seal(hub, Head("GET", "/healthz"));
  EXPECT_EQ(Post(hub, live).status, 200);
  int busy = 0;
  for (int i = 0; i < 20; ++i) {
    // No session, a token that resolves to none, a session the sealed
    // channel does not take: all anonymous.
    const std::string token = i % 3 == 0 ? "" : i % 3 == 1 ? "not-a-session" : legacy.access;
    Inner junk = Post(hub, Seal(hub, Head("GET", "/healthz", token)));
    if (junk.outer == 503) {
      busy++;
      EXPECT_EQ(ParseJSON(junk.outer_body)->value("error", ""), "busy");
    } else {
      EXPECT_EQ(junk.status, 200);
    }
  }
  EXPECT_EQ(busy, 13);
  EXPECT_EQ(hub.e2e().replay.held("anon:127.0.0.1"), 8u);
  // The device at the same address gets through, as often as it likes.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Post(hub, Seal(hub, Head("GET", "/devices", d.access))).status, 200);
  EXPECT_EQ(hub.e2e().replay.held("src:127.0.0.1"), 20u);
  // Nothing was forgotten: the first envelope is still a replay.
  EXPECT_EQ(Post(hub, live).status, 409);
}

// Forty addresses fill the anonymous part of the store. A device whose
// access token has expired still renews (its refresh token says whose it
// is) and a new device still pairs (pairing has a part of its own); what
// proves nobody stays anonymous.
TEST_F(SealedTest, RenewalAndPairingOutlastAnAnonymousFlood) {
  TestHub hub(HubOptions{.replay_capacity = 2048, .trusted_front = "127.0.0.1"});
  TestHub::Device d = hub.NewDevice();
  ASSERT_OK(hub.SQL("UPDATE sessions SET expires_at = 1 WHERE kind = 'access' AND user_id = ?", {d.user}));
  auto from = [&](const std::string& client, const e2e::Head& head, std::string body = "") {
    return Post(hub, Seal(hub, head, std::move(body)), {{"X-Forwarded-For", client}});
  };
  int busy = 0;
  for (int src = 0; src < 40; ++src) {
    for (int i = 0; i < 8; ++i) busy += from("198.51.100." + std::to_string(src), Head("GET", "/healthz")).outer == 503;
  }
  ASSERT_GT(busy, 0) << "the flood did not fill the anonymous part";
  // One flooding address also sends pairing claims: it fills only its own
  // sliver of pairing's part.
  const std::string junk_claim = R"({"code":"AAAA-BBBB","deviceId":"x","publicKey":"00"})";
  int claims_refused = 0;
  for (int i = 0; i < 12; ++i) claims_refused += from("198.51.100.1", Head("POST", "/pair/claim"), junk_claim).outer == 503;
  EXPECT_GT(claims_refused, 0);

  const std::string device = "203.0.113.50";
  struct Case {
    const char* name;
    std::string token;    // the access token sent beside the refresh
    std::string refresh;  // in the body
    int outer, inner;
  };
  const Case cases[] = {
      {"a garbage refresh token stays anonymous", d.access, "ref-nobody", 503, 0},
      {"expired access token, live refresh token", d.access, d.refresh, 200, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrderedJson body;
    body["refreshToken"] = c.refresh;
    Inner renewed = from(device, Head("POST", "/session/refresh", c.token), DumpJSON(body));
    EXPECT_EQ(renewed.outer, c.outer) << renewed.outer_body;
    EXPECT_EQ(renewed.status, c.inner) << renewed.body;
    if (c.inner == 200) {
      auto info = hub.store().ResolveSessionInfo(renewed.json().value("accessToken", ""));
      ASSERT_OK(info);
      EXPECT_EQ(info->UserID, d.user);
    }
  }

  auto code = hub.server().Auth->MintPairingCode(d.user, "");
  ASSERT_OK(code);
  OrderedJson claim;
  claim["code"] = *code;
  claim["deviceId"] = "new-laptop";
  claim["publicKey"] = "bb";
  claim["deviceName"] = "Laptop";
  Inner paired = from("203.0.113.51", Head("POST", "/pair/claim"), DumpJSON(claim));
  EXPECT_EQ(paired.outer, 200) << paired.outer_body;
  EXPECT_EQ(paired.status, 200) << paired.body;
}

// Behind a front on the hub's machine every client comes from one address;
// told of the front, the hub keys its limits by the client address the
// front forwards (the last X-Forwarded-For element: what a client writes
// there itself comes before it).
TEST_F(SealedTest, BehindATrustedFrontEachClientHasLimitsOfItsOwn) {
  for (bool told : {false, true}) {
    SCOPED_TRACE(told ? "told of the front" : "not told");
    TestHub hub(HubOptions{.trusted_front = told ? "127.0.0.1" : ""});
    const std::string claim = R"({"code":"AAAA-BBBB","deviceId":"d-1","publicKey":"00"})";
    auto from = [&](const std::string& client) {
      return Post(hub, Seal(hub, Head("POST", "/pair/claim"), claim), {{"X-Forwarded-For", "10.9.9.9, " + client}});
    };
    for (int i = 0; i < 30; ++i) ASSERT_EQ(from("198.51.100.7").status, 401) << i;
    EXPECT_EQ(from("198.51.100.7").status, 429);
    EXPECT_EQ(from("203.0.113.5").status, told ? 401 : 429);
    EXPECT_EQ(hub.e2e().replay.held("pair:198.51.100.7"), told ? 31u : 0u);
    EXPECT_EQ(hub.e2e().replay.held("pair:127.0.0.1"), told ? 0u : 32u);
  }
}

// An address flooding pairing claims is named in the log once for each
// way it is turned away: its claims over the rate (429) and, once its share
// of the replay store is full, its envelopes refused before they open
// (503).
TEST_F(SealedTest, AnAddressTurnedAwayIsLoggedOnceForEachWay) {
  LogCapture log;
  TestHub hub;
  const std::string claim = R"({"code":"AAAA-BBBB","deviceId":"d-1","publicKey":"00"})";
  std::map<int, int> answers;
  for (int i = 0; i < 60; ++i) {
    Inner got = Post(hub, Seal(hub, Head("POST", "/pair/claim"), claim));
    answers[got.outer == 200 ? got.status : got.outer]++;
  }
  ASSERT_GT(answers[429], 0);
  ASSERT_GT(answers[503], 1);
  const std::string text = log.Text();
  for (const char* line : {"api: refused 127.0.0.1: 429", "api: refused 127.0.0.1: 503"}) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; ++at) ++n;
    EXPECT_EQ(n, 1u) << line << " in:\n" << text;
  }
}

TEST_F(SealedTest, OuterAndInnerRefusals) {
  TestHub hub;
  struct Case {
    const char* name;
    std::string envelope;
    int outer;
    std::string error;
  };
  e2e::Head h = Head("GET", "/healthz");
  std::string good = Seal(hub, h).envelope;
  std::string unknown_kid = good;
  unknown_kid[1] ^= 0x7f;
  std::string cut = good.substr(0, good.size() - 3);
  const Case cases[] = {
      {"garbage", "not an envelope", 400, "bad_envelope"},
      {"cut short", cut, 400, "bad_envelope"},
      {"unknown epoch key", unknown_kid, 421, "unknown_kid"},
  };
  for (const Case& c : cases) {
    Inner r = Post(hub, e2e::SealedRequest{c.envelope, {}});
    EXPECT_EQ(r.outer, c.outer) << c.name;
    EXPECT_EQ(ParseJSON(r.outer_body)->value("error", ""), c.error) << c.name;
  }
  struct InnerCase {
    const char* name;
    e2e::Head head;
    int status;
    std::string error;
  };
  e2e::Head bad_method = Head("G ET", "/healthz");
  const InnerCase inner[] = {
      {"recursion", Head("POST", "/e2e/v1"), 400, "recursion"},
      {"the stream", Head("GET", "/notify"), 400, "streaming_not_supported"},
      {"a method that is no token", bad_method, 400, "bad_request"},
  };
  for (const InnerCase& c : inner) {
    Inner r = Post(hub, Seal(hub, c.head));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.json().value("error", ""), c.error) << c.name;
  }
}

TEST_F(SealedTest, InnerHeadersAndStatistics) {
  TestHub hub;
  TestHub::Device d = hub.NewDevice();
  // A relay marker inside the envelope does not reach the chain, and a
  // declared length of its own is ignored.
  e2e::Head h = Head("POST", "/cache/body", d.access);
  h.H["X-Kestiva-Relay-Push"] = {"1"};
  h.H["Content-Length"] = {"1"};
  h.H["X-Kestiva-Account"] = {"me@example.com"};
  Inner put = Post(hub, Seal(hub, h, R"({"accountEmail":"Me@Example.com","messageId":"<m>","bodyPlain":"hi"})"));
  EXPECT_EQ(put.status, 204);
  e2e::Head get = Head("GET", "/cache/body", d.access);
  get.Q = "messageId=%3Cm%3E";
  get.H["X-Kestiva-Account"] = {"ME@example.com"};
  Inner got = Post(hub, Seal(hub, get));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.json().value("bodyPlain", ""), "hi");
}

TEST_F(SealedTest, WithoutTheSealedChannelBothRoutesLookAbsent) {
  TestHub hub;
  hub.configure = [](Server& s) { s.E2E = nullptr; };
  hub.Restart();
  EXPECT_EQ(hub.Send(Via::kLoopback, "GET", "/e2e/v1/config").status, 404);
  EXPECT_EQ(hub.Send(Via::kLoopback, "POST", "/e2e/v1", "x").status, 404);
  // Remote callers still reach only the plaintext routes.
  EXPECT_EQ(hub.Send(Via::kDirectRemote, "GET", "/devices").status, 426);
}

TEST_F(SealedTest, ConfigIsSignedAfreshAndVerifies) {
  TestHub hub;
  Answer a = hub.Send(Via::kDirectRemote, "GET", "/e2e/v1/config");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
  auto cfg = e2e::Config::UnmarshalJSON(a.body);
  ASSERT_OK(cfg);
  EXPECT_EQ(cfg->HubID, TestHub::kHubID);
  auto verified = e2e::VerifyConfig(&*cfg, hub.e2e().Identity.Public(), TestHub::kHubID, RealClock().Now());
  EXPECT_OK(verified);
}

}  // namespace
}  // namespace kestiva::server::api
