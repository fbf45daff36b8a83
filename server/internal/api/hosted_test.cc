// Two hub processes serving one address from one PostgreSQL store: what
// one of them learns, the other must know.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "core/base/log_capture.h"
#include "core/db/pg/pg.h"
#include "core/e2e/envelope.h"
#include "core/join/answer.h"
#include "core/join/join.h"
#include "core/join/pake.h"
#include "core/keys/bytes.h"
#include "server/internal/api/hub_test.h"
#include "testing/postgres.h"
#include "testing/tcp_proxy.h"
#include "testing/wait.h"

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
  // A hub's options with the database reached through `proxy`, a link the
  // test can cut.
  HubOptions Through(kestiva::testing::TcpProxy& proxy) {
    HubOptions o = Options();
    o.pg_conninfo = "host=127.0.0.1 port=" + std::to_string(proxy.port()) + " user=postgres dbname=" + db_->name();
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
  // A clock a test hands its hubs: declared before them, so it outlives the
  // hubs' own tasks that read it.
  std::unique_ptr<FakeClock> clock_;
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
    EXPECT_TRUE(kestiva::testing::WaitUntil("the push's live signal at both processes", std::chrono::seconds(20),
                                            [&] { return !hub->relayed().empty(); }, std::chrono::milliseconds(5)));
    EXPECT_EQ(hub->relayed().size(), 1u);
  }
}

// The kids a process advertises in its signed configuration, as a device
// fetches it.
std::vector<uint32_t> AdvertisedKids(net::Client& client, TestHub& hub) {
  net::Request req;
  req.method = "GET";
  req.url = hub.url() + "/e2e/v1/config";
  auto resp = client.Do(Context::Background(), req);
  if (!resp || resp->status != 200) return {};
  auto cfg = e2e::Config::UnmarshalJSON(resp->body);
  if (!cfg) return {};
  std::vector<uint32_t> out;
  for (const e2e::Key& k : cfg->Keys) out.push_back(k.Kid);
  return out;
}

// A new epoch key made by one process is advertised by the other at once
// (it hears of it from the store, it does not wait for its own upkeep), and
// requests sealed to it open there; a key erased by the other is gone at
// the first too.
TEST_F(HostedTest, ARingRotationShowsInBothConfigurations) {
  a_.reset();
  b_.reset();
  clock_ = std::make_unique<FakeClock>(RealClock().Now());
  FakeClock& clock = *clock_;
  HubOptions o = Options();
  o.e2e_clock = &clock;
  a_ = std::make_unique<TestHub>(o);
  b_ = std::make_unique<TestHub>(o);
  const std::vector<uint32_t> start = AdvertisedKids(client_, *a_);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(AdvertisedKids(client_, *b_), start);
  const uint32_t first = start[0];
  const e2e::Key first_key = a_->e2e().Ring->Public()[0];
  TestHub::Device d = a_->NewDevice();

  // Outer status and, when it opened, the inner one.
  auto sealed_get = [&](TestHub& hub, const e2e::Key& key) -> std::pair<int, int> {
    e2e::Head h;
    h.M = "GET";
    h.P = "/devices";
    h.TS = UnixMillis(clock.Now());
    h.RID = e2e::NewRID();
    h.H["Authorization"] = {"Bearer " + d.access};
    auto s = e2e::SealRequest(TestHub::kHubID, key, h, "");
    EXPECT_OK(s);
    net::Request req;
    req.method = "POST";
    req.url = hub.url() + "/e2e/v1";
    req.body = s->envelope;
    auto resp = client_.Do(Context::Background(), req);
    EXPECT_OK(resp);
    if (!resp || resp->status != 200) return {resp ? resp->status : 0, 0};
    auto opened = s->ctx.OpenResponse(resp->body);
    EXPECT_OK(opened);
    return {200, opened ? opened->head.S : 0};
  };
  // The keys the other process advertises once they are `want` (what it
  // advertised last when they are not within 20 s).
  auto wait_for_kids = [&](TestHub& hub, const std::vector<uint32_t>& want) {
    std::vector<uint32_t> got;
    EXPECT_TRUE(kestiva::testing::WaitUntil("the other process to advertise the ring's keys", std::chrono::seconds(20),
                                            [&] {
                                              got = AdvertisedKids(client_, hub);
                                              return got == want;
                                            }));
    return got;
  };

  clock.Advance(std::chrono::hours(24));
  ASSERT_OK(a_->e2e().Ring->Maintain());
  const std::vector<uint32_t> both{first + 1, first};
  EXPECT_EQ(AdvertisedKids(client_, *a_), both);
  EXPECT_EQ(wait_for_kids(*b_, both), both);
  EXPECT_EQ(sealed_get(*b_, a_->e2e().Ring->Public()[0]), std::make_pair(200, 200));
  EXPECT_EQ(sealed_get(*a_, first_key), std::make_pair(200, 200));

  // Either process keeps the ring: here the other one erases the first key.
  clock.Advance(std::chrono::hours(24) + std::chrono::minutes(15));
  ASSERT_OK(b_->e2e().Ring->Maintain());
  const std::vector<uint32_t> later{first + 2, first + 1};
  EXPECT_EQ(AdvertisedKids(client_, *b_), later);
  EXPECT_EQ(wait_for_kids(*a_, later), later);
  EXPECT_EQ(sealed_get(*a_, b_->e2e().Ring->Public()[0]), std::make_pair(200, 200));
  EXPECT_EQ(sealed_get(*a_, first_key).first, 421);
}

