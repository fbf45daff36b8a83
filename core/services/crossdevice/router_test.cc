// The sealed channel: route keys and matching, requests to a remote hub
// sealed end to end through the fake hub's sealed endpoint, a hub whose
// identity changed, and the repair with a fresh link.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "core/base/log_capture.h"
#include "core/e2e/config.h"
#include "core/services/crossdevice/desktop_fixture_test.h"
#include "core/services/crossdevice/router.h"
#include "testing/fake_hub/pairing/fake_hub_pairing.h"
#include "testing/fake_hub/records/fake_hub_records.h"
#include "testing/fake_hub/sealed/fake_hub_sealed.h"

namespace kestiva::services::crossdevice {
namespace {

using kestiva::testing::FakeHub;
using kestiva::testing::FakeHubPairing;
using kestiva::testing::FakeHubRecords;
using kestiva::testing::FakeHubSealed;
using testdesk::Desktop;

TEST(RouterTest, RouteKeysAndMatching) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } keys[] = {
      {"HTTPS://Hub.Example:8443/", "https://hub.example:8443", true},
      {"https://hub.example/Base/", "https://hub.example/Base", true},
      {"https://hub.example/Base", "https://hub.example/base", false},
      {"https://hub.example/x?q=1#f", "https://hub.example/x", true},
  };
  for (const auto& c : keys) EXPECT_EQ(hubKey(c.a) == hubKey(c.b), c.same) << c.a << " vs " << c.b;

  HubRouter router(nullptr, nullptr);
  auto base = router.Register(nullptr, "https://hub.example/base");
  auto deeper = router.Register(nullptr, "https://hub.example/base/deeper");
  struct Match {
    const char* url;
    std::shared_ptr<HubRouter::Route> want;
  } matches[] = {
      {"https://HUB.example/base/sync/changes", base},
      {"https://hub.example/base/deeper/x", deeper},
      {"https://hub.example/basement/x", nullptr},
      {"https://other.example/base/x", nullptr},
  };
  for (const auto& m : matches) EXPECT_EQ(router.Match(m.url), m.want) << m.url;

  // A remote host without a route is refused, never sent plain.
  net::Request req;
  req.url = "https://other.example/sync/changes";
  auto got = router.RoundTrip(Context(), std::move(req));
  ASSERT_FALSE(got);
}

// A loopback server that takes one request and holds its answer until told.
class HeldAnswer {
 public:
  HeldAnswer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { Serve(); });
  }
  ~HeldAnswer() {
    Release();
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ai/ask"; }
  void AwaitRequest() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return received_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    std::unique_lock lk(mu_);
    received_ = true;
    cv_.notify_all();
    cv_.wait(lk, [this] { return released_; });
    static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ::send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool received_ = false, released_ = false;
};

// The process's router bounds a hub request by the request's own limit
// when it names one, else by the router's 45 s; the client underneath
// must not cut a longer one short.
TEST(RouterTest, ARequestsOwnLimitHoldsThroughTheRouter) {
  struct Case {
    const char* name;
    Duration own;
    Duration passes;
    bool answered;
  } cases[] = {
      {"the search's 150 s outlasts 45 s", std::chrono::seconds(150), std::chrono::seconds(46), true},
      {"the search's 150 s ends it", std::chrono::seconds(150), std::chrono::seconds(151), false},
      {"no own limit: 45 s ends it", Duration::zero(), std::chrono::seconds(46), false},
      {"no own limit: answered within 45 s", Duration::zero(), std::chrono::seconds(44), true},
  };
  for (const auto& c : cases) {
    HeldAnswer server;
    FakeClock clock;
    net::Request req;
    req.method = "POST";
    req.url = server.URL();
    req.timeout = c.own;
    auto pending = std::async(std::launch::async, [&clock, req]() mutable {
      return Router().RoundTrip(WithClock(Context(), clock), std::move(req));
    });
    server.AwaitRequest();
    clock.Advance(c.passes);
    // A request past its limit ends on its own, before any answer could
    // race its end.
    if (!c.answered) pending.wait();
    server.Release();
    auto got = pending.get();
    if (c.answered) {
      ASSERT_OK(got) << c.name;
      EXPECT_EQ(got->body, "ok") << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(Is(got.error(), kErrDeadlineExceeded)) << c.name << ": " << got.error().Message();
    }
  }
}

