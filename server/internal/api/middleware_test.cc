// The chain's stages and the helpers the endpoints share.
#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <thread>

#include "core/oauth/oauth.h"
#include "server/internal/api/fake_engine_test.h"
#include "server/internal/api/hub_test.h"
#include "testing/raw_client.h"
#include "server/internal/api/internal.h"

namespace kestiva::server::api {
namespace {

// The answer is compressed from 1 KiB on, however the handler writes it:
// in one piece, in small pieces across the threshold, more of it than the
// first output buffer holds, or after a reset that drops what came first.
TEST(GzipJSONTest, CompressesFromOneKiB) {
  std::string noise(300 * 1024, '\0');
  uint32_t x = 7;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    bool reset_after_first = false;
    bool gzip;
  } cases[] = {
      {"one write below", {std::string(1023, 'j')}, false, false},
      {"one write at", {std::string(1024, 'j')}, false, true},
      {"small writes across", std::vector<std::string>(100, std::string(37, 'k')), false, true},
      {"more than the first buffer", {noise.substr(0, 1000), noise.substr(1000)}, false, true},
      {"reset after a compressed start", {std::string(5000, 'a'), std::string(10, 'b')}, true, false},
      {"reset, then large", {std::string(5000, 'a'), std::string(2000, 'c')}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    for (size_t i = c.reset_after_first ? 1 : 0; i < c.writes.size(); ++i) want += c.writes[i];
    net::Handler h = GzipJSON([&](net::ServerRequest&, net::ResponseWriter& w) {
      for (size_t i = 0; i < c.writes.size(); ++i) {
        w.SetHeader("Content-Type", "application/json");
        Ignore(w.Write(c.writes[i]));
        if (i == 0 && c.reset_after_first) {
          ASSERT_TRUE(w.Reset());
        }
      }
    });
    net::ServerRequest r;
    r.headers.Set("Accept-Encoding", "br, gzip");
    net::CapturedResponse res = net::ServeOne(h, std::move(r));
    EXPECT_EQ(res.headers.Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(res.headers.Get("Content-Length"), std::to_string(res.body.size()));
    if (!c.gzip) {
      EXPECT_EQ(res.body, want);
      EXPECT_EQ(res.headers.Get("Content-Encoding"), "");
    } else {
      EXPECT_EQ(res.headers.Get("Content-Encoding"), "gzip");
      EXPECT_EQ(Gunzip(res.body), want);
    }
    // Without "gzip" in Accept-Encoding the route runs as it is.
    net::CapturedResponse plain = net::ServeOne(h, net::ServerRequest{});
    EXPECT_EQ(plain.body, want);
    EXPECT_EQ(plain.headers.Get("Vary"), "");
  }
}

TEST(HelpersTest, DeviceNames) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  Work\tlaptop\n", "Work laptop"},
      {"a\x01\x7f" "b", "ab"},
      {"a\xc2\x85" "b", "ab"},  // U+0085 is a control character
      {"one\r\ntwo", "one two"},
      {std::string(70, 'x'), std::string(64, 'x')},
      {std::string(63, 'x') + "  y", std::string(63, 'x') + " "},
      {"\xc3\xa9" + std::string(70, 'e'), "\xc3\xa9" + std::string(63, 'e')},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DeviceName(c.in), c.want) << c.in;
}

TEST(HelpersTest, AuthDeathAndReauth) {
  struct Case {
    Error err;
    bool dead;
  };
  const Case cases[] = {
      {Error(), false},
      {Wrap("sync", oauth::ErrRefreshTokenRevoked), true},
      {Error::New("token endpoint: invalid_grant"), true},
      {Error::New("IMAP: [AUTHENTICATIONFAILED] Invalid credentials"), true},
      {Error::New("connection reset"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAuthDeath(c.err), c.dead) << c.err.Message();

  TestHub hub;
  RecordingEngine engine;
  engine.health["sick@example.com"] = "auth_error";
  hub.server().Engine = &engine;
  net::CapturingResponseWriter w;
  EXPECT_TRUE(hub.server().WriteReauthIfNeeded(w, "u", "sick@example.com", Error()));
  net::CapturedResponse res = w.Take();
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, R"({"error":"reauth_required","code":"reauth_required","account":"sick@example.com"})" "\n");
  net::CapturingResponseWriter w2;
  EXPECT_FALSE(hub.server().WriteReauthIfNeeded(w2, "u", "fine@example.com", Error::New("timeout")));
  EXPECT_EQ(w2.body(), "");
  hub.server().Engine = nullptr;
}

TEST(HelpersTest, RequestAccountAndSourceAddress) {
  net::ServerRequest r;
  ASSERT_OK(r.SetTarget("/x?account=%20q%40example.com%20"));
  r.headers.Set("X-Kestiva-Account", "  h@example.com ");
  EXPECT_EQ(RequestAccount(r, " e@example.com "), "e@example.com");
  EXPECT_EQ(RequestAccount(r, "   "), "h@example.com");
  r.headers.Del("X-Kestiva-Account");
  EXPECT_EQ(RequestAccount(r), "q@example.com");

  struct Src {
    std::string peer;
    std::vector<std::string> xff;
    bool relay;
    std::string front;
    std::string want;
  };
  const Src cases[] = {
      {"192.0.2.1:5555", {}, false, "", "192.0.2.1"},
      {"[2001:db8::1]:443", {}, false, "", "2001:db8::1"},
      {"::1", {}, false, "", "::1"},
      {"", {" 203.0.113.5 , 10.0.0.1"}, true, "", "203.0.113.5"},
      {"", {}, true, "", "relay"},
      // A caller's own forwarding header counts for nothing off the relay.
      {"192.0.2.1:5555", {"203.0.113.5"}, false, "", "192.0.2.1"},
      {"127.0.0.1:5555", {"203.0.113.5"}, false, "", "127.0.0.1"},
      // From the trusted front, the address it appended (the last one).
      {"127.0.0.1:5555", {"10.1.1.1, 203.0.113.5"}, false, "127.0.0.1", "203.0.113.5"},
      {"127.0.0.1:5555", {"10.1.1.1", "2001:db8::7"}, false, "127.0.0.1", "2001:db8::7"},
      {"[::1]:5555", {"203.0.113.5"}, false, "::1", "203.0.113.5"},
      {"127.0.0.1:5555", {"203.0.113.5, not-an-address"}, false, "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1:5555", {}, false, "127.0.0.1", "127.0.0.1"},
      // Another peer's header is still its own words.
      {"192.0.2.1:5555", {"203.0.113.5"}, false, "127.0.0.1", "192.0.2.1"},
      {"", {"203.0.113.5"}, true, "127.0.0.1", "203.0.113.5"},
  };
  for (const Src& c : cases) {
    net::ServerRequest s;
    s.remote_addr = c.peer;
    for (const auto& v : c.xff) s.headers.Add("X-Forwarded-For", v);
    if (c.relay) s.ctx = transport::With(s.ctx, transport::Class::kRelay);
    EXPECT_EQ(OuterSourceIP(s, c.front), c.want)
        << c.peer << " " << (c.xff.empty() ? "" : c.xff.back()) << " " << c.front;
  }
}

TEST(EmitTest, AlertsOnlyForAUsersWarningsAndErrors) {
  TestHub hub;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> alerts;
  hub.server().NotifyUserAlert = [&](const std::string& user, const std::string& sev, const std::string& kind,
                                     const std::string&, const std::string&) {
    std::lock_guard lock(mu);
    alerts.push_back(user + "/" + sev + "/" + kind);
    cv.notify_all();
  };
  hub.server().Emit("a", "warning", "u1", "not a severity the alerts know");
  hub.server().Emit("b", "info", "u1", "info");
  hub.server().Emit("c", "warn", "", "hub-wide");
  hub.server().Emit("d", "error", "u1", "boom", R"({"x":1})");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !alerts.empty(); }));
  }
  // The queue runs in order: once "d" is in, nothing before it can follow.
  EXPECT_EQ(alerts, std::vector<std::string>{"u1/error/d"});
  auto events = hub.store().EventsSince(0, "", 10);
  ASSERT_EQ(events->size(), 4u);
  EXPECT_EQ((*events)[3].Detail, R"({"x":1})");
  hub.server().NotifyUserAlert = nullptr;
}

