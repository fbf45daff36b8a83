// The relay agent against the fake relay on loopback: relayed requests and
// their answers, the relay's own marks against forged ones, the busy and
// failure answers, reconnects, the idle rule, reclaim after a 401, the
// mailbox report, registration, the one-off posts and the notifier.
#include "server/internal/relayagent/relayagent.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/join/join.h"
#include "core/keys/bytes.h"
#include "core/net/http_server.h"
#include "server/internal/relayagent/internal.h"
#include "server/internal/transport/transport.h"
#include "testing/held.h"
#include "testing/relay/fake_relay.h"
#include "testing/tempdir.h"
#include "testing/wait.h"

namespace kestiva::server::relayagent {
namespace {

using testing::FakeRelay;

// Header names compare without regard to ASCII case and the first match wins. An absent header
// gives "", the same as an empty one.
std::string HeaderOf(const FakeRelay::Answer& a, const std::string& name) {
  for (const auto& [n, v] : a.headers) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return "";
}

// Runs the agent on its own thread for the life of the fixture.
class Agent {
 public:
  Agent(net::Handler h, Config cfg, Tuning t = FastTuning()) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // Handler, config and tuning are copied into the thread, but this is captured as a pointer, so
    // an Agent must stay where it was built. The thread starts in the constructor body, when
    // result_ already exists although it is declared after thread_.
    thread_ = std::thread([=, this] { result_ = Run(ctx, h, cfg, t); });
  }
  // A failed ASSERT returns from the test early. Destroying a thread that is still joinable would
  // then end the whole process, so the destructor always stops and joins.
  ~Agent() { Ignore(Stop()); }
  // Can be called again: after the first join the thread is no longer joinable and the stored
  // result is returned. result_ is read only after the join, so it never races with the thread
  // that writes it.
  Error Stop() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
    return result_;
  }
  // Cuts the reconnect delays from 1 s and 30 s to 20 ms and 100 ms, so a test can go through
  // several reconnects quickly. Tests of the idle rule shorten idle further.
  static Tuning FastTuning() {
    Tuning t;
    t.first_delay = std::chrono::milliseconds(20);
    t.max_delay = std::chrono::milliseconds(100);
    t.idle = std::chrono::seconds(5);
    return t;
  }

 private:
  CancelFunc cancel_;
  std::thread thread_;
  Error result_;
};

// Counts events from other threads. The count only grows and WaitFor asks for "at least", so an
// event that came before the wait began is not missed.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void Add() {
    std::lock_guard lock(mu);
    n++;
    cv.notify_all();
  }
  ::testing::AssertionResult WaitFor(int want) {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return n >= want; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited 20 s for a count of " << want << ": it is " << n;
  }
};

// hub is the (id, token) pair from AddHub. CertPath and Mailboxes stay unset, so there is no
// reclaim and no mailbox report unless a test adds them.
Config ConfigFor(FakeRelay& relay, const std::pair<std::string, std::string>& hub) {
  Config cfg;
  cfg.RelayURL = relay.url();
  cfg.TunnelID = hub.first;
  cfg.Token = hub.second;
  return cfg;
}