TEST(ConnectLinkTest, Parsing) {
  struct Case {
    const char* link;
    const char* url;
    const char* code;
    const char* pin;
  } cases[] = {
      {" https://hub.example/// #code= abc &pk=KEY", "https://hub.example", "abc", "KEY"},
      {"https://hub.example#abc", "https://hub.example", "abc", ""},
      {"abc-123", "", "abc-123", ""},
      {"#code=zz", "", "zz", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    auto l = parseConnectLink(c.link);
    EXPECT_EQ(l.url, c.url) << c.link;
    EXPECT_EQ(l.code, c.code) << c.link;
    EXPECT_EQ(l.pin, c.pin) << c.link;
  }
}

class SealedHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "sealed-hub-test-key", 0);
    auto hub = FakeHub::Start("no-shared-token");
    ASSERT_OK(hub);
    hub_ = std::move(*hub);
    records_ = FakeHubRecords::Attach(*hub_);
    pairing_ = FakeHubPairing::Attach(*hub_);
    sealed_ = FakeHubSealed::Attach(*hub_);
    a_.Open(kUUID, *hub_);
    b_.Open(kUUID, *hub_);
    b_.clock.AdvanceMs(1000);
    // The fake listens on loopback; seal its traffic as a remote hub's.
    a_.engine->SealLoopback = true;
    ASSERT_OK(a_.engine->SetServerURL(hub_->BaseURL()));
    // B reaches the same hub plain, under a name of its own (the router is
    // the process's: one spelling, one route).
    std::string plain = hub_->BaseURL();
    plain.replace(plain.find("127.0.0.1"), 9, "localhost");
    ASSERT_OK(b_.engine->SetServerURL(plain));
  }

  // Plain requests that reached a route other than the sealed endpoint and
  // its key configuration.
  size_t PlainRequests() {
    size_t n = 0;
    for (const auto& r : hub_->Requests()) n += !r.sealed && r.path != "/e2e/v1" && r.path != "/e2e/v1/config";
    return n;
  }

  static constexpr const char* kUUID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  std::unique_ptr<FakeHub> hub_;
  std::shared_ptr<FakeHubRecords> records_;
  std::shared_ptr<FakeHubPairing> pairing_;
  std::shared_ptr<FakeHubSealed> sealed_;
  Desktop a_, b_;
};

// A joins with a code that B, on the hub's own computer (where a sync user
// is made), minted; B then grants A the key.
TEST_F(SealedHubTest, WithoutAPinNothingIsSentAndWithOneEverythingIsSealed) {
  auto code = b_.engine->PairNew(Context());
  ASSERT_OK(code);
  hub_->ClearRequests();
  Error refused = a_.engine->PairClaim(Context(), *code);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(Is(refused, kErrNoHubPin)) << refused.Message();
  EXPECT_EQ(hub_->Requests().size(), 0u);
  EXPECT_EQ(a_.engine->HubTrust().State, "no_pin");

  ASSERT_OK(a_.engine->pinHubFromLink(Context(), hub_->BaseURL(), *code, sealed_->PinText()));
  hub_->ClearRequests();
  ASSERT_OK(a_.engine->PairClaim(Context(), *code));
  auto st = a_.engine->HubTrust();
  EXPECT_EQ(st.State, "sealed");
  EXPECT_FALSE(st.Fingerprint.empty());
  EXPECT_FALSE(st.PairAgain);
  ASSERT_OK(b_.engine->syncNow(Context()));
  hub_->ClearRequests();
  ASSERT_OK(a_.engine->syncNow(Context()));
  EXPECT_EQ(PlainRequests(), 0u);
  auto inner = sealed_->InnerPaths();
  EXPECT_NE(std::find(inner.begin(), inner.end(), "/sync/changes"), inner.end());
  EXPECT_NE(std::find(inner.begin(), inner.end(), "/pair/claim"), inner.end());
}

TEST_F(SealedHubTest, AChangedIdentityBlocksSyncUntilRepairedWithALink) {
  auto first = b_.engine->PairNew(Context());
  ASSERT_OK(first);
  ASSERT_OK(a_.engine->pinHubFromLink(Context(), hub_->BaseURL(), *first, sealed_->PinText()));
  ASSERT_OK(a_.engine->PairClaim(Context(), *first));
  ASSERT_OK(b_.engine->syncNow(Context()));  // B grants the key to A
  ASSERT_OK(a_.engine->syncNow(Context()));
  ASSERT_TRUE(a_.engine->dek().has_value());

  // The hub was set up again: a new identity, and it knows A no more.
  sealed_->SwapIdentity();
  pairing_->RemoveDevice(pairing_->Devices().back().id);
  hub_->ClearRequests();
  const size_t opened = sealed_->InnerPaths().size();
  a_.events->Take();
  LogCapture logs;
  auto blocked = a_.engine->syncNow(Context());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(Is(blocked.error(), kErrHubIdentityChanged)) << blocked.error().Message();
  // The new configuration failed the pin: nothing reached the hub in a
  // form it could open.
  EXPECT_EQ(sealed_->InnerPaths().size(), opened);
  EXPECT_GE(hub_->Count("/e2e/v1/config"), 1u);
  auto trust = a_.engine->HubTrust();
  EXPECT_EQ(trust.State, "identity_changed");
  EXPECT_TRUE(trust.PairAgain);
  bool told = false;
  for (const auto& [name, payload] : a_.events->Take()) {
    if (name == "cloud:health" && payload.value("message", "") == "This device must pair again with your sync server.") {
      told = true;
    }
  }
  EXPECT_TRUE(told);
  EXPECT_NE(logs.Text().find("failed the pin"), std::string::npos);

  // B (this hub's other, plain device) mints a code; A repairs with a link
  // carrying it and the hub's new key.
  auto code = b_.engine->GeneratePairingCode(Context());
  ASSERT_OK(code);
  ASSERT_OK(a_.engine->RepairHubWithLink(Context(), hub_->BaseURL() + "#code=" + *code + "&pk=" + sealed_->PinText()));
  EXPECT_EQ(a_.engine->HubTrust().State, "sealed");
  ASSERT_OK(b_.engine->syncNow(Context()));  // B grants the key to A
  auto resumed = a_.engine->syncNow(Context());
  ASSERT_OK(resumed);
  EXPECT_TRUE(a_.engine->dek().has_value());
}

}  // namespace
}  // namespace kestiva::services::crossdevice
