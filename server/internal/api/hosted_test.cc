// Two hub processes serving one address from one PostgreSQL store: what
// one of them learns, the other must know.
#include <gtest/gtest.h>

#include <thread>

#include "core/e2e/envelope.h"
#include "server/internal/api/hub_test.h"
#include "testing/postgres.h"

namespace kestiva::server::api {
namespace {

class HostedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = kestiva::testing::PostgresDatabase::Create();
    ASSERT_OK(d);
    db_ = std::move(*d);
    a_ = std::make_unique<TestHub>(Options());
    b_ = std::make_unique<TestHub>(Options());
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
  }
  HubOptions Options() {
    HubOptions o;
    o.relay_notify = true;
    o.pg_conninfo = db_->conninfo();
    o.shared_dir = dir_.path();
    return o;
  }

  e2e::SealedRequest Seal(TestHub& hub, const std::string& method, const std::string& path, const std::string& token,
                          const std::string& rid, std::string body = "") {
    e2e::Head h;
    h.M = method;
    h.P = path;
    h.TS = UnixMillis(RealClock().Now());
    h.RID = rid;
    h.H["Authorization"] = {"Bearer " + token};
    auto sealed = e2e::SealRequest(TestHub::kHubID, hub.e2e().Ring->Public().front(), h, std::move(body));
    EXPECT_OK(sealed);
    return std::move(*sealed);
  }
  // The sealed request's inner status and body (0 when the outer answer
  // was not 200).
  std::pair<int, std::string> Post(TestHub& hub, const e2e::SealedRequest& s) {
    net::Request req;
    req.method = "POST";
    req.url = hub.url() + "/e2e/v1";
    req.body = s.envelope;
    auto resp = client_.Do(Context::Background(), req);
    EXPECT_OK(resp);
    if (!resp || resp->status != 200) return {0, ""};
    auto opened = s.ctx.OpenResponse(resp->body);
    EXPECT_OK(opened);
    if (!opened) return {0, ""};
    return {opened->head.S, opened->body};
  }

  std::unique_ptr<kestiva::testing::PostgresDatabase> db_;
  kestiva::testing::TempDir dir_{"hosted"};
  std::unique_ptr<TestHub> a_, b_;
  net::Client client_{[] {
    net::ClientOptions o;
    o.control = {};
    return o;
  }()};
};

TEST_F(HostedTest, PushThroughOneProcessIsPulledThroughTheOtherAndWakesBoth) {
  TestHub::Device d = a_->NewDevice();
  Answer push = b_->Send(Via::kSealed, "POST", "/sync/changes",
                         R"({"records":[{"ns":"settings","k":"theme","p":"dark","h":"1-0-d","d":false,"o":""}]})",
                         d.access);
  ASSERT_EQ(push.status, 200) << push.body;
  Answer pull = a_->Send(Via::kSealed, "GET", "/sync/changes?since=0", "", d.access);
  ASSERT_EQ(pull.status, 200);
  ASSERT_EQ(pull.json()["records"].size(), 1u);
  EXPECT_EQ(pull.json()["records"][0].value("p", ""), "dark");
  // The push's live signal reaches the other process's subscribers too.
  for (TestHub* hub : {a_.get(), b_.get()}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (hub->relayed().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(hub->relayed().size(), 1u);
  }
}

TEST_F(HostedTest, AReplayedEnvelopeAndARetriedPostAreKnownAtTheOtherProcess) {
  TestHub::Device d = a_->NewDevice();
  e2e::SealedRequest once = Seal(*a_, "GET", "/devices", d.access, e2e::NewRID());
  EXPECT_EQ(Post(*a_, once).first, 200);
  auto replayed = Post(*b_, once);
  EXPECT_EQ(replayed.first, 409);
  EXPECT_NE(replayed.second.find("replay"), std::string::npos);

  // The same write under one request id, in a fresh envelope, at the other
  // process: it runs once and the first answer comes back.
  const std::string rid = e2e::NewRID();
  auto first = Post(*a_, Seal(*a_, "POST", "/pair/code", d.access, rid, "{}"));
  auto retry = Post(*b_, Seal(*b_, "POST", "/pair/code", d.access, rid, "{}"));
  ASSERT_EQ(first.first, 200);
  EXPECT_EQ(retry.first, 200);
  EXPECT_EQ(retry.second, first.second);
}

TEST_F(HostedTest, ARefreshRetriedAtTheOtherProcessWithinTheGraceGetsTheSamePair) {
  Answer paired = a_->Send(Via::kLoopback, "POST", "/pair/new", R"({"deviceId":"desk","publicKey":"aa"})");
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string body = R"({"refreshToken":")" + paired.json().value("refreshToken", "") + R"("})";
  Answer at_a = a_->Send(Via::kSealed, "POST", "/session/refresh", body);
  Answer at_b = b_->Send(Via::kSealed, "POST", "/session/refresh", body);
  ASSERT_EQ(at_a.status, 200);
  ASSERT_EQ(at_b.status, 200) << at_b.body;
  EXPECT_EQ(at_b.body, at_a.body);
  // The device was not revoked: its new session works at both.
  const std::string access = at_a.json().value("accessToken", "");
  EXPECT_EQ(b_->Send(Via::kSealed, "GET", "/devices", "", access).status, 200);
}

TEST_F(HostedTest, ALiveTicketSignedByOneProcessVerifiesAtTheOther) {
  const int64_t now = UnixMillis(RealClock().Now());
  const std::string ticket = a_->server().SignTicket("live-key", now + 60000);
  EXPECT_EQ(b_->server().VerifyTicket(ticket, now), "live-key");
  EXPECT_FALSE(b_->server().VerifyTicket(ticket + "x", now));
}

TEST_F(HostedTest, PairingClaimsAreThrottledForTheAddressNotPerProcess) {
  // 30 claims from one source in ten minutes, wherever they land.
  int last = 0;
  for (int i = 0; i < 31; ++i) {
    TestHub& hub = i % 2 ? *b_ : *a_;
    last = hub.Send(Via::kSealed, "POST", "/pair/claim", R"({"code":"AAAA-AAAA","deviceId":"d"})").status;
  }
  EXPECT_EQ(last, 429);
}

}  // namespace
}  // namespace kestiva::server::api