TEST(TunnelTest, RelayedRequestsReachTheHandlerAsRelayClass) {
  auto relay = FakeRelay::Start();
  ASSERT_OK(relay);
  auto hub = (*relay)->AddHub("hub-one");
  (*relay)->pass_client_headers = true;  // a careless relay: the hub must drop forged marks itself
  // The handler sends back what it saw as JSON, so the checks read it from the answer and need no
  // state shared between threads.
  net::Handler echo = [](net::ServerRequest& r, net::ResponseWriter& w) {
    if (r.path == "/boom") throw std::runtime_error("boom");
    if (r.path == "/quiet") return;
    OrderedJson j;
    j["method"] = r.method;
    j["target"] = r.target;
    j["body"] = r.body;
    j["join"] = r.headers.Get("X-Kestiva-Relay-Join");
    j["push"] = r.headers.Get("X-Kestiva-Relay-Push");
    j["other"] = r.headers.Get("X-Other");
    j["class"] = transport::String(transport::Classify(r));
    j["peer"] = r.remote_addr;
    w.SetHeader("X-Answer", "yes");
    // 201 shows that the handler's own status travels back, since an answer with no status set
    // arrives as 200, as /quiet shows below.
    w.SetStatus(201);
    Ignore(w.Write(DumpJSON(j)));
  };
  Agent agent(echo, ConfigFor(**relay, hub));
  ASSERT_TRUE((*relay)->WaitConnected("hub-one"));

  // headers are what the client sent and marks are what the relay adds itself. The want_ fields
  // are what the handler must see once the agent has sorted the two apart.
  struct Case {
    std::string name, method, path, query, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::map<std::string, std::string> marks;
    std::string want_method, want_target, want_join, want_push;
  };
  // The body "\0bin" is built with its length of 4, as a plain literal would end at the zero byte.
  // It shows that binary bodies survive the trip. In the last case the client says "0" and the
  // relay "1", and the handler must see the relay's value.
  const std::vector<Case> cases = {
      {"empty method is GET", "", "/a", "", "", {}, {}, "GET", "/a", "", ""},
      {"query and body", "POST", "/b", "x=1&y=2", std::string("\0bin", 4), {}, {}, "POST", "/b?x=1&y=2", "", ""},
      {"forged marks are dropped",
       "POST",
       "/join/forward",
       "",
       "{}",
       {{"x-kestiva-relay-join", "1"}, {"X-Kestiva-Relay-Push", "1"}, {"X-Other", "kept"}},
       {},
       "POST",
       "/join/forward",
       "",
       ""},
      {"the relay's own mark is set", "POST", "/join/forward", "", "{}", {{"X-Kestiva-Relay-Join", "0"}},
       {{"X-Kestiva-Relay-Join", "1"}}, "POST", "/join/forward", "1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = (*relay)->Forward("hub-one", c.method, c.path, c.query, c.headers, c.body, c.marks);
    ASSERT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(HeaderOf(a, "X-Answer"), "yes");
    auto j = ParseJSON(a.body);
    ASSERT_OK(j);
    EXPECT_EQ((*j)["method"], c.want_method);
    EXPECT_EQ((*j)["target"], c.want_target);
    EXPECT_EQ((*j)["body"], c.body);
    EXPECT_EQ((*j)["join"], c.want_join);
    EXPECT_EQ((*j)["push"], c.want_push);
    EXPECT_EQ((*j)["class"], "relay");
    // A relayed request carries no peer address of its own.
    EXPECT_EQ((*j)["peer"], "");
    // X-Other is sent only in this case. It shows that the agent removes the marks and not every
    // client header.
    if (c.name == "forged marks are dropped") {
      EXPECT_EQ((*j)["other"], "kept");
    }
  }

  auto boom = (*relay)->Forward("hub-one", "GET", "/boom", "", {}, "");
  // The exception must not take the agent down, and its text "boom" must not reach the caller, who
  // gets a fixed body instead.
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, R"({"error":"internal error"})");
  auto quiet = (*relay)->Forward("hub-one", "GET", "/quiet", "", {}, "");
  EXPECT_EQ(quiet.status, 200);
  EXPECT_EQ(quiet.body, "");
  // Cancelling the run ends it with the context's error.
  EXPECT_TRUE(agent.Stop());
}

TEST(TunnelTest, WorkersFullAnswersBusyAndBodyBudgetHolds) {
  auto relay = FakeRelay::Start();
  ASSERT_OK(relay);
  auto hub = (*relay)->AddHub("hub-busy");
  testing::HeldRequests held;
  net::Handler slow = [&](net::ServerRequest&, net::ResponseWriter& w) {
    held.Hold();
    Ignore(w.Write("done"));
  };
  Tuning t = Agent::FastTuning();
  // With two workers the third concurrent request is the one too many, so the test need not hold
  // 64 of them.
  t.workers = 2;
  Agent agent(slow, ConfigFor(**relay, hub), t);
  // However the test ends, the held requests go before their callers are
  // joined (the reverse order of the declarations).
  std::vector<int> statuses(2);
  std::vector<std::jthread> callers;
  testing::HeldRequests::LetGoOnExit release_held(held);
  ASSERT_TRUE((*relay)->WaitConnected("hub-busy"));
  for (int i = 0; i < 2; ++i) {
    // Each caller writes only its own element, so no lock is needed. i is captured by value
    // because the loop changes it while the threads run.
    callers.emplace_back([&, i] { statuses[i] = (*relay)->Forward("hub-busy", "GET", "/slow", "", {}, "").status; });
  }
  // Both workers must be inside the handler before the third request goes out, or it could find
  // one free and be held as well.
  ASSERT_TRUE(held.WaitEntered(2));
  auto busy = (*relay)->Forward("hub-busy", "GET", "/slow", "", {}, "");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"error":"hub busy"})");
  EXPECT_EQ(HeaderOf(busy, "Retry-After"), "2");

  // Past the process-wide byte budget a free worker answers busy too.
  const int64_t saved = Limits().max_body_bytes;
  // From here on the handler no longer blocks, so a 503 further down cannot come from full
  // workers.
  held.LetGo();
  callers.clear();  // joins them
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  // With the whole limit counted as used, even the 9 bytes of "some body" go past it.
  Limits().body_bytes += saved;  // as if other tunnels held the whole budget
  auto over = (*relay)->Forward("hub-busy", "POST", "/slow", "", {}, "some body");
  // Takes off the amount that was added instead of setting a value, since the counter belongs to
  // the whole process. It comes before the check so that later tests find the budget as it was.
  Limits().body_bytes -= saved;
  EXPECT_EQ(over.status, 503);
}