TEST_F(HostedTest, AReplayedEnvelopeAndARetriedPostAreKnownAtTheOtherProcess) {
  TestHub::Device d = a_->NewDevice();
  e2e::SealedRequest once = Seal(*a_, "GET", "/devices", d.access, e2e::NewRID());
  EXPECT_EQ(Post(*a_, once).first, 200);
  auto replayed = Post(*b_, once);
  EXPECT_EQ(replayed.first, 409);
  EXPECT_NE(replayed.second.find("replay"), std::string::npos);
  // A push's envelope is recorded without waiting for the disk, and is
  // known all the same (no request id: the envelope alone tells).
  e2e::SealedRequest push =
      Seal(*a_, "POST", "/sync/changes", d.access, "",
           R"({"records":[{"ns":"settings","k":"theme","p":"dark","h":"1000-0-dev","d":false,"o":"dev"}]})");
  EXPECT_EQ(Post(*a_, push).first, 200);
  auto pushed_again = Post(*b_, push);
  EXPECT_EQ(pushed_again.first, 409);
  EXPECT_NE(pushed_again.second.find("replay"), std::string::npos);

  // The same write under one request id, in a fresh envelope, at the other
  // process: it runs once and the first answer comes back.
  const std::string rid = e2e::NewRID();
  auto first = Post(*a_, Seal(*a_, "POST", "/pair/code", d.access, rid, "{}"));
  auto retry = Post(*b_, Seal(*b_, "POST", "/pair/code", d.access, rid, "{}"));
  ASSERT_EQ(first.first, 200);
  EXPECT_EQ(retry.first, 200);
  EXPECT_EQ(retry.second, first.second);
  // The kept answer (a pairing code here) is in the shared table sealed.
  const std::string code = ParseJSON(first.second)->value("code", "");
  ASSERT_FALSE(code.empty());
  auto c = db::pg::Conn::Open(db_->conninfo());
  ASSERT_OK(c);
  EXPECT_EQ((*c)->QueryRow("SELECT COUNT(*) FROM idem_entries WHERE answer IS NOT NULL").Int64(0), 1);
  EXPECT_EQ((*c)->QueryRow("SELECT COUNT(*) FROM idem_entries WHERE position(convert_to(?, 'UTF8') IN answer) > 0",
                           {code})
                .Int64(0),
            0);
  // A code minted at one process is claimed at the other.
  Answer claimed = b_->Send(Via::kSealed, "POST", "/pair/claim",
                            Json{{"code", code}, {"deviceId", "laptop-2"}, {"publicKey", "00"}}.dump());
  EXPECT_EQ(claimed.status, 200) << claimed.body;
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

// The short form of fifty users writing for five minutes on two processes
// (bench/hub runs the five minutes at the hub's own sizes): with each
// user's part of the records made small, every user's writes reach both
// processes in turn and none meets "busy", however many the others sent
// together; a user going past its own part is turned away alone, at
// either process, and its reads pass until its part of the replay store is
// full too.
TEST_F(HostedTest, FiftyUsersWritingThroughBothProcessesNeverMeetBusyAndAUserOverItsPartMeetsItAlone) {
  a_.reset();
  b_.reset();
  HubOptions o = Options();
  o.replay_capacity = 64 * 40;  // 40 live replay keys for each user
  for (auto* hub : {&a_, &b_}) {
    *hub = std::make_unique<TestHub>(o);
    (*hub)->configure = [](Server& s) { s.Limits.idem_user_entries = 30; };
    (*hub)->Restart();
  }
  constexpr int kUsers = 50, kWrites = 20;
  std::vector<TestHub::Device> users;
  for (int u = 0; u < kUsers; ++u) users.push_back(a_->NewDevice());
  // A write of one record: the outer status (503: the replay store turned
  // the envelope away) and the inner one (503: the idempotency records did).
  int next = 0;
  auto write = [&](int u, TestHub& hub) {
    const std::string body = R"({"records":[{"ns":"settings","k":"k)" + std::to_string(next++) +
                             R"(","p":"v","h":"1-0-d","d":false,"o":""}]})";
    e2e::SealedRequest s = Seal(hub, "POST", "/sync/changes", users[u].access, e2e::NewRID(), body);
    net::Request req;
    req.method = "POST";
    req.url = hub.url() + "/e2e/v1";
    req.body = s.envelope;
    auto resp = client_.Do(Context::Background(), req);
    EXPECT_OK(resp);
    if (!resp || resp->status != 200) return std::pair{resp ? resp->status : 0, 0};
    auto opened = s.ctx.OpenResponse(resp->body);
    EXPECT_OK(opened);
    return std::pair{200, opened ? opened->head.S : 0};
  };
  std::map<std::pair<int, int>, int> answers;  // (outer, inner) -> count
  for (int i = 0; i < kWrites; ++i) {
    for (int u = 0; u < kUsers; ++u) answers[write(u, (i + u) % 2 ? *b_ : *a_)]++;
  }
  EXPECT_EQ(answers, (std::map<std::pair<int, int>, int>{{{200, 200}, kUsers * kWrites}}));

  // The first user writes on alone: ten more fill its 30 records.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(write(0, i % 2 ? *b_ : *a_), (std::pair{200, 200})) << i;
  EXPECT_EQ(write(0, *a_), (std::pair{200, 503}));
  EXPECT_EQ(write(0, *b_), (std::pair{200, 503}));
  EXPECT_EQ(b_->Send(Via::kSealed, "GET", "/devices", "", users[0].access).status, 200);
  for (int u = 1; u < kUsers; ++u) {
    EXPECT_EQ(write(u, *a_), (std::pair{200, 200})) << u;
    EXPECT_EQ(write(u, *b_), (std::pair{200, 200})) << u;
  }
  // Its envelopes go on taking replay keys until its part (40) is full;
  // then the envelope itself is turned away, and still nobody else's.
  int outer_busy = 0;
  for (int i = 0; i < 10; ++i) outer_busy += write(0, i % 2 ? *b_ : *a_).first == 503;
  EXPECT_GT(outer_busy, 0);
  EXPECT_EQ(write(1, *a_), (std::pair{200, 200}));
  EXPECT_EQ(write(1, *b_), (std::pair{200, 200}));
}

