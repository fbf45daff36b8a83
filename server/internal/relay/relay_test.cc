// The relay against its real clients: hubs are the hub's own tunnel agent
// (relayagent) over TLS on "*.relay.localhost", devices and phones are
// core/net clients speaking what the joining client and the phone app send.
//
// RelayContract runs one list of cases against both the real relay and the
// fake relay of testing/relay, so the fake the hub's tests use cannot drift
// from the real thing. The cases after it hold what only the real relay
// promises (isolation between hubs, the join slot rules, the wake-up
// stream, restarts).
#include "server/internal/relay/relay.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/log_capture.h"
#include "core/base/random.h"
#include "core/base/sync.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/join/join.h"
#include "core/keys/bytes.h"
#include "core/net/http_client.h"
#include "server/internal/relay/internal.h"
#include "server/internal/relayagent/relayagent.h"
#include "testing/process.h"
#include "testing/relay/fake_relay.h"
#include "testing/tempdir.h"
#include "testing/tls.h"
#include "testing/wait.h"

namespace kestiva::server::relay {
namespace {

using namespace std::chrono_literals;

// What a hub's handler saw of one request.
struct Seen {
  std::string method, path, query, body;
  net::HeaderFields headers;
};

// A hub: the real tunnel agent with a handler that records what reaches it.
class Hub {
 public:
  Hub(std::string url, std::string ca, std::string id, std::string token, std::vector<std::string> mailboxes = {},
      std::string cert_path = "")
      : id(std::move(id)), token(std::move(token)) {
    relayagent::Config cfg;
    cfg.RelayURL = url;
    cfg.TunnelID = this->id;
    cfg.Token = this->token;
    cfg.CAFile = ca;
    cfg.CertPath = cert_path;
    if (!mailboxes.empty()) cfg.Mailboxes = [mailboxes] { return mailboxes; };
    cfg_ = cfg;
    relayagent::Tuning t;
    t.first_delay = 20ms;
    t.max_delay = 200ms;
    t.idle = 10s;
    t.reclaim_every = 0s;
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx, cfg, t] {
      Ignore(relayagent::Run(ctx, [this](net::ServerRequest& r, net::ResponseWriter& w) { Handle(r, w); }, cfg, t));
    });
  }
  ~Hub() {
    cancel_();
    thread_.join();
  }
  const relayagent::Config& config() const { return cfg_; }

  // Tickets this hub signs, as the hub's /notify/ticket would.
  std::string Ticket(const std::string& key, TimePoint expires) {
    std::string claims = DumpJSON(Json{{"k", key}, {"e", UnixMillis(expires)}});
    std::string t = keys::Base64URL(claims) + "." + keys::Base64URL(RandomBytes(32));
    std::lock_guard lock(mu_);
    tickets_[t] = key;
    return t;
  }

  std::vector<Seen> SeenAt(const std::string& path) {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (s.path == path) out.push_back(s);
    }
    return out;
  }
  ::testing::AssertionResult WaitSeen(const std::string& path, size_t n = 1) {
    std::unique_lock lock(mu_);
    size_t c = 0;
    if (cv_.wait_for(lock, 20s, [&] {
          c = 0;
          for (const auto& s : seen_) c += s.path == path;
          return c >= n;
        })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "waited 20 s for " << n << " requests for " << path << " at hub " << id
                                         << ": " << c << " came, of " << seen_.size() << " in all";
  }

  const std::string id, token;
  Signal release_hang;

 private:
  void Handle(net::ServerRequest& r, net::ResponseWriter& w) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(Seen{r.method, r.path, r.raw_query, r.body, r.headers});
      cv_.notify_all();
    }
    if (r.path == "/join/forward") return w.SetStatus(202);
    if (r.path == "/hang") {
      release_hang.WaitFor(20s);
      return w.SetStatus(200);
    }
    // A hub whose answer carries an interim status as its own.
    if (r.path == "/interim") return w.SetStatus(100);
    if (r.path == "/notify/verify") {
      std::lock_guard lock(mu_);
      auto it = tickets_.find(r.query.Get("t"));
      if (it == tickets_.end()) {
        w.SetStatus(401);
        Ignore(w.Write("bad ticket\n"));
        return;
      }
      w.SetHeader("Content-Type", "application/json");
      Ignore(w.Write(DumpJSON(Json{{"key", it->second}})));
      return;
    }
    w.SetHeader("X-Hub", id);
    w.SetStatus(201);
    Ignore(w.Write("hub " + id + " got " + r.method + " " + r.path + " " + r.body));
  }

  relayagent::Config cfg_;
  CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;  // guards seen_, tickets_
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::map<std::string, std::string> tickets_;
};

// A relay under test over TLS, with the client that talks to it.
class RelayRig {
 public:
  virtual ~RelayRig() = default;
  virtual std::string url() = 0;
  virtual bool real() const = 0;
  // How many addresses the relay's directory holds for the hub.
  virtual size_t Addresses(const std::string& id) = 0;
  ::testing::AssertionResult WaitAddresses(const std::string& id, size_t n) {
    return ::kestiva::testing::WaitUntil(
        std::to_string(n) + " addresses of hub " + id + " in the relay's directory", 30s,
        [&](std::string& seen) {
          seen = std::to_string(Addresses(id)) + " addresses";
          return Addresses(id) == n;
        },
        25ms);
  }

  net::Client client() {
    net::ClientOptions co;
    co.control = {};
    co.ca_file = ca;
    co.timeout = 30s;
    return net::Client(co);
  }
  Result<net::Response> Call(const std::string& method, const std::string& url_text, const std::string& body = "",
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::Request req;
    req.method = method;
    req.url = url_text;
    req.body = body;
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    for (auto& [n, v] : headers) req.headers.Add(n, v);
    return client().Do(Context::Background(), req);
  }
  std::string HubHost(const std::string& id) {
    std::string u = url();
    return "https://" + id + "." + u.substr(std::string("https://").size());
  }
  // Registers through /hub/register, as a hub does.
  Json Register(const std::string& env = "prod") {
    auto r = Call("POST", url() + "/hub/register", DumpJSON(Json{{"env", env}}));
    EXPECT_OK(r);
    if (!r) return Json::object();
    EXPECT_EQ(r->status, 200) << r->body;
    auto j = ParseJSON(r->body);
    return j ? *j : Json::object();
  }
  std::unique_ptr<Hub> StartHub(std::vector<std::string> mailboxes = {}, std::string cert_path = "",
                                const std::string& env = "prod") {
    Json reg = Register(env);
    auto hub = std::make_unique<Hub>(url(), ca, reg.value("id", ""), reg.value("token", ""), std::move(mailboxes),
                                     std::move(cert_path));
    EXPECT_TRUE(WaitReachable(hub->id));
    return hub;
  }
  // The hub's tunnel carries requests (its stream is up).
  ::testing::AssertionResult WaitReachable(const std::string& id) {
    return ::kestiva::testing::WaitUntil(
        "hub " + id + " to answer through its tunnel", 30s,
        [&](std::string& seen) {
          auto r = Call("GET", HubHost(id) + "/ping");
          seen = r ? std::to_string(r->status) + " " + r->body : r.error().Message();
          return r && r->status == 201;
        },
        25ms);
  }

  std::string ca, cert_file, key_file;
  ::kestiva::testing::TempDir dir{"relay-test"};
};