TEST(TunnelTest, ReconnectsAfterDropsSilenceAndRefusals) {
  testing::TempDir dir("relayagent");
  auto relay = FakeRelay::Start();
  ASSERT_OK(relay);
  auto hub = (*relay)->AddHub("hub-re");
  Counter connects;
  std::mutex mu;
  std::vector<std::string> errors;
  Config cfg = ConfigFor(**relay, hub);
  cfg.OnConnect = [&] { connects.Add(); };
  cfg.OnDisconnect = [&](const Error& e) {
    // The callback runs outside the test's thread, so errors is guarded by mu.
    std::lock_guard lock(mu);
    errors.push_back(e ? e.Message() : "");
  };
  cfg.CertPath = dir.path() + "/relay-hub-cert.json";
  OrderedJson payload{{"hub_id", hub.first}, {"token_sha256", TokenSHA256(hub.second)}};
  // The last step depends on this file: without a stored certificate the agent could not reclaim,
  // and the relay would go on refusing it. The signature part can be any text, because CertMatches
  // reads only the payload.
  ASSERT_OK(SaveCert(cfg.CertPath, hub.first, hub.second, "rhc1." + keys::Base64URL(DumpJSON(payload)) + ".sig"));
  Tuning t = Agent::FastTuning();
  // Short enough that the silent relay is noticed within a fraction of a second.
  t.idle = std::chrono::milliseconds(300);
  net::Handler ok = [](net::ServerRequest&, net::ResponseWriter& w) { Ignore(w.Write("ok")); };
  (*relay)->silent = false;
  Agent agent(ok, cfg, t);
  ASSERT_TRUE(connects.WaitFor(1));

  // A relay that drops the stream: the hub dials again.
  (*relay)->DropStreams();
  ASSERT_TRUE(connects.WaitFor(2));
  // A relay that stays silent: the idle rule redials.
  (*relay)->silent = true;
  ASSERT_TRUE(connects.WaitFor(3));
  (*relay)->silent = false;
  // A relay that lost the registration: 401, reclaim from the stored
  // certificate, connected again.
  (*relay)->ForgetHubs();
  (*relay)->DropStreams();
  ASSERT_TRUE(connects.WaitFor(4));
  EXPECT_GE((*relay)->reclaims.load(), 1);
  // A forwarded request shows that the reclaimed id carries traffic again, not just that a stream
  // was opened.
  EXPECT_EQ((*relay)->Forward("hub-re", "GET", "/", "", {}, "").body, "ok");
  // The agent must be stopped before mu is taken: OnDisconnect locks mu too, and joining the
  // thread while holding it could wait forever.
  Ignore(agent.Stop());
  std::lock_guard lock(mu);
  bool saw_idle = false, saw_401 = false;
  for (const auto& e : errors) {
    saw_idle |= e.find("read-idle timeout") != std::string::npos;
    saw_401 |= e == ErrUnauthorized.Message();
    // No error handed to the callback may contain the hub's token.
    EXPECT_EQ(e.find(hub.second), std::string::npos) << e;
  }
  EXPECT_TRUE(saw_idle);
  EXPECT_TRUE(saw_401);
}