TEST(BodyLimitTest, BudgetAndSizes) {
  TestHub hub;
  TestHub::Device d = hub.NewDevice();
  // Over the relay, a body over 66 MiB is refused before any stage.
  Answer big = hub.Relayed("POST", "/e2e/v1", std::string(static_cast<size_t>(kMaxBodyBytes) + 1, 'x'), "", {});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "{\"error\":\"request body too large\"}\n");
  // The budget charges remote bodies as they are read; loopback is free.
  auto budget = hub.server().BodyBudget();
  net::ServerRequest remote;
  remote.remote_addr = "192.0.2.10:1";
  std::vector<std::unique_ptr<net::BodyCharge>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(budget->Open(remote));
    ASSERT_TRUE(held.back());
    EXPECT_TRUE(held.back()->Add(30u << 20));
  }
  // One address holds at most 70 MiB; another may still send. A head
  // declaring more than the address has room for is refused at once.
  EXPECT_FALSE(held.back()->Fits(11u << 20));
  EXPECT_TRUE(held.back()->Fits(10u << 20));
  EXPECT_FALSE(held.back()->Add(11u << 20));
  net::ServerRequest other;
  other.remote_addr = "192.0.2.11:1";
  auto o = budget->Open(other);
  EXPECT_TRUE(o->Add(60u << 20));
  net::ServerRequest third;
  third.remote_addr = "192.0.2.12:1";
  auto t = budget->Open(third);
  EXPECT_FALSE(t->Fits(30u << 20));
  EXPECT_FALSE(t->Add(30u << 20));  // 140 MiB in all
  held.clear();
  EXPECT_TRUE(t->Add(30u << 20));
  net::ServerRequest local;
  local.remote_addr = "127.0.0.1:1";
  EXPECT_EQ(budget->Open(local), nullptr);
  // At most eight bodies from one address at once.
  std::vector<std::unique_ptr<net::BodyCharge>> many;
  for (int i = 0; i < 8; ++i) {
    many.push_back(budget->Open(remote));
    EXPECT_TRUE(many.back()->Add(1));
  }
  auto ninth = budget->Open(remote);
  EXPECT_FALSE(ninth->Fits(1));
  EXPECT_FALSE(ninth->Add(1));
  // Over the listener, a loopback caller is never refused as busy.
  EXPECT_EQ(hub.Send(Via::kLoopback, "POST", "/cache/body", R"({"accountEmail":"a","messageId":"b","bodyPlain":")" +
                                                                  std::string(1 << 20, 'p') + R"("})",
                     d.access)
                .status,
            204);
}