class RealRig : public RelayRig {
 public:
  explicit RealRig(Clock* clock = nullptr, Limits limits = {0, 0, 0, 0}, std::string trusted_front = "",
                   std::function<void(Options&)> tweak = {})
      : clock_(clock), limits_(limits), trusted_front_(std::move(trusted_front)), tweak_(std::move(tweak)) {
    auto cert = ::kestiva::testing::MakeTestCert(dir.path() + "/tls", {"relay.localhost", "*.relay.localhost"});
    EXPECT_OK(cert);
    ca = cert->ca_file;
    cert_file = cert->cert_file;
    key_file = cert->key_file;
    Start();
  }
  void Start(uint16_t port = 0) {
    Options o;
    o.public_host = "relay.localhost";
    o.listen = "127.0.0.1:" + std::to_string(port);
    o.cert_file = cert_file;
    o.key_file = key_file;
    o.data_dir = dir.path() + "/data";
    o.limits = limits_;
    o.trusted_front = trusted_front_;
    o.comment_every = 200ms;
    o.relay_timeout = 20s;
    o.clock = clock_;
    if (tweak_) tweak_(o);
    auto r = Relay::Open(o);
    EXPECT_OK(r);
    relay = std::move(*r);
    EXPECT_OK(relay->Listen());
    port_ = relay->port();
  }
  void Restart() {
    relay.reset();
    Start(port_);
  }
  std::string url() override { return "https://relay.localhost:" + std::to_string(port_); }
  bool real() const override { return true; }
  std::string data_dir() { return dir.path() + "/data"; }
  size_t Addresses(const std::string& id) override {
    auto rows = ListHubs(data_dir());
    if (!rows) return 0;
    for (const auto& h : *rows) {
      if (h.id == id) return static_cast<size_t>(h.addresses);
    }
    return 0;
  }

  std::unique_ptr<Relay> relay;

 private:
  Clock* clock_;
  Limits limits_;
  std::string trusted_front_;
  std::function<void(Options&)> tweak_;
  uint16_t port_ = 0;
};

class FakeRig : public RelayRig {
 public:
  explicit FakeRig(std::chrono::milliseconds answer_timeout = ::kestiva::testing::FakeRelayOptions{}.answer_timeout) {
    auto cert = ::kestiva::testing::MakeTestCert(dir.path() + "/tls", {"relay.localhost", "*.relay.localhost"});
    EXPECT_OK(cert);
    ca = cert->ca_file;
    ::kestiva::testing::FakeRelayOptions o;
    o.tls_cert_file = cert->cert_file;
    o.tls_key_file = cert->key_file;
    o.comment_every = 200ms;
    o.notify_comment_every = 200ms;
    o.answer_timeout = answer_timeout;
    auto r = ::kestiva::testing::FakeRelay::Start(o);
    EXPECT_OK(r);
    fake = std::move(*r);
  }
  std::string url() override { return fake->url(); }
  bool real() const override { return false; }
  size_t Addresses(const std::string& id) override { return fake->Mailboxes(id).size(); }
  std::unique_ptr<::kestiva::testing::FakeRelay> fake;
};

std::string JoinBody(const std::string& email, std::vector<std::string> exclude = {}, const std::string& cancel_hash = "",
                     std::string* nonce_out = nullptr) {
  join::Request req;
  req.Email = email;
  req.DevicePub = join::KeyText(RandomBytes(32));
  std::string nonce = RandomBytes(16);
  if (nonce_out) *nonce_out = nonce;
  req.Nonce = join::KeyText(nonce);
  req.DeviceName = "Phone";
  req.ExcludeHubs = std::move(exclude);
  req.CancelHash = cancel_hash.empty() ? join::CancelHash(RandomBytes(32)) : cancel_hash;
  return join::RequestJSON(req);
}

// ---- The shared contract: the real relay and the fake one alike ----

class RelayContract : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      rig_ = std::make_unique<RealRig>();
    } else {
      rig_ = std::make_unique<FakeRig>();
    }
  }
  std::unique_ptr<RelayRig> rig_;
};

TEST_P(RelayContract, RegistrationGivesAnIdentityWhoseCertificateBindsIt) {
  Json reg = rig_->Register();
  const std::string id = reg.value("id", ""), token = reg.value("token", "");
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(token.empty());
  EXPECT_TRUE(relayagent::CertMatches(reg.value("cert", ""), id, token));
  if (rig_->real()) {
    EXPECT_TRUE(relayagent::ValidHubID(id));
    EXPECT_EQ(id.size(), 16u);
  }
  // The stream refuses a wrong token and takes the right one.
  auto bad = rig_->Call("GET", rig_->url() + "/agent/stream?id=" + id, "", {{"Authorization", "Bearer wrong"}});
  ASSERT_OK(bad);
  EXPECT_EQ(bad->status, 401);
}

TEST_P(RelayContract, PublicRequestsReachTheirHubThroughTheTunnel) {
  auto a = rig_->StartHub(), b = rig_->StartHub();
  for (const auto& hub : {a.get(), b.get()}) {
    auto r = rig_->Call("POST", rig_->HubHost(hub->id) + "/lumbet/x?q=1", "ping");
    ASSERT_OK(r);
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->headers.Get("X-Hub"), hub->id);
    EXPECT_EQ(r->body, "hub " + hub->id + " got POST /lumbet/x ping");
    auto seen = hub->SeenAt("/lumbet/x");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query, "q=1");
  }
  // The phone's sealed channel at the relay's own host names its hub.
  auto e2e = rig_->Call("POST", rig_->url() + "/e2e/v1", "sealed", {{"X-Kestiva-Hub", b->id}});
  ASSERT_OK(e2e);
  EXPECT_EQ(e2e->status, 201);
  EXPECT_EQ(e2e->body, "hub " + b->id + " got POST /e2e/v1 sealed");
}