// An old relay that takes the token only in the query: the hub falls back
// to it after a 401 only when that form is switched on.
TEST(TunnelTest, LegacyTokenFormOnlyWhenAllowed) {
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    // Each pass has its own relay, so the list of token forms starts empty.
    auto relay = FakeRelay::Start();
    ASSERT_OK(relay);
    (*relay)->legacy_only = true;
    auto hub = (*relay)->AddHub("hub-old");
    Counter refusals;
    Config cfg = ConfigFor(**relay, hub);
    cfg.AllowLegacyToken = allowed;
    cfg.OnDisconnect = [&](const Error&) { refusals.Add(); };
    Agent agent([](net::ServerRequest&, net::ResponseWriter&) {}, cfg);
    if (allowed) {
      ASSERT_TRUE((*relay)->WaitConnected("hub-old"));
      auto forms = (*relay)->AuthForms();
      ASSERT_GE(forms.size(), 2u);
      // The header form is tried first even when the old form is allowed; the query form follows
      // only after the refusal.
      EXPECT_EQ(forms[0], "header");
      EXPECT_EQ(forms[1], "query");
    } else {
      // Three refusals give the agent several chances to fall back, so a query form sent by
      // mistake would show up in the list.
      ASSERT_TRUE(refusals.WaitFor(3));
      for (const auto& f : (*relay)->AuthForms()) EXPECT_EQ(f, "header");
      EXPECT_FALSE((*relay)->Connected("hub-old"));
    }
  }
}

TEST(TunnelTest, EventStreamFramingAndMailboxReport) {
  auto relay = FakeRelay::Start();
  ASSERT_OK(relay);
  auto hub = (*relay)->AddHub("hub-frames");
  Counter served;
  std::mutex mu;
  std::vector<std::string> targets;
  net::Handler h = [&](net::ServerRequest& r, net::ResponseWriter&) {
    {
      std::lock_guard lock(mu);
      targets.push_back(r.target);
    }
    // Counted after the target is stored, so a test that has waited for the count finds the target
    // in the list.
    served.Add();
  };
  Config cfg = ConfigFor(**relay, hub);
  cfg.Mailboxes = [] { return std::vector<std::string>{"Ann@Example.org", "bob@example.org"}; };
  cfg.Label = HubLabel{"linux", "self-hosted", "v1.2.3"};
  Agent agent(h, cfg);
  ASSERT_TRUE((*relay)->WaitConnected("hub-frames"));
  // Without an event line, and with another event name: ignored. A frame
  // split over two data lines (with and without the blank after the colon)
  // is joined with nothing between the pieces.
  (*relay)->SendRaw("hub-frames",
                    "data: {\"rid\":\"r0\",\"path\":\"/no-event\"}\n\n"
                    "event: other\ndata: {\"rid\":\"r1\",\"path\":\"/other\"}\n\n"
                    ": comment\r\n"
                    "event: req\r\ndata: {\"rid\":\"r2\",\ndata:\"path\":\"/split\"}\n\n"
                    "event: req\ndata: not json\n\n"
                    "event: req\ndata: {\"rid\":\"r3\",\"path\":\"/last\",\"body\":\"@@\"}\n\n"
                    "event: req\ndata: {\"rid\":\"r4\",\"path\":\"/fine\"}\n\n");
  // Only /split and /fine may reach the handler. The frames without the "req" event, the one that
  // is not JSON and the one with the body "@@" are dropped, and none of them may end the stream or
  // hold up the frames after it.
  ASSERT_TRUE(served.WaitFor(2));
  {
    std::lock_guard lock(mu);
    // Requests are served by several workers, so the order in which they arrive is not fixed.
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{"/fine", "/split"}));
  }
  EXPECT_TRUE(::kestiva::testing::WaitUntil("the hub's mailbox report", std::chrono::seconds(20),
                                            [&] { return !(*relay)->Mailboxes("hub-frames").empty(); }));
  EXPECT_EQ((*relay)->Mailboxes("hub-frames"), (std::vector<std::string>{"ann@example.org", "bob@example.org"}));
}