TEST_F(HostedTest, ALiveTicketSignedByOneProcessVerifiesAtTheOther) {
  const int64_t now = UnixMillis(RealClock().Now());
  const std::string ticket = a_->server().SignTicket("live-key", now + 60000);
  EXPECT_EQ(b_->server().VerifyTicket(ticket, now), "live-key");
  EXPECT_FALSE(b_->server().VerifyTicket(ticket + "x", now));
}

// Starts the cluster again when the test ends, however it ends.
struct ServerBack {
  ~ServerBack() { Ignore(kestiva::testing::PostgresDatabase::StartServer()); }
};

// PostgreSQL stopping under requests: a push whose statement it cuts as it
// stops, and every route after it went, are told to come back later (503
// with Retry-After), as a session the store cannot look up is, not that the
// server failed; and the log says the database is away, not that the
// devices filled their shares of the replay store.
TEST_F(HostedTest, RequestsThatTheDatabaseCutsAsItStopsAreToldToComeBackLater) {
  b_.reset();
  a_.reset();
  HubOptions o = Options();
  o.local_token = std::string(64, 't');
  const std::string operator_token(64, 'o'), admin_token(64, 'a');
  a_ = std::make_unique<TestHub>(o);
  a_->configure = [&](Server& s) {
    s.OperatorToken = operator_token;
    s.AdminToken = admin_token;
    s.JoinRelease = [](const Context&, const std::string&) { return Error(); };
  };
  a_->Restart();
  TestHub::Device d = a_->NewDevice();
  auto push = [&](const std::string& value) {
    return a_->Send(Via::kSealed, "POST", "/sync/changes",
                    R"({"records":[{"ns":"settings","k":"theme","p":")" + value + R"(","h":"1-0-)" + value +
                        R"(","d":false,"o":""}]})",
                    d.access);
  };
  ASSERT_EQ(push("dark").status, 200);
  // A prepared transaction holds the user's counter row: the next push
  // waits for it inside its statement until the server cuts it. A session's
  // own transaction would not do: the stop ends every session, the holder's
  // might go first and let the push commit before its own is ended.
  const std::string held = "kt_hold_" + d.user;
  struct LetGoOfTheRow {
    std::string conninfo, held;
    // Once the server is back (ServerBack, made after this, has started it).
    ~LetGoOfTheRow() {
      if (auto c = db::pg::Conn::Open(conninfo); c) Ignore((*c)->ExecScript("ROLLBACK PREPARED '" + held + "'"));
    }
  } let_go{db_->conninfo(), held};
  {
    auto holder = db::pg::Conn::Open(db_->conninfo());
    ASSERT_OK(holder);
    ASSERT_OK((*holder)->ExecScript("BEGIN"));
    ASSERT_OK((*holder)->Exec("SELECT seq FROM user_seq WHERE user_id = ? FOR UPDATE", {d.user}));
    ASSERT_OK((*holder)->ExecScript("PREPARE TRANSACTION '" + held + "'"));
  }
  auto watcher = db::pg::Conn::Open(db_->conninfo());
  ASSERT_OK(watcher);
  ServerBack back;
  Answer cut;
  std::thread pusher([&] { cut = push("light"); });
  EXPECT_TRUE(kestiva::testing::WaitUntil("the push to wait for the held row", std::chrono::seconds(20), [&] {
    db::Row row = (*watcher)->QueryRow(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
    return row.ok() && row.Int64(0) > 0;
  }));
  LogCapture log;
  EXPECT_OK(kestiva::testing::PostgresDatabase::StopServer());
  pusher.join();
  std::vector<std::pair<std::string, Answer>> answers = {{"the cut push", cut}};
  // Once it went, every route that reads or writes the user's rows says
  // the same, whatever it serves and whoever asks.
  const std::string blob = "\"blob\":\"c2VhbGVk\"";
  const std::string rid = keys::Hex(join::RandomBytes(16));
  const std::string rid_body = R"({"requestId":")" + rid + R"("})";
  join::DeviceKey joiner = *join::DeviceKey::New();
  join::PakeClient pake = join::PakeClient::New("000000", rid, joiner.Public());
  const std::string typed = join::CodeRequestJSON(join::CodeRequest{
      rid, join::KeyText(pake.Message()), join::CodeRunProof(join::RandomBytes(32), rid, joiner.Public(), pake.Message())});
  struct Call {
    Via via;
    const char* method;
    std::string target, body, token;
  } calls[] = {
      {Via::kLoopback, "GET", "/sync/changes?since=0", "", o.local_token},
      {Via::kLoopback, "GET", "/keys/escrow", "", o.local_token},
      {Via::kLoopback, "GET", "/keys/pending", "", o.local_token},
      {Via::kLoopback, "GET", "/devices/count", "", o.local_token},
      {Via::kLoopback, "GET", "/cache/body?messageId=%3Cm%40x%3E", "", o.local_token},
      {Via::kLoopback, "GET", "/standin/accounts", "", o.local_token},
      {Via::kLoopback, "POST", "/standin/credential",
       R"({"accountEmail":"ann@example.org","provider":"imap","authType":"password","imapHost":"imap.example.org",)"
       R"("imapPort":993,"credential":"secret"})",
       o.local_token},
      {Via::kLoopback, "DELETE", "/standin/credential?account=ann@example.org", "", o.local_token},
      {Via::kLoopback, "PUT", "/secrets", R"({"key":"k","value":"v"})", o.local_token},
      {Via::kLoopback, "DELETE", "/secrets?key=k", "", o.local_token},
      {Via::kLoopback, "PUT", "/notify/telegram", R"({"chatId":"1","botToken":"t","enabled":true})", o.local_token},
      {Via::kLoopback, "DELETE", "/notify/telegram", "", o.local_token},
      {Via::kLoopback, "GET", "/events/mine", "", o.local_token},
      {Via::kLoopback, "POST", "/push/unsubscribe", R"({"endpoint":"https://push.example.org/1"})", o.local_token},
      {Via::kLoopback, "POST", "/lumbet/snapshot", "{" + blob + R"(,"updatedAt":1})", o.local_token},
      {Via::kLoopback, "POST", "/lumbet/command", "{" + blob + "}", o.local_token},
      {Via::kLoopback, "POST", "/lumbet/result", "{" + blob + R"(,"id":1})", o.local_token},
      {Via::kLoopback, "GET", "/lumbet/result?id=1", "", o.local_token},
      {Via::kLoopback, "GET", "/join/requests", "", o.local_token},
      {Via::kLoopback, "POST", "/join/remove", rid_body, o.local_token},
      {Via::kLoopback, "GET", "/join/held", "", o.local_token},
      {Via::kLoopback, "POST", "/join/free", rid_body, o.local_token},
      {Via::kRelay, "POST", "/join/code", typed, ""},
      {Via::kLoopback, "POST", "/operator/users", "{}", operator_token},
      {Via::kLoopback, "DELETE", "/admin/users/" + d.user, "", admin_token},
      // A device's sealed request: the envelope is refused before it opens.
      {Via::kSealed, "GET", "/devices", "", d.access},
      {Via::kSealed, "GET", "/devices", "", d.access},
  };
  for (const Call& c : calls) {
    const std::string name = std::string(ViaName(c.via)) + " " + c.method + " " + c.target;
    if (c.via != Via::kSealed) {
      answers.emplace_back(name, a_->Send(c.via, c.method, c.target, c.body, c.token));
      continue;
    }
    // The outer answer, which a device's transport takes for an error.
    net::Request req;
    req.method = "POST";
    req.url = a_->url() + "/e2e/v1";
    req.body = Seal(*a_, c.method, c.target, c.token, "").envelope;
    auto resp = client_.Do(Context::Background(), req);
    ASSERT_OK(resp);
    answers.emplace_back(name, Answer{resp->status, resp->body, resp->headers});
  }
  for (const auto& [name, got] : answers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(got.status, 503) << got.body;
    EXPECT_FALSE(got.headers.Get("Retry-After").empty());
  }
  const std::string text = log.Text();
  EXPECT_EQ(text.find("replay store is full"), std::string::npos) << text;
  size_t lines = 0;
  for (size_t at = text.find("replay record failed"); at != std::string::npos;
       at = text.find("replay record failed", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << text;
}

// PostgreSQL whose disk is full answers every write "could not extend
// file" (53100): a device is told to come back later, as while the
// database is away, in words that say its disk is full, and the log says so
// once a minute, not once a request.
// A device's change whose commit went out to the database, and whose
// answer the way back lost (here the database committed it): the device
// is told that the change may or may not have been saved, not that it
// failed nor that it is saved; its retry, once the hub reaches the database
// again, finds the change saved. A push is then in the feed once; a
// session refresh gives the device a working pair, not a sign-out for a
// refresh token used twice.
TEST_F(HostedTest, AChangeWhoseCommitWentUnconfirmedIsSaidSoAndItsRetryFindsItSaved) {
  auto proxy = kestiva::testing::TcpProxy::Start(kestiva::testing::PostgresDatabase::SocketPath(), 0);
  ASSERT_OK(proxy);
  HubOptions o = Through(**proxy);
  TestHub hub(o);
  TestHub::Device d = hub.NewDevice();
  auto holder = db::pg::Conn::Open(db_->conninfo());
  ASSERT_OK(holder);
  ASSERT_OK((*holder)->ExecScript(
      "CREATE FUNCTION hold() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM "
      "pg_advisory_xact_lock_shared(4713); RETURN NULL; END $$"));
  const std::string record = R"({"records":[{"ns":"settings","k":"theme","p":"dark","h":"1-0-d","d":false,"o":""}]})";
  const std::string refresh = R"({"refreshToken":")" + d.refresh + R"("})";
  struct Case {
    const char* what;
    const char* table;  // a row the change's commit writes
    std::function<Answer()> send;
    std::function<void(const Answer& retried)> check;
  } cases[] = {
      {"a push of records", "sync_records",
       [&] { return hub.Send(Via::kSealed, "POST", "/sync/changes", record, d.access); },
       [&](const Answer& retried) {
         EXPECT_EQ(retried.status, 200) << retried.body;
         Answer pull = hub.Send(Via::kSealed, "GET", "/sync/changes?since=0", "", d.access);
         ASSERT_EQ(pull.status, 200) << pull.body;
         ASSERT_EQ(pull.json()["records"].size(), 1u) << pull.body;
         EXPECT_EQ(pull.json()["records"][0].value("p", ""), "dark");
       }},
      {"a session refresh", "refresh_spent",
       [&] { return hub.Send(Via::kSealed, "POST", "/session/refresh", refresh); },
       [&](const Answer& retried) {
         ASSERT_EQ(retried.status, 200) << retried.body;
         EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/devices", "", retried.json().value("accessToken", "")).status,
                   200);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every commit of such a row waits, at the commit, for the test's lock.
    ASSERT_OK((*holder)->ExecScript(std::string("CREATE CONSTRAINT TRIGGER held AFTER INSERT ON ") + c.table +
                                    " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION hold(); SELECT "
                                    "pg_advisory_lock(4713)"));
    // The hub gives up on a statement after three seconds here.
    db::pg::Conn::SetAnswerWait(std::chrono::seconds(3));
    Answer first;
    std::thread device([&] { first = c.send(); });
    EXPECT_TRUE(kestiva::testing::WaitUntil("the change's commit to wait at the database", std::chrono::seconds(20),
                                            [&] {
                                              return (*holder)
                                                         ->QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE "
                                                                    "query = 'COMMIT' AND wait_event_type = 'Lock'")
                                                         .Int64(0) == 1;
                                            }));
    (*proxy)->SetMode(kestiva::testing::TcpProxy::Mode::kStall);
    ASSERT_OK((*holder)->Exec("SELECT pg_advisory_unlock(4713)"));
    device.join();
    db::pg::Conn::SetAnswerWait(db::pg::Conn::kAnswerWait);
    EXPECT_EQ(first.status, 503) << first.body;
    EXPECT_EQ(first.headers.Get("Retry-After"), "5");
    EXPECT_NE(first.body.find("it may or may not have been saved"), std::string::npos) << first.body;
    EXPECT_EQ((*holder)->QueryRow(std::string("SELECT COUNT(*) FROM ") + c.table + " WHERE user_id = ?", {d.user})
                  .Int64(0),
              1)
        << "the database committed the change";
    ASSERT_OK((*holder)->ExecScript(std::string("DROP TRIGGER held ON ") + c.table));

    (*proxy)->SetMode(kestiva::testing::TcpProxy::Mode::kPass);
    // The device tries again once the hub reaches its database again (its
    // dials back off while it cannot).
    EXPECT_TRUE(kestiva::testing::WaitUntil("the hub to reach its database again", std::chrono::seconds(30),
                                            [&] { return hub.store().UserExists(d.user).value_or(false); }));
    c.check(c.send());
  }
}

// A push that waits on a lock the database holds for another session
// longer than the hub waits: the hub has it cancelled at the database, and
// the device is told that the database is busy, not that it cannot be
// reached; through a link that has fallen silent the same push is told
// that the database is unreachable. Either way it is to be sent again
// shortly, and the database runs nothing on for it.
TEST_F(HostedTest, APushThatWaitsOnALockIsToldTheDatabaseIsBusyAndOneOnASilentLinkThatItIsUnreachable) {
  b_.reset();
  a_.reset();
  auto proxy = kestiva::testing::TcpProxy::Start(kestiva::testing::PostgresDatabase::SocketPath(), 0);
  ASSERT_OK(proxy);
  HubOptions o = Through(**proxy);
  o.local_token = std::string(64, 't');
  TestHub hub(o);
  auto holder = db::pg::Conn::Open(db_->conninfo());
  ASSERT_OK(holder);
  // Each push a new record, which the push must write.
  int pushed = 0;
  auto push = [&] {
    const std::string record = R"({"records":[{"ns":"settings","k":"k)" + std::to_string(++pushed) +
                               R"(","p":"dark","h":"1-0-d","d":false,"o":""}]})";
    return hub.Send(Via::kLoopback, "POST", "/sync/changes", record, o.local_token);
  };
  ASSERT_EQ(push().status, 200);
  auto waiting = [&] {
    return (*holder)
        ->QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = ?",
                   {db_->name()})
        .Int64(0);
  };
  struct Case {
    const char* what;
    std::function<void()> fault, mend;
    const char* words;
  } cases[] = {
      {"a lock held by another session",
       [&] { ASSERT_OK((*holder)->ExecScript("BEGIN; LOCK TABLE sync_records IN EXCLUSIVE MODE")); },
       [&] { ASSERT_OK((*holder)->ExecScript("ROLLBACK")); },
       "the sync server's database is busy; try again shortly"},
      {"a silent link", [&] { (*proxy)->SetMode(kestiva::testing::TcpProxy::Mode::kStall); },
       [&] { (*proxy)->SetMode(kestiva::testing::TcpProxy::Mode::kPass); },
       "the sync server's database is unreachable right now; try again shortly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The hub gives up waiting on a statement after three seconds here.
    db::pg::Conn::SetAnswerWait(std::chrono::seconds(3));
    c.fault();
    Answer got = push();
    EXPECT_EQ(waiting(), 0) << "the push's statement was cancelled at the database";
    c.mend();
    db::pg::Conn::SetAnswerWait(db::pg::Conn::kAnswerWait);
    EXPECT_EQ(got.status, 503) << got.body;
    EXPECT_EQ(got.headers.Get("Retry-After"), "5");
    EXPECT_EQ(TrimSpace(got.body), c.words);
    EXPECT_TRUE(kestiva::testing::WaitUntil("the push to go through once the fault is mended", std::chrono::seconds(30),
                                            [&](std::string& seen) {
                                              Answer again = push();
                                              seen = std::to_string(again.status) + " " + again.body;
                                              return again.status == 200;
                                            }));
  }
}