// What the hub sees of a public request is only what the relay set.
TEST_P(RelayContract, HeadersTheRelaySetsNeverComeFromTheClient) {
  auto hub = rig_->StartHub();
  struct Case {
    std::string name, header, value;
  };
  const std::vector<Case> cases = {
      {"forged join mark", "X-Kestiva-Relay-Join", "1"},
      {"forged forwarded-for", "X-Forwarded-For", "203.0.113.9"},
      {"forged Forwarded", "Forwarded", "for=203.0.113.9"},
      {"hub name on a hub host", "X-Kestiva-Hub", "someone-else"},
      {"forged forwarded host", "X-Forwarded-Host", "evil.example"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string path = "/h" + std::to_string(i);
    auto r = rig_->Call("GET", rig_->HubHost(hub->id) + path, "", {{c.header, c.value}, {"X-Other", "kept"}});
    ASSERT_OK(r) << c.name;
    ASSERT_EQ(r->status, 201) << c.name;
    auto seen = hub->SeenAt(path);
    ASSERT_EQ(seen.size(), 1u) << c.name;
    const auto& h = seen[0].headers;
    EXPECT_EQ(h.Values("X-Forwarded-For"), std::vector<std::string>{"127.0.0.1"}) << c.name;
    for (const char* n : {"X-Kestiva-Relay-Join", "Forwarded", "X-Kestiva-Hub", "X-Forwarded-Host"}) {
      EXPECT_FALSE(h.Has(n)) << c.name << ": " << n;
    }
    EXPECT_EQ(h.Get("X-Other"), "kept") << c.name;
  }
}

TEST_P(RelayContract, JoinForwardReachesOnlyTheHubsOfTheAddressWithTheRelaysMark) {
  auto a = rig_->StartHub({"ann@example.com"});
  auto b = rig_->StartHub({"Ann@Example.com"});
  auto c = rig_->StartHub({"bob@example.com"});
  // The directory is fed by the hubs' reports: wait until they are in.
  for (const auto& hub : {a.get(), b.get(), c.get()}) ASSERT_TRUE(rig_->WaitAddresses(hub->id, 1));
  std::string nonce;
  auto req = rig_->Call("POST", rig_->url() + "/join/request", JoinBody("ANN@example.com ", {b->id}, "", &nonce));
  ASSERT_OK(req);
  ASSERT_EQ(req->status, 202) << req->body;
  const std::string rid = (*ParseJSON(req->body))["requestId"];
  ASSERT_TRUE(join::ValidRequestID(rid)) << rid;
  ASSERT_TRUE(a->WaitSeen("/join/forward"));
  auto seen = a->SeenAt("/join/forward");
  ASSERT_FALSE(seen.empty());
  const Seen& f = seen.back();
  EXPECT_EQ(f.headers.Get("X-Kestiva-Relay-Join"), "1");
  auto fwd = join::ParseForwardJSON(f.body);
  ASSERT_OK(fwd);
  EXPECT_EQ(fwd->RequestID, rid);
  EXPECT_FALSE(fwd->IPTag.empty());
  // Any hub can claim any address: the forward names the address only by
  // the nonce-bound tag and carries the device name sealed to the address.
  for (const char* clear : {"ann@", "ANN@", "Phone"}) EXPECT_EQ(f.body.find(clear), std::string::npos) << f.body;
  EXPECT_EQ(fwd->Email, "");
  EXPECT_EQ(fwd->DeviceName, "");
  EXPECT_EQ(fwd->EmailTag, join::EmailTag(nonce, "ann@example.com"));
  auto device_pub = join::DecodeKey(fwd->DevicePub, 32);
  ASSERT_OK(device_pub);
  EXPECT_EQ(join::OpenDeviceName(nonce, "ann@example.com", *device_pub, fwd->NameBox), "Phone");
  EXPECT_TRUE(b->SeenAt("/join/forward").empty()) << "excluded hub got the forward";
  EXPECT_TRUE(c->SeenAt("/join/forward").empty()) << "a hub of another address got the forward";

  // The hub's sealed answer reaches the device.
  auto none = rig_->Call("GET", rig_->url() + "/join/answer/" + join::CancelHash("x").substr(0, 32));
  ASSERT_OK(none);
  EXPECT_NE(none->status, 200);
  const std::string blob = RandomBytes(1024);
  ASSERT_OK(relayagent::PostJoinAnswer(Context::Background(), rid, blob, "first", a->config()));
  auto got = rig_->Call("GET", rig_->url() + "/join/answer/" + rid);
  ASSERT_OK(got);
  ASSERT_EQ(got->status, 200) << got->body;
  auto answers = ParseJSON(got->body);
  ASSERT_OK(answers);
  ASSERT_EQ((*answers)["answers"].size(), 1u);
  EXPECT_EQ(*encryption::Base64Decode((*answers)["answers"][0].get<std::string>()), blob);
  EXPECT_OK(relayagent::PostJoinRelease(Context::Background(), rid, a->config()));
}

TEST_P(RelayContract, LeavingDropsTheHubsDirectoryClaims) {
  auto hub = rig_->StartHub({"ann@example.com", "ann@work.example"});
  ASSERT_TRUE(rig_->WaitAddresses(hub->id, 2));
  auto removed = relayagent::Leave(Context::Background(), false, hub->config());
  ASSERT_OK(removed);
  EXPECT_EQ(*removed, 2);
}

INSTANTIATE_TEST_SUITE_P(RealAndFake, RelayContract, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Real" : "Fake"; });

// ---- What only the real relay promises ----

TEST(RelayTest, AHubReachesNothingOfAnotherHub) {
  RealRig rig;
  auto a = rig.StartHub();
  Json other = rig.Register();
  const std::string b_id = other["id"], b_token = other["token"];
  struct Case {
    std::string name, method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  };
  const std::vector<Case> cases = {
      {"stream of A with B's token", "GET", "/agent/stream?id=" + a->id, "", {{"Authorization", "Bearer " + b_token}}, 401},
      {"stream of A with B's token in the query", "GET", "/agent/stream?id=" + a->id + "&token=" + b_token, "", {}, 401},
      {"notify for A with B's token", "POST", "/agent/notify?id=" + a->id, R"({"keys":["k"]})",
       {{"Authorization", "Bearer " + b_token}}, 401},
      {"mailboxes of A with B's token", "POST", "/hub/mailboxes", R"({"emails":["x@y.z"]})",
       {{"Authorization", "Bearer " + b_token}, {"X-Hub-Id", a->id}}, 401},
      {"leave of A with B's token", "POST", "/hub/leave", R"({"deregister":true})",
       {{"Authorization", "Bearer " + b_token}, {"X-Hub-Id", a->id}}, 401},
      {"token in the query outside the stream", "POST", "/agent/notify?id=" + b_id + "&token=" + b_token,
       R"({"keys":["k"]})", {}, 401},
      {"B reclaims A with its own certificate", "POST", "/hub/reclaim",
       DumpJSON(Json{{"cert", other["cert"]}}), {{"Authorization", "Bearer " + b_token}, {"X-Hub-Id", a->id}}, 403},
      {"A's id with a forged certificate", "POST", "/hub/reclaim",
       DumpJSON(Json{{"cert", "rhc1." + keys::Base64URL(DumpJSON(Json{{"hub_id", a->id},
                                                                       {"token_sha256", relayagent::TokenSHA256(b_token)}})) +
                                  ".forged"}}),
       {{"Authorization", "Bearer " + b_token}, {"X-Hub-Id", a->id}}, 403},
  };
  for (const auto& c : cases) {
    auto r = rig.Call(c.method, rig.url() + c.path, c.body, c.headers);
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(r->status, c.want) << c.name << ": " << r->body;
  }
  // A is untouched: still registered, still reachable.
  auto r = rig.Call("GET", rig.HubHost(a->id) + "/still");
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 201);

  // B cannot answer a request the relay carries to A: it waits for A alone.
  // Joined however the test ends (a std::thread left running would end the
  // whole binary at a failed assertion).
  std::jthread slow([&] { (void)rig.Call("GET", rig.HubHost(a->id) + "/x"); });
  ASSERT_TRUE(a->WaitSeen("/x"));
  slow.join();
  auto stolen = rig.Call("POST", rig.url() + "/agent/response?id=" + b_id,
                         DumpJSON(Json{{"rid", RandomHex(16)}, {"status", 200}, {"headers", Json::object()}, {"body", ""}}),
                         {{"Authorization", "Bearer " + b_token}});
  ASSERT_OK(stolen);
  EXPECT_EQ(stolen->status, 404);
}

TEST(RelayTest, JoinSlotsQueuesCancelAndSupersede) {
  FakeClock clock(std::chrono::system_clock::now());
  RealRig rig(&clock);
  auto online = rig.StartHub({"ann@example.com"});
  // An offline hub: registered and reported, then gone.
  Json off_reg = rig.Register();
  const std::string off_id = off_reg["id"], off_token = off_reg["token"];
  auto rep = rig.Call("POST", rig.url() + "/hub/mailboxes", R"({"emails":["ann@example.com"]})",
                      {{"Authorization", "Bearer " + off_token}, {"X-Hub-Id", off_id}});
  ASSERT_OK(rep);
  ASSERT_LT(rep->status, 300);
  ASSERT_TRUE(rig.WaitAddresses(online->id, 1));
  ASSERT_TRUE(rig.WaitAddresses(off_id, 1));

  const std::string secret = RandomBytes(32);
  std::string nonce;
  auto first = rig.Call("POST", rig.url() + "/join/request", JoinBody("ann@example.com", {}, join::CancelHash(secret), &nonce));
  ASSERT_OK(first);
  ASSERT_EQ(first->status, 202) << first->body;
  const std::string rid = (*ParseJSON(first->body))["requestId"];
  ASSERT_TRUE(join::ValidRequestID(rid));

  // A second request for the address while the first is young is busy.
  auto second = rig.Call("POST", rig.url() + "/join/request", JoinBody("Ann@Example.com"));
  ASSERT_OK(second);
  EXPECT_EQ(second->status, 409);
  EXPECT_GT(join::ParseBusy(*second).RetryAfter.count(), 0);
  EXPECT_FALSE(second->headers.Get("Retry-After").empty());

  // The hub that was offline gets the request, without the address, when it
  // connects.
  {
    Hub late(rig.url(), rig.ca, off_id, off_token);
    ASSERT_TRUE(late.WaitSeen("/join/forward"));
    auto fwd = join::ParseForwardJSON(late.SeenAt("/join/forward")[0].body);
    ASSERT_OK(fwd);
    EXPECT_EQ(fwd->RequestID, rid);
    EXPECT_EQ(fwd->Email, "");
    EXPECT_EQ(fwd->EmailTag, join::EmailTag(nonce, "ann@example.com"));
    EXPECT_GT(fwd->QueuedAt, 0);
    EXPECT_EQ(late.SeenAt("/join/forward")[0].headers.Get("X-Kestiva-Relay-Join"), "1");
  }

  // Cancel: a wrong secret is refused; the right one withdraws it.
  struct Cancel {
    std::string name, secret_hex;
    int want;
  };
  for (const auto& c : std::vector<Cancel>{{"wrong secret", keys::Hex(RandomBytes(32)), 403},
                                          {"not hex", "zz", 403},
                                          {"right secret", keys::Hex(secret), 200},
                                          {"cancelled again", keys::Hex(secret), 200},
                                          {"unknown request", keys::Hex(secret), 404}}) {
    const std::string target = c.name == "unknown request" ? RandomHex(16) : rid;
    auto r = rig.Call("POST", rig.url() + "/join/cancel", DumpJSON(Json{{"requestId", target}, {"cancelSecret", c.secret_hex}}));
    ASSERT_OK(r);
    EXPECT_EQ(r->status, c.want) << c.name;
  }
  // A cancelled request frees its address at once.
  auto third = rig.Call("POST", rig.url() + "/join/request", JoinBody("ann@example.com"));
  ASSERT_OK(third);
  ASSERT_EQ(third->status, 202) << third->body;
  const std::string rid3 = (*ParseJSON(third->body))["requestId"];
  ASSERT_TRUE(online->WaitSeen("/join/forward", 2));

  // Past the busy window a new request replaces the old one: the forward
  // names it, the old one's answers are refused with 410 and its device
  // reads "superseded".
  clock.Advance(kJoinBusy + 1s);
  auto fourth = rig.Call("POST", rig.url() + "/join/request", JoinBody("ann@example.com"));
  ASSERT_OK(fourth);
  ASSERT_EQ(fourth->status, 202) << fourth->body;
  ASSERT_TRUE(online->WaitSeen("/join/forward", 3));
  auto fwd4 = join::ParseForwardJSON(online->SeenAt("/join/forward").back().body);
  ASSERT_OK(fwd4);
  EXPECT_EQ(fwd4->Supersedes, rid3);
  Error late_answer = relayagent::PostJoinAnswer(Context::Background(), rid3, RandomBytes(1024), "", online->config());
  EXPECT_TRUE(Is(late_answer, join::ErrNewerRequest)) << late_answer.Message();
  auto old_state = rig.Call("GET", rig.url() + "/join/answer/" + rid3);
  ASSERT_OK(old_state);
  ASSERT_EQ(old_state->status, 200);
  EXPECT_EQ((*ParseJSON(old_state->body))["state"], "superseded");

  // Answers are checked: a hub that did not get the request cannot answer
  // it, and a blob is the answer's size.
  Json stranger = rig.Register();
  relayagent::Config sc = online->config();
  sc.TunnelID = stranger["id"];
  sc.Token = stranger["token"];
  EXPECT_TRUE(relayagent::PostJoinAnswer(Context::Background(), (*ParseJSON(fourth->body))["requestId"],
                                         RandomBytes(1024), "", sc));
  EXPECT_TRUE(relayagent::PostJoinAnswer(Context::Background(), (*ParseJSON(fourth->body))["requestId"],
                                         RandomBytes(10), "", online->config()));
}

// A stranger who claims the user's address holds a busy slot of its own
// network only: the user's request from elsewhere still goes through, and
// does not replace the stranger's (nor the stranger the user's).
TEST(RelayTest, TheBusySlotIsTheAddressFromOneNetwork) {
  RealRig rig(nullptr, {0, 0, 0, 0}, "127.0.0.1");
  auto hub = rig.StartHub({"ann@example.com"});
  ASSERT_TRUE(rig.WaitAddresses(hub->id, 1));
  auto ask = [&](const std::string& client) {
    auto r = rig.Call("POST", rig.url() + "/join/request", JoinBody("ann@example.com"), {{"X-Forwarded-For", client}});
    EXPECT_OK(r);
    return r ? r->status : 0;
  };
  struct Step {
    const char* name;
    std::string client;
    int want;
  };
  const Step steps[] = {
      {"the stranger's request", "198.51.100.7", 202},
      {"the user's, from another network", "203.0.113.5", 202},
      {"the stranger again, still busy", "198.51.100.7", 409},
      {"the stranger from its other address in that network", "198.51.100.200", 409},
      {"the user's second, still busy", "203.0.113.5", 409},
  };
  for (const Step& s : steps) EXPECT_EQ(ask(s.client), s.want) << s.name;
  ASSERT_TRUE(hub->WaitSeen("/join/forward", 2));
  for (const Seen& f : hub->SeenAt("/join/forward")) {
    auto fwd = join::ParseForwardJSON(f.body);
    ASSERT_OK(fwd);
    EXPECT_EQ(fwd->Supersedes, "") << "one network's request replaced another's";
  }
}

// Registering needs nothing: a registration whose hub never opens its
// tunnel goes after a day with its claims; one whose hub connected stays.
TEST(RelayTest, RegistrationsOfHubsThatNeverConnectExpire) {
  FakeClock clock(std::chrono::system_clock::now());
  RealRig rig(&clock);
  auto live = rig.StartHub({"ann@example.com"});
  Json idle = rig.Register();
  const std::string idle_id = idle["id"], idle_token = idle["token"];
  auto claim = [&] {
    auto r = rig.Call("POST", rig.url() + "/hub/mailboxes", R"({"emails":["ann@example.com"]})",
                      {{"Authorization", "Bearer " + idle_token}, {"X-Hub-Id", idle_id}});
    EXPECT_OK(r);
    return r ? r->status : 0;
  };
  ASSERT_LT(claim(), 300);
  ASSERT_TRUE(rig.WaitAddresses(idle_id, 1));
  ASSERT_TRUE(rig.WaitAddresses(live->id, 1));

  auto registered = [&](const std::string& id) {
    auto rows = ListHubs(rig.data_dir());
    EXPECT_OK(rows);
    if (!rows) return false;
    for (const auto& h : *rows) {
      if (h.id == id) return true;
    }
    return false;
  };
  clock.Advance(kUnconnectedLife - 1min);
  EXPECT_TRUE(registered(idle_id));
  // Past the day, and past the next sweep.
  clock.Advance(11min);
  ASSERT_TRUE(::kestiva::testing::WaitUntil("the sweep to drop the registration of a hub that never connected", 30s,
                                            [&] { return !registered(idle_id); }, 25ms));
  EXPECT_EQ(claim(), 401);
  EXPECT_TRUE(registered(live->id));
  EXPECT_EQ(rig.Addresses(live->id), 1u);

  // A join for the address goes to the hub that connected alone.
  auto req = rig.Call("POST", rig.url() + "/join/request", JoinBody("ann@example.com"));
  ASSERT_OK(req);
  EXPECT_EQ(req->status, 202) << req->body;
  EXPECT_TRUE(live->WaitSeen("/join/forward"));
}

// Reads a phone's /relay/notify stream on its own thread.
class PhoneStream {
 public:
  PhoneStream(RelayRig& rig, const std::string& url) {
    thread_ = std::thread([this, &rig, url] {
      net::Request req;
      req.url = url;
      req.timeout = 60s;
      req.on_head = [this](const net::Response& head) {
        std::lock_guard lock(mu_);
        status_ = head.status;
        cv_.notify_all();
        return Error();
      };
      req.on_chunk = [this](std::string_view chunk) {
        std::lock_guard lock(mu_);
        text_ += chunk;
        cv_.notify_all();
        return Error();
      };
      auto r = rig.client().Do(ctx_, req);
      std::lock_guard lock(mu_);
      if (r && status_ == 0) status_ = r->status;
      if (r) text_ += r->body;
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~PhoneStream() {
    cancel_();
    thread_.join();
  }
  // The stream's status, once its head came (0 when none did in 20 s).
  int Status() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return status_ != 0 || ended_; });
    return status_;
  }
  ::testing::AssertionResult WaitText(const std::string& part) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, 20s, [&] { return text_.find(part) != std::string::npos; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "waited 20 s for \"" << part << "\" on the phone's stream"
                                         << (ended_ ? " (it ended)" : "") << "; it read: " << text_;
  }
  // The line that says the relay holds the phone's subscription: the real
  // relay's comment or the stand-ins' event.
  ::testing::AssertionResult WaitListening() {
    std::unique_lock lock(mu_);
    const auto listening = [&] {
      return text_.find(": connected\n") != std::string::npos || text_.find("event: open\n") != std::string::npos;
    };
    if (cv_.wait_for(lock, 20s, listening)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited 20 s for the phone's stream to say it is listening"
                                         << (ended_ ? " (it ended)" : "") << "; it read: " << text_;
  }
  ::testing::AssertionResult WaitEnded() {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, 20s, [&] { return ended_; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited 20 s for the phone's stream to end; it read: " << text_;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::pair<Context, CancelFunc> cc_ = WithCancel(Context::Background());
  Context ctx_ = cc_.first;
  CancelFunc cancel_ = cc_.second;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  int status_ = 0;
  bool ended_ = false;
  std::string text_;
  std::thread thread_;
};

// The phone's case list (testing/relay/phone_cases.json), which the phone
// app's mini relay passes too: the real relay and the fake one alike.
class PhoneCases : public ::testing::TestWithParam<bool> {};

TEST_P(PhoneCases, TheRelayKeepsWhatThePhoneReliesOn) {
  std::ifstream f(KESTIVA_PHONE_CASES);
  std::stringstream text;
  text << f.rdbuf();
  auto contract = ParseJSON(text.str());
  ASSERT_TRUE(contract && contract->is_object()) << "cannot read " << KESTIVA_PHONE_CASES;
  // The wait for a hub is the one the phone relies on; the cases shorten it.
  const int64_t wait = (*contract)["answer_wait_ms"].get<int64_t>();
  EXPECT_EQ(GetParam() ? Options{}.relay_timeout.count() : ::kestiva::testing::FakeRelayOptions{}.answer_timeout.count(), wait);
  // So is the heartbeat of a stream without news; the rigs shorten it too.
  EXPECT_EQ(GetParam() ? Options{}.notify_comment_every.count()
                       : ::kestiva::testing::FakeRelayOptions{}.notify_comment_every.count(),
            (*contract)["heartbeat_ms"].get<int64_t>());
  std::unique_ptr<RelayRig> rig;
  if (GetParam()) {
    rig = std::make_unique<RealRig>(nullptr, Limits{0, 0, 0, 0}, "", [](Options& o) { o.relay_timeout = 400ms; });
  } else {
    rig = std::make_unique<FakeRig>(400ms);
  }
  auto hub = rig->StartHub();
  const auto now = std::chrono::system_clock::now();
  const std::string notify = rig->url() + "/relay/notify?hub=" + hub->id + "&t=";
  for (const auto& c : (*contract)["cases"]) {
    const std::string kind = c["kind"];
    SCOPED_TRACE(c["name"].get<std::string>());
    if (kind == "answer_timeout") {
      auto r = rig->Call("GET", rig->HubHost(hub->id) + "/hang");
      hub->release_hang.Notify();
      ASSERT_OK(r);
      EXPECT_EQ(r->status, c["expect"]["status"].get<int>());
    } else if (kind == "changed") {
      PhoneStream phone(*rig, notify + hub->Ticket("live-1", now + 10min));
      ASSERT_EQ(phone.Status(), 200);
      // A wake before the relay holds the subscription would be lost.
      ASSERT_TRUE(phone.WaitListening());
      auto notifier = relayagent::Notifier::New(hub->config(), 1ms);
      ASSERT_OK(notifier);
      (*notifier)->Notify("live-1");
      EXPECT_TRUE(phone.WaitText("event: " + c["expect"]["event"].get<std::string>() + "\n"));
      (*notifier)->Close();
    } else if (kind == "heartbeat") {
      PhoneStream phone(*rig, notify + hub->Ticket("live-1", now + 10min));
      ASSERT_EQ(phone.Status(), 200);
      EXPECT_TRUE(phone.WaitText(c["expect"]["comment"].get<std::string>()));
    } else if (kind == "ticket_expiry") {
      PhoneStream phone(*rig, notify + hub->Ticket("live-1", std::chrono::system_clock::now() + 1500ms));
      ASSERT_EQ(phone.Status(), 200);
      EXPECT_EQ(static_cast<bool>(phone.WaitEnded()), c["expect"]["closed"].get<bool>()) << phone.Text();
    } else if (kind == "bad_ticket") {
      const std::string forged = keys::Base64URL(R"({"k":"live-1","e":9999999999999})") + ".forged";
      for (const auto& t : {hub->Ticket("live-1", now - 1s), forged, std::string()}) {
        auto r = rig->Call("GET", notify + t);
        ASSERT_OK(r);
        EXPECT_NE(r->status, 200) << t;
      }
    } else {
      ADD_FAILURE() << "a case this stand-in does not know: " << kind;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RealAndFake, PhoneCases, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Real" : "Fake"; });

TEST(RelayTest, PhonesAreWokenByTheirHubAndTheirTicketsAreChecked) {
  FakeClock clock(std::chrono::system_clock::now());
  RealRig rig(&clock);
  auto hub = rig.StartHub(), other = rig.StartHub();
  const std::string good = hub->Ticket("live-1", clock.Now() + 10min);
  const std::string short_lived = hub->Ticket("live-1", clock.Now() + 1min);
  const std::string expired = hub->Ticket("live-1", clock.Now() - 1s);
  const std::string others = other->Ticket("live-1", clock.Now() + 10min);

  PhoneStream phone(rig, rig.HubHost(hub->id) + "/relay/notify?t=" + good + "&hub=" + hub->id);
  ASSERT_EQ(phone.Status(), 200);
  ASSERT_TRUE(phone.WaitText(": connected"));
  PhoneStream ending(rig, rig.url() + "/relay/notify?t=" + short_lived + "&hub=" + hub->id);
  ASSERT_EQ(ending.Status(), 200);
  // Its expiry is set once it says so: the clock moves on only then.
  ASSERT_TRUE(ending.WaitText(": connected"));

  struct Refused {
    std::string name, url;
  };
  for (const auto& c : std::vector<Refused>{
           {"forged ticket", rig.url() + "/relay/notify?t=" + keys::Base64URL(R"({"k":"live-1","e":9999999999999})") +
                                 ".forged&hub=" + hub->id},
           {"expired ticket", rig.url() + "/relay/notify?t=" + expired + "&hub=" + hub->id},
           {"another hub's ticket", rig.url() + "/relay/notify?t=" + others + "&hub=" + hub->id},
           {"hub host and hub parameter differ", rig.HubHost(hub->id) + "/relay/notify?t=" + good + "&hub=" + other->id},
           {"no ticket", rig.url() + "/relay/notify?hub=" + hub->id}}) {
    auto r = rig.Call("GET", c.url);
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(r->status, 401) << c.name;
  }

  // Another device pushes: the hub reports the key, the phone hears it.
  auto notifier = relayagent::Notifier::New(hub->config(), 1ms);
  ASSERT_OK(notifier);
  (*notifier)->Notify("live-2");  // nobody listens for this one
  (*notifier)->Notify("live-1");
  (*notifier)->Close();
  ASSERT_TRUE(phone.WaitText("event: changed\ndata: 1\n\n"));
  EXPECT_EQ(phone.Text().find("event: changed", phone.Text().find("event: changed") + 1), std::string::npos);

  // The short ticket's stream ends at its expiry; the other stays.
  clock.Advance(2min);
  EXPECT_TRUE(ending.WaitEnded());
  // The hub reconnecting (a restarted hub signs new tickets) ends the rest.
  const std::string id = hub->id;
  auto again = std::make_unique<Hub>(rig.url(), rig.ca, id, hub->token);
  EXPECT_TRUE(phone.WaitEnded());
  hub.reset();
  // And a hub whose tunnel goes (the hub stopped) ends its phones' streams
  // at once: none of its changes can reach them, and one left open would
  // hear the relay's comments and never a change.
  ASSERT_TRUE(rig.WaitReachable(id));
  PhoneStream after(rig, rig.url() + "/relay/notify?t=" + again->Ticket("live-1", clock.Now() + 10min) + "&hub=" + id);
  ASSERT_EQ(after.Status(), 200);
  ASSERT_TRUE(after.WaitText(": connected"));
  again.reset();
  EXPECT_TRUE(after.WaitEnded()) << after.Text();
}

TEST(RelayTest, RegistrationsOutliveARestartAndALostRowIsReclaimed) {
  RealRig rig;
  Json reg = rig.Register();
  const std::string id = reg["id"], token = reg["token"];
  const std::string cert_path = rig.dir.path() + "/hub-cert.json";
  auto hub = std::make_unique<Hub>(rig.url(), rig.ca, id, token, std::vector<std::string>{"ann@example.com"}, cert_path);
  ASSERT_TRUE(rig.WaitReachable(id));

  rig.Restart();
  ASSERT_TRUE(rig.WaitReachable(id)) << "the hub did not come back after a relay restart";
  auto rows = ListHubs(rig.data_dir());
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, id);

  // The relay loses the hub's row: the hub's stored certificate brings it back.
  ASSERT_FALSE(relayagent::ReadCert(cert_path, id, token).empty());
  {
    FakeClock unused;
    auto store = Store::Open(rig.data_dir(), unused);
    ASSERT_OK(store);
    ASSERT_OK((*store)->DeleteHub(id, false));
  }
  rig.Restart();
  ASSERT_TRUE(rig.WaitReachable(id)) << "the hub did not reclaim its lost row";

  // Revoked: the tunnel goes and the certificate no longer brings it back.
  ASSERT_OK(RevokeHub(rig.data_dir(), id));
  EXPECT_TRUE(::kestiva::testing::WaitUntil(
      "the revoked hub's host to be unknown", 30s,
      [&](std::string& seen) {
        auto r = rig.Call("GET", rig.HubHost(id) + "/ping");
        seen = r ? std::to_string(r->status) + " " + r->body : r.error().Message();
        return r && r->status == 404;
      },
      25ms));
  auto again = rig.Call("POST", rig.url() + "/hub/reclaim", DumpJSON(Json{{"cert", reg["cert"]}}),
                        {{"Authorization", "Bearer " + token}, {"X-Hub-Id", id}});
  ASSERT_OK(again);
  EXPECT_EQ(again->status, 403);
}

TEST(RelayTest, SecretsNeverReachTheLog) {
  LogCapture log;
  std::string token, ticket, cancel;
  {
    RealRig rig(nullptr, Limits{1, 1, 0, 1});
    auto hub = rig.StartHub();
    token = hub->token;
    ticket = hub->Ticket("live-1", std::chrono::system_clock::now() + 10min);
    // The legacy query form on the stream, a refused one, a phone, a cancel
    // and rate-limited calls: every path that could log a request.
    (void)rig.Call("GET", rig.url() + "/agent/stream?id=" + hub->id + "&token=" + token);
    (void)rig.Call("GET", rig.url() + "/agent/stream?id=" + hub->id + "&token=" + token + "x");
    { PhoneStream p(rig, rig.url() + "/relay/notify?t=" + ticket + "&hub=" + hub->id); (void)p.Status(); }
    (void)rig.Call("GET", rig.url() + "/relay/notify?t=" + ticket + "&hub=" + hub->id);
    cancel = keys::Hex(RandomBytes(32));
    for (int i = 0; i < 3; ++i) {
      (void)rig.Call("POST", rig.url() + "/join/cancel", DumpJSON(Json{{"requestId", RandomHex(16)}, {"cancelSecret", cancel}}));
      (void)rig.Call("POST", rig.url() + "/hub/register", "{}");
    }
  }
  const std::string text = log.Text();
  for (const auto& secret : {token, ticket, cancel}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

// Behind a TLS front the peer is the front: its X-Forwarded-For names the
// client, and only the element the front appended counts.
TEST(RelayTest, OnlyTheConfiguredFrontNamesTheClient) {
  RealRig rig(nullptr, Limits{0, 0, 0, 0}, "127.0.0.1");
  auto hub = rig.StartHub();
  auto r = rig.Call("GET", rig.HubHost(hub->id) + "/front", "", {{"X-Forwarded-For", "198.51.100.1, 203.0.113.9"}});
  ASSERT_OK(r);
  ASSERT_EQ(r->status, 201);
  auto seen = hub->SeenAt("/front");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.Values("X-Forwarded-For"), std::vector<std::string>{"203.0.113.9"});
}

// A hub that does not answer in time costs its caller a 504, a body over
// the cap never reaches the tunnel, and an answer with no final status is a
// 502; the relay goes on serving.
TEST(RelayTest, DeadlineAndBodyCap) {
  RealRig rig(nullptr, Limits{0, 0, 0, 0}, "", [](Options& o) {
    o.relay_timeout = 300ms;
    o.max_body_bytes = 4096;
  });
  auto hub = rig.StartHub();
  auto late = rig.Call("GET", rig.HubHost(hub->id) + "/hang");
  ASSERT_OK(late);
  EXPECT_EQ(late->status, 504);
  hub->release_hang.Notify();
  auto big = rig.Call("POST", rig.HubHost(hub->id) + "/big", std::string(8192, 'x'));
  ASSERT_OK(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_TRUE(hub->SeenAt("/big").empty());
  auto fine = rig.Call("POST", rig.HubHost(hub->id) + "/small", std::string(1000, 'x'));
  ASSERT_OK(fine);
  EXPECT_EQ(fine->status, 201);
  // An answer without a final status is no answer: the device is told so,
  // not left after an interim "100 Continue" waiting for one.
  auto interim = rig.Call("GET", rig.HubHost(hub->id) + "/interim");
  ASSERT_OK(interim);
  EXPECT_EQ(interim->status, 502);
}

// Large bodies leave room for small calls: a large body whose declared
// length would pass the large bodies' share is refused from its head,
// while a small call goes through; a large body reaches its hub whole
// though it goes into the tunnel a piece at a time.
TEST(RelayTest, LargeBodiesLeaveRoomForSmallCalls) {
  RealRig rig(nullptr, Limits{0, 0, 0, 0}, "", [](Options& o) { o.body_budget_bytes = 2 * 1024 * 1024; });
  auto hub = rig.StartHub();
  std::string large = RandomBytes(1030000);
  Result<net::Response> held = Fail(Error::New("not yet"));
  std::jthread holder([&] { held = rig.Call("POST", rig.HubHost(hub->id) + "/hang", large); });
  ASSERT_TRUE(hub->WaitSeen("/hang"));
  auto second = rig.Call("POST", rig.HubHost(hub->id) + "/second", large);
  ASSERT_OK(second);
  EXPECT_EQ(second->status, 503);
  EXPECT_TRUE(hub->SeenAt("/second").empty());
  auto small = rig.Call("POST", rig.HubHost(hub->id) + "/small", std::string(60000, 's'));
  ASSERT_OK(small);
  EXPECT_EQ(small->status, 201);
  hub->release_hang.Notify();
  holder.join();
  ASSERT_OK(held);
  EXPECT_EQ(held->status, 200);
  auto seen = hub->SeenAt("/hang");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].body == large) << "the hub got " << seen[0].body.size() << " bytes";
  // Once the large body is done with, another fits again.
  auto again = rig.Call("POST", rig.HubHost(hub->id) + "/second", large);
  ASSERT_OK(again);
  EXPECT_EQ(again->status, 201);
}

// The desktop's push doorbell holds a tunnel of its own with plain HTTP
// calls: the token in the stream's query, each relayed request one "req"
// event whose data is one JSON line, answered with POST /agent/response.
TEST(RelayTest, TheDoorbellsTunnelAsItSpeaksIt) {
  RealRig rig;
  Json reg = rig.Register();
  const std::string id = reg["id"], token = reg["token"];
  std::mutex mu;
  std::condition_variable cv;
  std::string stream_text;
  auto [sctx, scancel] = WithCancel(Context::Background());
  std::jthread reader([&, c = sctx] {
    net::Request req;
    req.url = rig.url() + "/agent/stream?id=" + id + "&token=" + token;
    req.headers.Set("Accept", "text/event-stream");
    req.on_chunk = [&](std::string_view chunk) {
      std::lock_guard lock(mu);
      stream_text += chunk;
      cv.notify_all();
      return Error();
    };
    Ignore(rig.client().Do(c, req));
  });
  // However the test ends, the stream is ended before the reader is joined.
  struct EndStream {
    CancelFunc cancel;
    ~EndStream() { cancel(); }
  } end_stream{scancel};
  auto wait_text = [&](const std::string& part) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return stream_text.find(part) != std::string::npos; });
  };
  ASSERT_TRUE(wait_text(": connected"));
  // The relay says ": connected" before it routes requests to the stream
  // (until then a device hears "hub offline"): a probe's frame on the
  // stream shows that it does, and is answered so that the probe ends.
  size_t read_to = 0;
  auto next_frame = [&](std::chrono::milliseconds limit) -> std::optional<Json> {
    std::unique_lock lock(mu);
    std::optional<Json> frame;
    cv.wait_for(lock, limit, [&] {
      const size_t at = stream_text.find("event: req\ndata: ", read_to);
      const size_t end = at == std::string::npos ? at : stream_text.find('\n', at + 17);
      if (end == std::string::npos) return false;
      read_to = end;
      if (auto j = ParseJSON(stream_text.substr(at + 17, end - at - 17)); j && j->is_object()) frame = *j;
      return true;
    });
    return frame;
  };
  ASSERT_TRUE(::kestiva::testing::WaitUntil("the relay to route a request to the doorbell's stream", 30s,
                                            [&](std::string& seen) {
                                              std::atomic<int> status{-1};
                                              std::thread probe([&] {
                                                auto r = rig.Call("GET", rig.HubHost(id) + "/ready");
                                                status = r ? r->status : 0;
                                              });
                                              std::optional<Json> frame;
                                              while (!frame && status.load() < 0) frame = next_frame(100ms);
                                              if (frame) {
                                                Ignore(rig.Call("POST", rig.url() + "/agent/response?id=" + id,
                                                                DumpJSON(Json{{"rid", (*frame)["rid"]},
                                                                              {"status", 204},
                                                                              {"headers", Json::object()},
                                                                              {"body", ""}}),
                                                                {{"Authorization", "Bearer " + token}}));
                                              }
                                              probe.join();
                                              seen = "the probe was answered " + std::to_string(status.load());
                                              return frame.has_value();
                                            }));

  const std::string push = R"({"emailAddress":"ann@example.com","historyId":"77"})";
  Result<net::Response> answered = Fail(Error::New("not yet"));
  std::jthread caller([&] { answered = rig.Call("POST", rig.HubHost(id) + "/gmail/push", push); });
  std::optional<Json> frame = next_frame(20s);
  ASSERT_TRUE(frame) << "no request of the push on the stream within 20 s; it read: " << [&] {
    std::lock_guard lock(mu);
    return stream_text;
  }();
  EXPECT_EQ((*frame)["method"], "POST");
  EXPECT_EQ((*frame)["path"], "/gmail/push");
  EXPECT_EQ((*frame)["query"], "");
  EXPECT_TRUE((*frame)["headers"]["Content-Type"].is_array());
  EXPECT_EQ(*encryption::Base64Decode((*frame)["body"].get<std::string>()), push);
  const std::string answer =
      DumpJSON(Json{{"rid", (*frame)["rid"]}, {"status", 204}, {"headers", Json::object()}, {"body", ""}});
  // The query form is the stream's alone.
  auto by_query = rig.Call("POST", rig.url() + "/agent/response?id=" + id + "&token=" + token, answer);
  ASSERT_OK(by_query);
  EXPECT_EQ(by_query->status, 401);
  auto posted = rig.Call("POST", rig.url() + "/agent/response?id=" + id, answer, {{"Authorization", "Bearer " + token}});
  ASSERT_OK(posted);
  EXPECT_EQ(posted->status, 204);
  caller.join();
  ASSERT_OK(answered);
  EXPECT_EQ(answered->status, 204);
  // A second answer for the same request: the relay no longer waits.
  auto again = rig.Call("POST", rig.url() + "/agent/response?id=" + id, answer, {{"Authorization", "Bearer " + token}});
  ASSERT_OK(again);
  EXPECT_EQ(again->status, 404);

  auto boxes = rig.Call("POST", rig.url() + "/hub/mailboxes", R"({"emails":["ann@example.com"]})",
                        {{"Authorization", "Bearer " + token}, {"X-Hub-Id", id}});
  ASSERT_OK(boxes);
  EXPECT_LT(boxes->status, 300);
  EXPECT_EQ(rig.Addresses(id), 1u);
  scancel();
  reader.join();
}

TEST(RelayTest, RateLimitsRefuseASourceThatGoesTooFast) {
  RealRig rig(nullptr, Limits{2, 0, 0, 0});
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto r = rig.Call("POST", rig.url() + "/hub/register", "{}");
    ASSERT_OK(r);
    statuses.push_back(r->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429}));
}

#ifdef KESTIVA_RELAY_BINARY
// The program's commands over the data directory of a running relay.
TEST(RelayProgramTest, CommandsListAndRevokeHubsWithTheHubsExitCodes) {
  RealRig rig;
  auto hub = rig.StartHub({"ann@example.com"});
  ASSERT_TRUE(rig.WaitAddresses(hub->id, 1));
  const std::string dd = "--data-dir=" + rig.data_dir();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit_code;
    std::string in_out, not_in_out;
  };
  const std::vector<Case> cases = {
      {"help", {"help"}, 0, "kestiva-relay revoke <id>", ""},
      {"version", {"version"}, 0, "", ""},
      {"unknown command", {"bogus"}, 2, "", ""},
      {"serve without a host", {"serve", "--data-dir", rig.data_dir(), "--listen", "127.0.0.1:0"}, 1, "", ""},
      {"hubs", {"hubs", dd}, 0, hub->id + "  -  last seen ", ""},
      {"hubs counts addresses", {"hubs", dd}, 0, "  1 address\n", "ann@example.com"},
      {"revoke without an id", {"revoke"}, 1, "", ""},
      {"revoke an unknown hub", {"revoke", "nosuchhub", dd}, 1, "", ""},
      {"revoke", {"revoke", hub->id, dd}, 0, "Revoked hub " + hub->id, ""},
      {"the revoked hub is gone", {"hubs", dd}, 0, "No hubs are registered.", hub->id},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{KESTIVA_RELAY_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto out = ::kestiva::testing::RunCommand(argv, "", 30s);
    ASSERT_OK(out) << c.name;
    EXPECT_EQ(out->exit_code, c.exit_code) << c.name << ": " << out->err;
    if (!c.in_out.empty()) { EXPECT_NE(out->out.find(c.in_out), std::string::npos) << c.name << ": " << out->out; }
    if (!c.not_in_out.empty()) { EXPECT_EQ(out->out.find(c.not_in_out), std::string::npos) << c.name; }
  }
}
#endif

#ifdef KESTIVA_RELAY_BINARY
// Started with a low soft limit on open files, as many systems start
// services, the relay takes what the hard limit allows: every client and
// hub connection is a descriptor.
TEST(RelayProgramTest, RaisesItsOpenFileLimitAndBoundsItsConnectionsByIt) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max < 4096) GTEST_SKIP() << "needs 4,096 open files";
  ::kestiva::testing::TempDir dir("relay-files");
  auto cert = ::kestiva::testing::MakeTestCert(dir.path() + "/tls", {"relay.localhost", "*.relay.localhost"});
  ASSERT_OK(cert);
  const std::string log = dir.path() + "/relay.log";
  rlimit low = mine;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto relay = ::kestiva::testing::Process::Start(
      {KESTIVA_RELAY_BINARY, "serve", "--host", "relay.localhost", "--listen", "127.0.0.1:0", "--cert",
       cert->cert_file, "--key", cert->key_file, "--data-dir", dir.path() + "/data"},
      ::kestiva::testing::ProcessIO{false, false, log});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_OK(relay);
  auto serving = ::kestiva::testing::WaitForLogText(**relay, log, " on port ");
  ASSERT_OK(serving);
  const std::string text = *serving;
  std::ifstream limits("/proc/" + std::to_string((*relay)->pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream words(line.substr(14));
    words >> soft >> hard;
  }
  EXPECT_EQ(soft, hard) << "the relay's open-file limit was not raised";
  // Its connection cap fits in what it may open.
  const size_t at = text.find("connections: at most ");
  ASSERT_NE(at, std::string::npos) << text;
  const unsigned long long cap = std::strtoull(text.c_str() + at + 21, nullptr, 10);
  EXPECT_GT(cap, 1024u);
  if (hard != "unlimited") {
    EXPECT_LT(cap, std::strtoull(hard.c_str(), nullptr, 10));
  }
}
#endif