// A mailbox the hub takes over between two reports is told to the relay
// at once when the trigger fires, not at the next tick (here an hour away),
// so that a device joining by it finds the hub.
TEST(TunnelTest, AChangedMailboxSetIsReportedWhenTheTriggerFires) {
  auto relay = FakeRelay::Start();
  ASSERT_OK(relay);
  auto hub = (*relay)->AddHub("hub-report");
  std::mutex mu;
  std::vector<std::string> held{"ann@example.org"};
  Config cfg = ConfigFor(**relay, hub);
  cfg.Mailboxes = [&] {
    // The agent calls this from its own side while the test adds a mailbox, hence the lock and the
    // returned copy.
    std::lock_guard lock(mu);
    return held;
  };
  // The agent works on a copy of cfg, but both copies point to the same trigger, so firing it
  // through the test's cfg reaches the running tunnel.
  cfg.ReportNow = std::make_shared<relaytunnel::ReportTrigger>();
  Tuning t = Agent::FastTuning();
  t.report_every = std::chrono::hours(1);
  Agent agent([](net::ServerRequest&, net::ResponseWriter&) {}, cfg, t);
  ASSERT_TRUE((*relay)->WaitConnected("hub-report"));
  auto reported = [&](size_t n) {
    // EXPECT and not ASSERT, because a gtest ASSERT can only be used in a function that returns
    // void. After a timeout the current list is returned and the comparison fails as well.
    EXPECT_TRUE(::kestiva::testing::WaitUntil(std::to_string(n) + " mailboxes reported", std::chrono::seconds(20),
                                              [&] { return (*relay)->Mailboxes("hub-report").size() == n; }));
    return (*relay)->Mailboxes("hub-report");
  };
  // The first report must be in before the set changes. Otherwise it could already contain carol,
  // and the trigger would prove nothing.
  EXPECT_EQ(reported(1), (std::vector<std::string>{"ann@example.org"}));
  {
    std::lock_guard lock(mu);
    held.push_back("carol@example.org");
  }
  // Fired after the lock is released, as the report calls Mailboxes, which takes the same lock.
  cfg.ReportNow->Fire();
  EXPECT_EQ(reported(2), (std::vector<std::string>{"ann@example.org", "carol@example.org"}));
  Ignore(agent.Stop());
  cfg.ReportNow->Fire();  // no tunnel runs: nothing
}

TEST(RegistrationTest, RegistersOnceAndValidatesWhatTheRelayHandsOut) {
  testing::TempDir dir("relayreg");
  auto relay = FakeRelay::Start();
  ASSERT_OK(relay);
  const std::string creds = dir.path() + "/relay-hub.json";
  auto first = EnsureHubRegistration((*relay)->url(), creds, "", std::chrono::seconds(5));
  ASSERT_OK(first);
  // An empty environment counts as "prod", so this call finds the stored identity and makes no
  // second registration.
  auto again = EnsureHubRegistration((*relay)->url(), creds, "prod", std::chrono::seconds(5));
  ASSERT_OK(again);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ((*relay)->registers.load(), 1);
  // ReadCert checks the binding, so a non-empty result shows that the certificate was stored
  // beside the credentials and names this id and token.
  EXPECT_FALSE(ReadCert(dir.path() + "/relay-hub-cert.json", first->first, first->second).empty());
  // Another environment registers anew.
  auto dev = EnsureHubRegistration((*relay)->url(), creds, "dev", std::chrono::seconds(5));
  ASSERT_OK(dev);
  EXPECT_EQ((*relay)->registers.load(), 2);
  // The new registration has replaced the old one in the same credentials file.
  EXPECT_EQ(ReadHubCreds(creds)->Env, "dev");

  struct IDCase {
    std::string id;
    bool ok;
  };
  // The id becomes the first label of the hub's host name, and a DNS label holds at most 63
  // characters. Characters such as ".", "@" and "#" would change which host the URL names.
  for (const auto& c : std::vector<IDCase>{{"h1a2", true},
                                           {"a-b-c", true},
                                           {std::string(63, 'a'), true},
                                           {std::string(64, 'a'), false},
                                           {"", false},
                                           {"x@evil#", false},
                                           {"Upper", false},
                                           {"a.b", false}}) {
    EXPECT_EQ(ValidHubID(c.id), c.ok) << c.id;
  }
  // "!" and "~" are the two ends of printable ASCII without the blank, so both limits are covered.
  EXPECT_TRUE(ValidToken("abc!~DEF"));
  EXPECT_FALSE(ValidToken("with blank"));
  EXPECT_FALSE(ValidToken("tab\t"));
  EXPECT_FALSE(ValidToken("\xc3\xa9"));
}