// An erase whose commit went out and whose answer the way back lost (the
// database committed it): the device is told that it may or may not have
// happened; asked again with the same session, the hub answers that the
// account is erased, and tells of the erase once, in its log and its
// events, however often it is asked. What the cut erase left of the user
// (its records) is deleted by the sweep, the user's control rows being
// gone already.
TEST_F(HostedTest, AnEraseWhoseCommitWentUnconfirmedIsAnsweredErasedWhenAskedAgainAndToldOfOnce) {
  b_.reset();
  a_.reset();
  auto proxy = kestiva::testing::TcpProxy::Start(kestiva::testing::PostgresDatabase::SocketPath(), 0);
  ASSERT_OK(proxy);
  HubOptions o = Through(**proxy);
  TestHub hub(o);
  TestHub::Device d = hub.NewDevice();
  ASSERT_EQ(hub.Send(Via::kSealed, "POST", "/sync/changes",
                     R"({"records":[{"ns":"settings","k":"theme","p":"dark","h":"1-0-d","d":false,"o":""}]})", d.access)
                .status,
            200);
  auto holder = db::pg::Conn::Open(db_->conninfo());
  ASSERT_OK(holder);
  // The erase's commit waits, at the commit, for the test's lock.
  ASSERT_OK((*holder)->ExecScript(
      "CREATE FUNCTION hold() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM "
      "pg_advisory_xact_lock_shared(4714); RETURN NULL; END $$; "
      "CREATE CONSTRAINT TRIGGER held AFTER INSERT ON erased_users DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
      "EXECUTE FUNCTION hold(); SELECT pg_advisory_lock(4714)"));
  LogCapture log;
  db::pg::Conn::SetAnswerWait(std::chrono::seconds(3));
  Answer first;
  std::thread device([&] { first = hub.Send(Via::kSealed, "DELETE", "/account", "", d.access); });
  EXPECT_TRUE(kestiva::testing::WaitUntil("the erase's commit to wait at the database", std::chrono::seconds(20), [&] {
    return (*holder)
               ->QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE query = 'COMMIT' AND wait_event_type = 'Lock'")
               .Int64(0) == 1;
  }));
  (*proxy)->SetMode(kestiva::testing::TcpProxy::Mode::kStall);
  ASSERT_OK((*holder)->Exec("SELECT pg_advisory_unlock(4714)"));
  device.join();
  db::pg::Conn::SetAnswerWait(db::pg::Conn::kAnswerWait);
  EXPECT_EQ(first.status, 503) << first.body;
  EXPECT_NE(first.body.find("it may or may not have been saved"), std::string::npos) << first.body;
  EXPECT_EQ((*holder)->QueryRow("SELECT COUNT(*) FROM users WHERE id = ?", {d.user}).Int64(0), 0)
      << "the database committed the erase";
  ASSERT_OK((*holder)->ExecScript("DROP TRIGGER held ON erased_users"));
  (*proxy)->SetMode(kestiva::testing::TcpProxy::Mode::kPass);

  // The device asks again, once the hub reaches its database again (its
  // dials back off while it cannot), and once more.
  EXPECT_TRUE(kestiva::testing::WaitUntil("the hub to reach its database again", std::chrono::seconds(30),
                                          [&] { return hub.store().UserExists(d.user).has_value(); }));
  for (int i = 0; i < 2; ++i) {
    Answer again = hub.Send(Via::kSealed, "DELETE", "/account", "", d.access);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json().value("deleted", ""), d.user) << again.body;
    EXPECT_EQ(again.json().value("accounts", -1), 0) << again.body;
  }
  const std::string text = log.Text();
  const std::string said = "account: user " + d.user + " erased their own cloud data";
  const size_t at = text.find(said);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(said, at + 1), std::string::npos) << text;
  EXPECT_EQ(hub.Events("user_deleted").size(), 1u);
  // A session that never erased anything is still refused.
  EXPECT_EQ(hub.Send(Via::kSealed, "DELETE", "/account", "", "not-a-session").status, 401);

  auto left = [&] {
    return (*holder)->QueryRow("SELECT COUNT(*) FROM sync_records WHERE user_id = ?", {d.user}).Int64(0);
  };
  EXPECT_EQ(left(), 1) << "the cut erase left the user's records";
  // While another session deletes the user's rows, the sweep leaves them
  // to it rather than wait on its row locks.
  const std::string erasing = "kestiva-erase:" + d.user;
  ASSERT_OK((*holder)->Exec("SELECT pg_advisory_lock(hashtextextended(?, 0))", {erasing}));
  auto skipped = hub.store().FinishErasures();
  ASSERT_OK(skipped);
  EXPECT_EQ(*skipped, 0);
  EXPECT_EQ(left(), 1);
  ASSERT_OK((*holder)->Exec("SELECT pg_advisory_unlock(hashtextextended(?, 0))", {erasing}));
  auto finished = hub.store().FinishErasures();
  ASSERT_OK(finished);
  EXPECT_EQ(*finished, 1);
  EXPECT_EQ(left(), 0);
  EXPECT_EQ(*hub.store().FinishErasures(), 0);
}