TEST(RelayTest, SourceAddressAndNetworks) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"192.0.2.77", "192.0.2.0/24"},
                                         {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
                                         {"not an ip", "not an ip"}}) {
    EXPECT_EQ(NetworkOf(c.in), c.want) << c.in;
  }
  EXPECT_EQ(HostOfAddr("[::1]:443"), "::1");
  EXPECT_EQ(HostOfAddr("10.0.0.1:80"), "10.0.0.1");
}

// Gmail notices from the publish-subscribe push subscription: only with the
// relay's push token, checked as the hub reads a notice, and handed, marked
// by the relay, to every connected tunnel that reported the mailbox (a
// hub's and a desktop doorbell's); the doorbell's identity is never a join
// target.
TEST(RelayTest, GmailNoticesReachTheTunnelsThatReportedTheMailbox) {
  const std::string secret = "push-secret-0123456789";
  RealRig rig(nullptr, {0, 0, 0, 0}, "", [&](Options& o) { o.gmail_push_token = secret; });
  auto hub = rig.StartHub({"ann@example.com"});
  auto doorbell = rig.StartHub({"ANN@example.com "}, "", "push");
  auto other = rig.StartHub({"bob@example.com"});
  for (const auto* h : {hub.get(), doorbell.get(), other.get()}) ASSERT_TRUE(rig.WaitAddresses(h->id, 1));

  auto envelope = [](const std::string& data) {
    return DumpJSON(Json{{"message", {{"data", encryption::Base64Encode(data)}, {"messageId", "1"}}},
                         {"subscription", "projects/p/subscriptions/kestiva"}});
  };
  const std::string good = envelope(R"({"emailAddress":"Ann@Example.com","historyId":"123"})");
  struct Case {
    const char* name;
    std::string query, body;
    int status;
  };
  const Case cases[] = {
      {"no token", "", good, 403},
      {"a wrong token", "?token=push-secret-0123456788", good, 403},
      {"not an envelope", "?token=" + secret, R"({"emailAddress":"ann@example.com"})", 400},
      {"data not base64", "?token=" + secret, R"({"message":{"data":"%%%"}})", 400},
      {"no address", "?token=" + secret, envelope(R"({"historyId":5})"), 400},
      {"a history id with letters", "?token=" + secret, envelope(R"({"emailAddress":"ann@example.com","historyId":"12a"})"), 400},
      {"a negative history id", "?token=" + secret, envelope(R"({"emailAddress":"ann@example.com","historyId":-1})"), 400},
      {"an address with a line break", "?token=" + secret, envelope("{\"emailAddress\":\"ann@example.com\\r\\nX: y\"}"), 400},
  };
  for (const Case& c : cases) {
    auto r = rig.Call("POST", rig.url() + "/gmail/push" + c.query, c.body);
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
  }
  EXPECT_TRUE(hub->SeenAt("/gmail/push").empty());

  auto pushed = rig.Call("POST", rig.url() + "/gmail/push?token=" + secret, good);
  ASSERT_OK(pushed);
  EXPECT_EQ(pushed->status, 204) << pushed->body;
  for (Hub* h : {hub.get(), doorbell.get()}) {
    ASSERT_TRUE(h->WaitSeen("/gmail/push")) << h->id;
    Seen s = h->SeenAt("/gmail/push").front();
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.headers.Get("X-Kestiva-Relay-Push"), "1");
    EXPECT_EQ(s.body, R"({"emailAddress":"Ann@Example.com","historyId":123})");
  }
  // A notice is no wake-up for another mailbox's tunnel.
  auto bob = rig.Call("POST", rig.url() + "/gmail/push?token=" + secret,
                      envelope(R"({"emailAddress":"bob@example.com"})"));
  ASSERT_OK(bob);
  ASSERT_TRUE(other->WaitSeen("/gmail/push"));
  EXPECT_EQ(other->SeenAt("/gmail/push").front().body, R"({"emailAddress":"bob@example.com","historyId":0})");
  EXPECT_EQ(hub->SeenAt("/gmail/push").size(), 1u);

  // Joins for the address go to the hub alone.
  auto joined = rig.Call("POST", rig.url() + "/join/request", JoinBody("ann@example.com"));
  ASSERT_OK(joined);
  ASSERT_EQ(joined->status, 202) << joined->body;
  ASSERT_TRUE(hub->WaitSeen("/join/forward"));
  {
    ::kestiva::testing::TempDir dir("relay-store");
    auto store = Store::Open(dir.path(), RealClock());
    ASSERT_OK(store);
    ASSERT_OK((*store)->AddHub("hubone", "d1", "prod"));
    ASSERT_OK((*store)->AddHub("bellone", "d2", "push"));
    for (const char* id : {"hubone", "bellone"}) ASSERT_OK((*store)->SetAddresses(id, {"tag"}));
    EXPECT_EQ(*(*store)->HubsFor("tag"), std::vector<std::string>{"hubone"});
    EXPECT_EQ(*(*store)->HubsFor("tag", false), (std::vector<std::string>{"bellone", "hubone"}));
  }

  // A relay without the token takes no notices at all.
  RealRig off;
  auto none = off.Call("POST", off.url() + "/gmail/push?token=" + secret, good);
  ASSERT_OK(none);
  EXPECT_EQ(none->status, 404);
}

}  // namespace
}  // namespace kestiva::server::relay