TEST(RegistrationTest, URLsCertificatesAndRedaction) {
  EXPECT_EQ(HubURL("  h1  ", "http://relay.example:8443/base/path?q=1"), "https://h1.relay.example:8443");
  EXPECT_EQ(RelayHost("relay.example/x?y"), "relay.example");
  // The reverse of HubURL: the id's label is taken off the host, whatever its case, the port stays
  // and the path goes.
  EXPECT_EQ(RelayBaseFromHubURL("H1", "https://h1.relay.example:8443/x"), "https://relay.example:8443");
  // The URL belongs to h1, so asking with h2 gives "" and not a guessed relay.
  EXPECT_EQ(RelayBaseFromHubURL("h2", "https://h1.relay.example"), "");

  const std::string id = "h1", token = "secret-token";
  // Wraps any payload in the certificate's outer form, so each case below can break one thing at a
  // time.
  auto cert = [](const std::string& payload) { return "rhc1." + keys::Base64URL(payload) + ".sig"; };
  const std::string good = cert(DumpJSON(Json{{"hub_id", id}, {"token_sha256", TokenSHA256(token)}}));
  EXPECT_TRUE(CertMatches(good, id, token));
  EXPECT_FALSE(CertMatches(good, "h2", token));
  EXPECT_FALSE(CertMatches(good, id, "other"));
  EXPECT_FALSE(CertMatches(good + ".extra", id, token));
  // The right digest in upper case: the same hash value, but refused because the comparison is
  // exact.
  EXPECT_FALSE(CertMatches(cert(DumpJSON(Json{{"hub_id", id}, {"token_sha256", [&] {
                             std::string u = TokenSHA256(token);
                             for (char& ch : u) ch = static_cast<char>(std::toupper(ch));
                             return u;
                           }()}})),
                           id, token));

  struct Case {
    std::string in, want;
  };
  // A value runs up to the next blank or quote. The colon after "token=abc" is therefore removed
  // with it, while the closing quote after "t=v" stays.
  for (const auto& c : std::vector<Case>{
           {"GET https://r/agent/stream?id=1&token=abc: refused", "GET https://r/agent/stream?id=1&token=[redacted] refused"},
           {"url \"https://r/x?t=v\": boom", "url \"https://r/x?t=[redacted]\": boom"},
           {"?token=abc: x", "?token=[redacted] x"},
           {"no secrets here", "no secrets here"}}) {
    EXPECT_EQ(RedactSecrets(c.in), c.want) << c.in;
  }
  Error plain = Error::New("plain failure");
  // An error with nothing to hide comes back as the same error, so comparisons against fixed
  // errors still work.
  EXPECT_TRUE(RedactErr(plain, "tok").SameAs(plain));
  // The token appears twice, in the query and in the bracketed text, so removing the query alone
  // would not be enough.
  Error leaky = Error::New("POST https://relay/agent/response?id=h1&token=tok-123: connection refused (tok-123)");
  std::string redacted = RedactErr(leaky, "tok-123").Message();
  EXPECT_EQ(redacted.find("tok-123"), std::string::npos) << redacted;
  EXPECT_NE(redacted.find("connection refused"), std::string::npos) << redacted;
}