// An erase whose user's records cannot all be deleted before it answers
// (here one of them is held by another session; in service, a large
// account on a slow disk) is answered erased and still finishing; asked
// again with the same session it says the same, and, once the sweep has
// deleted the rest, that it is finished. The event is written once, with
// the erasure.
TEST_F(HostedTest, AnEraseThatCannotFinishBeforeItsAnswerSaysItIsUnderWayUntilItIsDone) {
  b_.reset();
  TestHub& hub = *a_;
  TestHub::Device d = hub.NewDevice();
  ASSERT_EQ(hub.Send(Via::kSealed, "POST", "/sync/changes",
                     R"({"records":[{"ns":"settings","k":"theme","p":"dark","h":"1-0-d","d":false,"o":""},)"
                     R"({"ns":"settings","k":"font","p":"big","h":"1-0-d","d":false,"o":""}]})",
                     d.access)
                .status,
            200);
  auto holder = db::pg::Conn::Open(db_->conninfo());
  ASSERT_OK(holder);
  ASSERT_OK((*holder)->ExecScript("BEGIN"));
  ASSERT_OK((*holder)->Exec("SELECT 1 FROM sync_records WHERE user_id = ? AND logical_key = 'font' FOR UPDATE",
                            {d.user}));
  db::pg::Conn::SetAnswerWait(std::chrono::seconds(3));
  Answer first = hub.Send(Via::kSealed, "DELETE", "/account", "", d.access);
  db::pg::Conn::SetAnswerWait(db::pg::Conn::kAnswerWait);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json().value("deleted", ""), d.user);
  EXPECT_EQ(first.json().value("finished", true), false) << first.body;
  EXPECT_FALSE(*hub.store().UserExists(d.user));
  Answer again = hub.Send(Via::kSealed, "DELETE", "/account", "", d.access);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json().value("finished", true), false) << again.body;

  ASSERT_OK((*holder)->ExecScript("ROLLBACK"));
  EXPECT_EQ(*hub.store().FinishErasures(), 1);
  Answer done = hub.Send(Via::kSealed, "DELETE", "/account", "", d.access);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json().value("finished", false), true) << done.body;
  EXPECT_EQ((*holder)->QueryRow("SELECT COUNT(*) FROM sync_records WHERE user_id = ?", {d.user}).Int64(0), 0);
  EXPECT_EQ(hub.Events("user_deleted").size(), 1u);
}