// Each route takes the bodies that what it carries needs: a longer one gets
// the hub's 413 (JSON, not indexed), from the listening socket before the
// body is read, or from the chain when it came inside an envelope.
TEST(BodyLimitTest, EachRouteTakesWhatItCarries) {
  TestHub hub;
  TestHub::Device d = hub.NewDevice();
  auto sized = [](size_t n) {
    std::string head = R"({"refreshToken":")";
    return head + std::string(n - head.size() - 2, 'r') + R"("})";
  };
  auto padded = [](const std::string& json, size_t n) {
    return json.substr(0, json.size() - 1) + std::string(n - json.size(), ' ') + "}";
  };
  struct Case {
    Via via;
    const char* method;
    const char* target;
    std::string body;
    bool too_large;
  };
  const Case cases[] = {
      {Via::kLoopback, "POST", "/session/refresh", sized(4096), false},
      {Via::kLoopback, "POST", "/session/refresh", sized(4097), true},
      {Via::kSealed, "POST", "/session/refresh", sized(4097), true},
      {Via::kSealed, "POST", "/sync/changes", padded(R"({"records":[]})", 2u << 20), false},
      {Via::kSealed, "POST", "/presence", padded("{}", 4097), true},
      {Via::kLoopback, "GET", "/devices", std::string(65537, ' '), true},
      {Via::kLoopback, "POST", "/no/such/route", std::string(65537, ' '), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ViaName(c.via)) + " " + c.method + " " + c.target + " " + std::to_string(c.body.size()));
    Answer a = hub.Send(c.via, c.method, c.target, c.body, d.access);
    if (c.too_large) {
      EXPECT_EQ(a.status, 413);
      EXPECT_EQ(a.body, "{\"error\":\"request body too large\"}\n");
      EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
      if (c.via == Via::kLoopback) {
        EXPECT_EQ(a.headers.Get("X-Robots-Tag"), "noindex, nofollow");
      }
    } else {
      EXPECT_NE(a.status, 413);
    }
  }
  // A declared length over the envelope's 66 MiB is refused before a byte
  // of it is read, in the same form.
  testing::RawClient raw(static_cast<uint16_t>(std::stoi(hub.url().substr(hub.url().rfind(':') + 1))));
  ASSERT_TRUE(raw.Write("POST /e2e/v1 HTTP/1.1\r\nHost: x\r\nContent-Length: 70000000\r\n\r\n"));
  std::string head;
  while (auto line = raw.ReadLine()) {
    if (line->empty()) break;
    head += *line + "\n";
  }
  EXPECT_EQ(head.rfind("HTTP/1.1 413", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Robots-Tag: noindex, nofollow"), std::string::npos) << head;
  EXPECT_EQ(raw.ReadLine().value_or(""), "{\"error\":\"request body too large\"}");
}

}  // namespace
}  // namespace kestiva::server::api
