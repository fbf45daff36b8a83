// The gate matrix: every registered route from every transport class, with
// no token, a session, a phone-scope session, a session from before the
// sealed channel and the same-machine token.
#include <gtest/gtest.h>

#include <set>

#include "server/internal/api/hub_test.h"

namespace kestiva::server::api {
namespace {

constexpr const char* kLocalToken = "local-token-0123456789abcdef0123456789abcdef";

struct Call {
  std::string method;
  std::string path;
};

Call Split(const std::string& pattern) {
  size_t sp = pattern.find(' ');
  return Call{pattern.substr(0, sp), pattern.substr(sp + 1)};
}

// A body each route accepts as well formed enough to get past decoding.
std::string BodyFor(const Call& c) { return c.method == "GET" ? "" : "{}"; }

class GateTest : public ::testing::Test {
 protected:
  TestHub hub_{HubOptions{.relay_notify = false, .replay_capacity = e2e::ReplayCache::kDefaultCapacity,
                          .local_token = kLocalToken}};
  const std::vector<Via> all_ = {Via::kLoopback, Via::kSealed, Via::kRelay, Via::kDirectRemote};
};

TEST_F(GateTest, EveryRouteFromEveryClass) {
  ASSERT_FALSE(hub_.server().routes().empty());
  for (const Route& route : hub_.server().routes()) {
    const Call c = Split(route.pattern);
    for (Via via : all_) {
      SCOPED_TRACE(route.pattern + " via " + ViaName(via));
      const bool remote = via == Via::kRelay || via == Via::kDirectRemote;
      const bool authed = route.access == Access::kAuth || route.access == Access::kAuthGzip;
      Answer none = hub_.Send(via, c.method, c.path, BodyFor(c));
      if (via == Via::kSealed && route.pattern == "GET /notify") {
        // The stream is not carried sealed: refused before anything else.
        EXPECT_EQ(none.status, 400);
        EXPECT_EQ(none.json().value("error", ""), "streaming_not_supported");
        continue;
      }
      if (remote && !route.plaintext) {
        EXPECT_EQ(none.status, 426);
        EXPECT_EQ(none.json().value("error", ""), "sealed_channel_required");
        continue;
      }
      if (!authed) {
        EXPECT_NE(none.status, 426);
        continue;
      }
      EXPECT_EQ(none.status, 401);
      EXPECT_EQ(none.body, "unauthorized\n");

      // A live end-to-end session passes; what the handler says then is its
      // own business, but never the gate's or the session check's.
      TestHub::Device d = hub_.NewDevice();
      Answer ok = hub_.Send(via, c.method, c.path, BodyFor(c), d.access);
      EXPECT_NE(ok.status, 401) << ok.body;
      EXPECT_NE(ok.status, 403) << ok.body;
      EXPECT_NE(ok.status, 426) << ok.body;

      // A phone-scope session reaches only the routes marked for it.
      TestHub::Device phone = hub_.NewDevice("lumbet");
      Answer scoped = hub_.Send(via, c.method, c.path, BodyFor(c), phone.access);
      if (route.lumbet) {
        EXPECT_NE(scoped.status, 403) << scoped.body;
      } else {
        EXPECT_EQ(scoped.status, 403);
        EXPECT_EQ(scoped.json().value("error", ""), "lumbet_scope");
      }

      // A session from before the sealed channel: refused inside it only.
      TestHub::Device legacy = hub_.NewDevice("", false);
      Answer old = hub_.Send(via, c.method, c.path, BodyFor(c), legacy.access);
      if (via == Via::kSealed) {
        EXPECT_EQ(old.status, 401);
        EXPECT_EQ(old.json().value("error", ""), "legacy_session");
      } else {
        EXPECT_NE(old.status, 401) << old.body;
      }

      // The same-machine token counts on loopback only; sealed it is looked
      // up as a session and is none.
      Answer local = hub_.Send(via, c.method, c.path, BodyFor(c), kLocalToken);
      if (via == Via::kLoopback) {
        EXPECT_NE(local.status, 401) << local.body;
      } else {
        EXPECT_EQ(local.status, 401);
      }
    }
  }
}

// The phone's session reaches exactly what the phone app calls: its own
// routes, keys, bodies, attachments, images, trackers, sends, triage, live
// tickets, push settings, join answers and leaving. A mail route the phone
// uses but the table does not mark fails the phone's reader with 403.
TEST_F(GateTest, ThePhoneScopeIsExactlyWhatThePhoneCalls) {
  const std::set<std::string> want = {
      "GET /lumbet/snapshot",   "POST /lumbet/rpc",       "POST /lumbet/command",  "GET /lumbet/result",
      "POST /lumbet/upload",    "GET /keys/for",          "GET /mail/body",        "GET /mail/attachment",
      "GET /mail/image",        "POST /mail/trackers/fire", "POST /mail/send",     "POST /mail/triage",
      "POST /notify/ticket",    "GET /push/vapid-key",    "POST /push/subscribe",  "POST /push/unsubscribe",
      "POST /push/status",      "GET /join/requests",     "POST /join/remove",     "POST /join/dismiss",
      "GET /join/held",         "POST /join/free",        "POST /devices/leave"};
  std::set<std::string> got;
  for (const Route& route : hub_.server().routes()) {
    if (route.lumbet) got.insert(route.pattern);
  }
  EXPECT_EQ(got, want);
}

TEST_F(GateTest, OpenRoutesAnswerByClass) {
  struct Case {
    std::string method, path, body;
    int loopback, sealed, relay, direct;
  };
  const Case cases[] = {
      {"GET", "/healthz", "", 200, 200, 200, 200},
      {"GET", "/robots.txt", "", 200, 200, 200, 200},
      {"GET", "/e2e/v1/config", "", 200, 200, 200, 200},
      {"GET", "/notify/verify?t=forged.ticket", "", 401, 401, 401, 401},
      {"POST", "/pair/new", "", 400, 403, 426, 426},
      {"POST", "/auth/challenge/start", "{\"email\":\"x\"}", 400, 403, 426, 426},
      {"POST", "/auth/challenge/verify", "{}", 401, 403, 426, 426},
      {"POST", "/session/refresh", "{\"refreshToken\":\"nope\"}", 401, 401, 426, 426},
      {"POST", "/pair/claim", "{\"code\":\"ABCD-EFGH\",\"deviceId\":\"d\"}", 401, 401, 426, 426},
      {"GET", "/no/such/route", "", 404, 404, 426, 426},
      {"PUT", "/healthz", "", 405, 405, 426, 426},
  };
  for (const Case& c : cases) {
    const int want[] = {c.loopback, c.sealed, c.relay, c.direct};
    for (size_t i = 0; i < all_.size(); ++i) {
      Answer a = hub_.Send(all_[i], c.method, c.path, c.body);
      EXPECT_EQ(a.status, want[i]) << c.method << " " << c.path << " via " << ViaName(all_[i]) << ": " << a.body;
      // The sealed answer's own head leaves it out: the outer answer carries it.
      if (all_[i] != Via::kSealed) {
        EXPECT_EQ(a.headers.Get("X-Robots-Tag"), "noindex, nofollow") << c.path;
      }
    }
  }
  Answer health = hub_.Send(Via::kDirectRemote, "GET", "/healthz");
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(health.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  Answer robots = hub_.Send(Via::kLoopback, "GET", "/robots.txt");
  EXPECT_NE(robots.body.find("User-agent: *\nContent-Signal: search=no, ai-input=no, ai-train=no\nDisallow: /\n"),
            std::string::npos);
  Answer sealed_new = hub_.Send(Via::kSealed, "POST", "/pair/new", "{}");
  EXPECT_EQ(sealed_new.json().value("error", ""), "loopback_only");
}

TEST_F(GateTest, AuthorizationHeaderDetails) {
  TestHub::Device d = hub_.NewDevice();
  struct Case {
    const char* name;
    std::string value;
    int want;
  };
  const Case cases[] = {
      {"lower-case scheme", "bearer " + d.access, 401},
      {"nothing after the scheme", "Bearer ", 401},
      {"a trailing blank is part of the token", "Bearer " + d.access + " ", 401},
      {"exact", "Bearer " + d.access, 200},
  };
  for (const Case& c : cases) {
    net::ServerRequest r;
    r.method = "GET";
    ASSERT_OK(r.SetTarget("/devices"));
    r.headers.Set("Authorization", c.value);
    EXPECT_EQ(hub_.Direct(std::move(r)).status, c.want) << c.name;
  }
}

// Behind a front on this machine, a request from the front that does not
// say whose it is would pass for a local one (plaintext, making a new
// user): it is refused, saying what the front must add. This machine's
// sub-commands, on the same address, prove themselves with the local
// token; only requests that did not come through the front have local
// rights. A health probe on this machine is answered all the same: it
// names no client and its answer holds no one's data.
TEST(FrontTest, OnlyWhatDidNotComeThroughTheFrontIsLocal) {
  struct Case {
    const char* name;
    std::string front;
    std::vector<std::pair<std::string, std::string>> headers;
    int open_route, pair_new, local_token;
  };
  const Case cases[] = {
      {"from the front without the header", "127.0.0.1", {}, 400, 400, 200},
      {"from the front with an empty header", "127.0.0.1", {{"X-Forwarded-For", " "}}, 400, 400, 200},
      {"from the front, no address last", "127.0.0.1", {{"X-Forwarded-For", "198.51.100.7, unknown"}}, 400, 400, 426},
      {"from the front, a client named", "127.0.0.1", {{"X-Forwarded-For", "198.51.100.7"}}, 200, 426, 426},
      {"front elsewhere: this machine stays local", "192.0.2.10", {}, 200, 200, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHub hub(HubOptions{.local_token = kLocalToken, .trusted_front = c.front});
    for (const char* method : {"GET", "HEAD"}) {
      Answer health = hub.Send(Via::kLoopback, method, "/healthz", "", "", c.headers);
      EXPECT_EQ(health.status, 200) << method << " " << health.body;
    }
    Answer open = hub.Send(Via::kLoopback, "GET", "/robots.txt", "", "", c.headers);
    EXPECT_EQ(open.status, c.open_route) << open.body;
    if (c.open_route == 400) {
      EXPECT_EQ(open.json().value("error", ""), "forwarded_for_required");
      EXPECT_NE(open.json().value("message", "").find("must add the header X-Forwarded-For"), std::string::npos);
    }
    OrderedJson device;
    device["deviceId"] = "front-probe";
    device["publicKey"] = "00";
    Answer made = hub.Send(Via::kLoopback, "POST", "/pair/new", DumpJSON(device), "", c.headers);
    EXPECT_EQ(made.status, c.pair_new) << made.body;
    EXPECT_EQ(hub.Send(Via::kLoopback, "GET", "/devices", "", kLocalToken, c.headers).status, c.local_token);
    if (c.open_route == 400) {
      EXPECT_EQ(hub.Send(Via::kLoopback, "GET", "/devices", "", "not-the-local-token", c.headers).status, 400);
    }
    // The relay's requests never come from the front.
    EXPECT_EQ(hub.Send(Via::kRelay, "GET", "/healthz").status, 200);
  }
}

}  // namespace
}  // namespace kestiva::server::api