TEST_F(HostedTest, ADatabaseWithItsDiskFullTurnsWritesAwayForLaterAndSaysSoOnceAMinute) {
  b_.reset();
  a_.reset();
  HubOptions o = Options();
  o.local_token = std::string(64, 't');
  a_ = std::make_unique<TestHub>(o);
  TestHub::Device d = a_->NewDevice();
  auto holder = db::pg::Conn::Open(db_->conninfo());
  ASSERT_OK(holder);
  // Every write to the hub's tables fails as on a full disk; reads go on.
  ASSERT_OK((*holder)->ExecScript(
      "CREATE FUNCTION disk_full() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
      "'could not extend file \"base/1/2\": No space left on device' USING ERRCODE = 'disk_full'; END $$; "
      "DO $$ DECLARE t record; BEGIN FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = current_schema() "
      "LOOP EXECUTE format('CREATE TRIGGER disk_full BEFORE INSERT OR UPDATE OR DELETE ON %I FOR EACH STATEMENT "
      "EXECUTE FUNCTION disk_full()', t.tablename); END LOOP; END $$"));
  LogCapture log;
  const std::string records = R"({"records":[{"ns":"settings","k":"theme","p":"dark","h":"1-0-a","d":false,"o":""}]})";
  constexpr int kTimes = 20;
  std::map<std::string, std::map<int, int>> statuses;
  for (int i = 0; i < kTimes; ++i) {
    // The device's sealed push is refused before it opens; the phone app's
    // or a local caller's plain one reaches the route.
    net::Request req;
    req.method = "POST";
    req.url = a_->url() + "/e2e/v1";
    req.body = Seal(*a_, "POST", "/sync/changes", d.access, "", records).envelope;
    auto sealed = client_.Do(Context::Background(), req);
    ASSERT_OK(sealed);
    ++statuses["sealed"][sealed->status];
    EXPECT_FALSE(sealed->headers.Get("Retry-After").empty());
    Answer plain = a_->Send(Via::kLoopback, "POST", "/sync/changes", records, o.local_token);
    ++statuses["plain"][plain.status];
    EXPECT_FALSE(plain.headers.Get("Retry-After").empty());
    EXPECT_NE(plain.body.find("has run out of disk space"), std::string::npos) << plain.body;
  }
  EXPECT_EQ(statuses, (std::map<std::string, std::map<int, int>>{{"plain", {{503, kTimes}}}, {"sealed", {{503, kTimes}}}}));
  const std::string text = log.Text();
  size_t lines = 0;
  for (size_t at = text.find("No space left"); at != std::string::npos; at = text.find("No space left", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1u) << text;
  EXPECT_LE(lines, 3u) << text;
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

// Joining with the relay's forward landing at one process and the typed
// code at the other: the request, its tries and its completion are shared,
// and the other process completes it and wakes the user's live devices.
TEST_F(HostedTest, AJoinForwardedToOneProcessCompletesWithTheCodeTypedAtTheOther) {
  TestHub::Device owner = a_->NewDevice();
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::set<std::string> processed;
  std::string code_mail, notice_key;
  std::vector<std::string> releases;
  auto hooks = [&](Server& s) {
    s.JoinHubURL = "https://hub-test.relay.example";
    // The approved answer never reaches the device: it types the code.
    s.JoinAnswer = [](const Context&, const std::string&, const std::string&, const std::string&) {
      return Error::New("relay: 503");
    };
    s.JoinRelease = [&](const Context&, const std::string& rid) {
      std::lock_guard lock(mu);
      releases.push_back(rid);
      cv.notify_all();
      return Error();
    };
    s.JoinNotice = [&](const std::string&, const std::string&, const std::string&,
                       const std::map<std::string, std::string>& props, const std::string&) {
      std::lock_guard lock(mu);
      notice_key = props.at("X-Kestiva-Join-Key");
      return Error();
    };
    s.JoinCodeMail = [&](const std::string&, const std::string&, const std::string& raw, const std::string&) {
      std::lock_guard lock(mu);
      code_mail = raw;
      return Error();
    };
    s.JoinAccounts = [&] { return std::vector<JoinAccount>{{owner.user, "ann@example.org"}}; };
    s.JoinProcessed = [&](const std::string& rid) {
      std::lock_guard lock(mu);
      processed.insert(rid);
      cv.notify_all();
    };
  };
  a_->configure = hooks;
  b_->configure = hooks;
  a_->Restart();
  b_->Restart();

  const std::string rid = keys::Hex(join::RandomBytes(16));
  join::DeviceKey device = *join::DeviceKey::New();
  join::Forward f{rid, "ann@example.org", join::KeyText(device.Public()), "Pixel 9",
                  join::KeyText(join::RandomBytes(16)), "net-a", "", 0, "", ""};
  ASSERT_EQ(a_->Send(Via::kRelay, "POST", "/join/forward", join::ForwardJSON(f), "", {{"X-Kestiva-Relay-Join", "1"}})
                .status,
            202);
  std::string key, code;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return processed.count(rid) > 0; }));
    auto k = join::DecodeKey(notice_key, 32);
    ASSERT_TRUE(k);
    key = *k;
    const size_t at = code_mail.find("Your pairing code: ");
    ASSERT_NE(at, std::string::npos);
    code = code_mail.substr(at + 19, 7);
    std::erase(code, ' ');
  }
  auto run = [&](TestHub& hub, const std::string& typed, join::PakeClient* keep = nullptr) {
    join::PakeClient pake = join::PakeClient::New(typed, rid, device.Public());
    join::CodeRequest req{rid, join::KeyText(pake.Message()), join::CodeRunProof(key, rid, device.Public(), pake.Message())};
    Answer a = hub.Send(Via::kRelay, "POST", "/join/code", join::CodeRequestJSON(req));
    if (keep) *keep = std::move(pake);
    return std::make_pair(a.status, join::ParseCodeReply(a.body));
  };
  // The tries are counted across both processes.
  const std::string wrong = code == "111111" ? "222222" : "111111";
  EXPECT_EQ(run(*b_, wrong).second.TriesLeft, 4);
  EXPECT_EQ(run(*a_, wrong).second.TriesLeft, 3);
  join::PakeClient pake = join::PakeClient::New(code, rid, device.Public());
  auto [status, reply] = run(*b_, code, &pake);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(reply.TriesLeft, 2);
  auto opened = pake.Finish(*join::DecodeKey(reply.Y, 32), *join::DecodeKey(reply.Confirm, 32),
                            *keys::DecodeBase64URL(reply.Box));
  ASSERT_OK(opened);

  const size_t woken_before = a_->relayed().size();
  Json claim = {{"code", opened->PairCode},
                {"deviceId", "typed-dev"},
                {"publicKey", std::string(64, 'b')},
                {"joinBind", join::BindTag(std::string_view(opened->BindKey), device.Public())}};
  Answer claimed = b_->Send(Via::kSealed, "POST", "/pair/claim", claim.dump());
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  auto completed = a_->Events("join_completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(ParseJSON(completed[0].Detail)->at("how"), "code");
  // The owner's device, served by the first process, lists the new one
  // and is woken by the completion at the other.
  Json joined = a_->Send(Via::kSealed, "GET", "/join/requests", "", owner.access).json()["joined"];
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0]["deviceId"], "typed-dev");
  EXPECT_TRUE(kestiva::testing::WaitUntil("the completion to wake the owner's device at the first process",
                                          std::chrono::seconds(20),
                                          [&] { return a_->relayed().size() > woken_before; },
                                          std::chrono::milliseconds(5)));
  // The slot was never released by an approved answer: freed once.
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !releases.empty(); }));
  EXPECT_EQ(releases, std::vector<std::string>{rid});
  lock.unlock();
  EXPECT_EQ(run(*a_, code).first, 404) << "a joined request takes no more runs";
}

}  // namespace
}  // namespace kestiva::server::api