TEST(OneOffTest, JoinPostsLeaveAndNotifier) {
  // A relay whose answers the test picks per path.
  std::mutex mu;
  std::map<std::string, int> status{{"/join/answer", 410}, {"/join/release", 410}, {"/hub/leave", 204}};
  std::vector<std::string> notify_bodies;
  std::vector<std::string> targets;
  auto server = net::HttpServer::Start({}, [&](net::ServerRequest& r, net::ResponseWriter& w) {
    std::lock_guard lock(mu);
    targets.push_back(r.target);
    // "/base" is 5 characters, so "/base/hub/leave" becomes "/hub/leave", the form of the keys in
    // status. A path missing from the map is answered 204.
    const std::string path = r.path.substr(5);  // after "/base"
    if (path == "/agent/notify") notify_bodies.push_back(r.body);
    auto it = status.find(path);
    w.SetStatus(it == status.end() ? 204 : it->second);
  });
  ASSERT_OK(server);
  Config cfg;
  // The base path and the query are there to show that the agent's posts keep the path, and that
  // the join and leave posts keep the query too.
  cfg.RelayURL = "http://" + (*server)->address() + "/base/?keep=1";
  cfg.TunnelID = "h1";
  cfg.Token = "tok";
  Error gone = PostJoinAnswer(Context::Background(), "rid", std::string(1024, 'x'), "first", cfg);
  // A 410 to the answer means that a newer request has taken this one's place. The same 410 to the
  // release below is an error without that meaning.
  EXPECT_TRUE(Is(gone, join::ErrNewerRequest)) << gone.Message();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(gone.Message().rfind("relayagent: /join/answer status 410 Gone: ", 0), 0u) << gone.Message();
  Error release = PostJoinRelease(Context::Background(), "rid", cfg);
  EXPECT_TRUE(release);
  EXPECT_FALSE(Is(release, join::ErrNewerRequest));
  auto removed = Leave(Context::Background(), false, cfg);
  ASSERT_OK(removed);
  // A 204 carries no count, which is read as no claims removed.
  EXPECT_EQ(*removed, 0);

  struct LeaveCase {
    int status;
    bool done;
  };
  // Every status here makes Leave fail; LeaveDone then says whether trying again is pointless.
  // 404, 405 and 401 will not change with another try, while a 500 may.
  for (const auto& c : std::vector<LeaveCase>{{404, true}, {405, true}, {401, true}, {500, false}}) {
    {
      std::lock_guard lock(mu);
      status["/hub/leave"] = c.status;
    }
    auto r = Leave(Context::Background(), true, cfg);
    ASSERT_FALSE(r) << c.status;
    // Wrapped on purpose: LeaveDone must recognise the error through the text that callers add.
    EXPECT_EQ(LeaveDone(Wrap("wrapped", r.error())), c.done) << c.status;
  }
  Config no_token = cfg;
  no_token.Token = "";
  EXPECT_TRUE(Is(Leave(Context::Background(), false, no_token).error(), ErrLeaveNeedsIdentity));

  auto n = Notifier::New(cfg, std::chrono::milliseconds(50));
  ASSERT_OK(n);
  // Ten calls within the 50 ms window must collapse into one key in one post.
  for (int i = 0; i < 10; ++i) (*n)->Notify("key-a");
  (*n)->Notify("");
  (*n)->Close();
  {
    std::lock_guard lock(mu);
    // Close waits for the flush under way, so the number of posts is final here.
    ASSERT_EQ(notify_bodies.size(), 1u);
    EXPECT_EQ(notify_bodies[0], R"({"keys":["key-a"]})");
  }
  // A post the relay does not take is made again, with what came meanwhile.
  {
    std::lock_guard lock(mu);
    status["/agent/notify"] = 503;
    notify_bodies.clear();
  }
  auto again = Notifier::New(cfg, std::chrono::milliseconds(1));
  ASSERT_OK(again);
  (*again)->Notify("key-b");
  // Waits until key-b has been posted and refused at least once, so that finding it again later
  // proves a second post.
  ASSERT_TRUE(::kestiva::testing::WaitUntil("the relay to refuse the first post", std::chrono::seconds(30), [&](std::string& seen) {
    std::lock_guard lock(mu);
    seen = std::to_string(notify_bodies.size()) + " posts";
    return !notify_bodies.empty();
  }));
  (*again)->Notify("key-c");
  {
    std::lock_guard lock(mu);
    status["/agent/notify"] = 204;
  }
  // Both keys must be in one body: key-b put back after the refusal, and key-c that came while the
  // notifier waited. The first wait is 1 s and doubles, so the limit leaves room for several
  // tries.
  ASSERT_TRUE(::kestiva::testing::WaitUntil("the post made again", std::chrono::seconds(30), [&](std::string& seen) {
    std::lock_guard lock(mu);
    seen = notify_bodies.empty() ? "" : notify_bodies.back();
    return !seen.empty() && seen.find("key-b") != std::string::npos && seen.find("key-c") != std::string::npos;
  }));
  (*again)->Close();
  std::lock_guard lock(mu);
  // The relay URL's query stays on the join and leave posts, not on notify.
  for (const auto& t : targets) {
    // The notifier builds its own address from the base path and the hub id, which is why "keep=1"
    // is missing here.
    if (t.starts_with("/base/agent/notify")) EXPECT_EQ(t, "/base/agent/notify?id=h1");
    else EXPECT_NE(t.find("?keep=1"), std::string::npos) << t;
  }
}

}  // namespace
}  // namespace kestiva::server::relayagent
