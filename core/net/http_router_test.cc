/*
 * Sends requests through a Router's handler with ServeOne and compares the captured status, body
 * and headers, without starting an HttpServer. The routing cases use a handler that echoes the
 * winning pattern and its captures, so one string shows both the choice and the parameters. The
 * remaining tests cover malformed patterns, which must abort, a throwing handler, and the target
 * and percent decoding that routing builds on. The log writer is shared by the whole process, so a
 * test that replaces it has to put it back.
 */
#include "core/net/http_router.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/log.h"

namespace kestiva::net {
namespace {

// For targets that must parse: a SetTarget error fails the test, but the request is still
// returned.
ServerRequest MakeRequest(std::string method, std::string target) {
  ServerRequest r;
  r.method = std::move(method);
  EXPECT_FALSE(r.SetTarget(target));
  return r;
}

// Each route answers with its pattern and parameters, so a case shows which
// pattern won and what it captured.
Handler Echo() {
  // path_params is an ordered map, so several captures print sorted by name and the expected
  // strings stay stable.
  return [](ServerRequest& r, ResponseWriter& w) {
    std::string out = r.pattern;
    for (const auto& [k, v] : r.path_params) out += " " + k + "=" + v;
    (void)w.Write(out);
  };
}

// Registers overlapping patterns in one router, then checks each target twice: through Match,
// which only looks up, and through a served request.
TEST(RouterTest, RoutesByMethodAndMostSpecificPattern) {
  Router router;
  for (const char* p : {"GET /api/v1/accounts", "GET /api/v1/accounts/{id}", "DELETE /api/v1/accounts/{id}",
                        "GET /api/v1/accounts/me", "GET /files/{path...}", "GET /updates/{channel}/{$}",
                        "GET /updates/{channel}", "GET /lumbet/", "/graph/notify", "POST /graph/notify"}) {
    router.Handle(p, Echo());
  }
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // exact for 2xx, prefix otherwise
  };
  std::vector<Case> cases = {
      {"GET", "/api/v1/accounts", 200, "GET /api/v1/accounts"},
      {"GET", "/api/v1/accounts/42?x=1", 200, "GET /api/v1/accounts/{id} id=42"},
      {"GET", "/api/v1/accounts/a%20b", 200, "GET /api/v1/accounts/{id} id=a b"},
      {"HEAD", "/api/v1/accounts/42", 200, "GET /api/v1/accounts/{id} id=42"},
      {"DELETE", "/api/v1/accounts/42", 200, "DELETE /api/v1/accounts/{id} id=42"},
      {"GET", "/api/v1/accounts/me", 200, "GET /api/v1/accounts/me"},  // literal beats {id}
      {"GET", "/files/a/b/c.txt", 200, "GET /files/{path...} path=a/b/c.txt"},
      {"GET", "/files/", 200, "GET /files/{path...} path="},
      {"GET", "/updates/beta/", 200, "GET /updates/{channel}/{$} channel=beta"},
      {"GET", "/updates/beta", 200, "GET /updates/{channel} channel=beta"},
      {"GET", "/lumbet/app.js", 200, "GET /lumbet/"},
      {"PUT", "/graph/notify", 200, "/graph/notify"},
      {"POST", "/graph/notify", 200, "POST /graph/notify"},  // a method beats none
      {"POST", "/api/v1/accounts/42", 405, "Method Not Allowed"},
      {"GET", "/api/v1/accounts/", 404, "404 page not found"},  // {id} needs a non-empty segment
      {"GET", "/updates/beta/x", 404, "404 page not found"},
      {"GET", "/nothing", 404, "404 page not found"},
      {"GET", "/lumbet", 301, "Moved Permanently"},
      {"GET", "/files/../etc/passwd", 400, "400 Bad Request"},
      {"GET", "/files/%2e%2e/etc/passwd", 400, "400 Bad Request"},
      {"GET", "/api/v1/accounts/%zz", 400, "400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ServerRequest req;
    req.method = c.method;
    // SetTarget may refuse a target such as "/api/v1/accounts/%zz" by itself. That counts as the
    // expected 400, and there is no parsed request left to route.
    if (Error e = req.SetTarget(c.target)) {
      // A broken escape never reaches a route.
      EXPECT_EQ(c.status, 400) << e.Message();
      continue;
    }
    // Match names the pattern that serves the request, and nothing when no
    // route would.
    const std::string match = router.Match(req);
    if (c.status == 200) {
      EXPECT_FALSE(match.empty());
      // Echo writes the pattern first, so the expected body has to start with what Match returned.
      EXPECT_EQ(c.body.rfind(match, 0), 0u) << match;
    } else {
      EXPECT_EQ(match, "");
    }
    // Moves req away, so the Match call has to come before it.
    CapturedResponse res = ServeOne(router.AsHandler(), std::move(req));
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.body);
    } else {
      EXPECT_EQ(res.body.rfind(c.body, 0), 0u) << res.body;
    }
  }
  // The 405 names what the path does allow; the redirect keeps the query.
  CapturedResponse res = ServeOne(router.AsHandler(), MakeRequest("POST", "/api/v1/accounts/42"));
  // For "/accounts/42" the GET and DELETE patterns with {id} match the path, while the literal
  // "me" does not. GET adds HEAD, and the set puts the names in alphabetical order.
  EXPECT_EQ(res.headers.Get("Allow"), "DELETE, GET, HEAD");
  res = ServeOne(router.AsHandler(), MakeRequest("GET", "/lumbet?k=1"));
  EXPECT_EQ(res.headers.Get("Location"), "/lumbet/?k=1");
}

// The default of 10 passed to BodyLimit differs from the route's own limit, so each result shows
// which of the two was used.
TEST(RouterTest, FallbackAndBodyLimits) {
  Router router;
  router.Handle("PUT /admin/releases/{channel}/artifacts/{filename}", Echo(), {.max_body_bytes = 200u << 20});
  router.Handle("POST /small", Echo());
  // 418 is a status Router never answers with itself, so seeing it proves the fallback ran.
  router.SetFallback([](ServerRequest&, ResponseWriter& w) {
    w.SetStatus(418);
    (void)w.Write("fallback");
  });
  CapturedResponse res = ServeOne(router.AsHandler(), MakeRequest("GET", "/elsewhere"));
  EXPECT_EQ(res.status, 418);
  EXPECT_EQ(res.body, "fallback");

  EXPECT_EQ(router.BodyLimit(MakeRequest("PUT", "/admin/releases/beta/artifacts/k.tar"), 10), 200u << 20);
  EXPECT_EQ(router.BodyLimit(MakeRequest("POST", "/small"), 10), 10u);
  // The path exists only for PUT, so a GET matches no route and gets the caller's default, not the
  // 200 MiB of the PUT route.
  EXPECT_EQ(router.BodyLimit(MakeRequest("GET", "/admin/releases/beta/artifacts/k.tar"), 10), 10u);
}

TEST(RouterTest, BadPatternsAbort) {
  // In order: no leading slash, an unclosed brace, a rest wildcard before the end, an empty
  // segment, and a name used twice.
  for (const char* p : {"GET api", "GET /a/{id", "GET /{rest...}/x", "GET /a//b", "GET /{a}/{a}"}) {
    SCOPED_TRACE(p);
    // The statement runs in a child process, so the abort does not end the test run. The text is
    // matched against the child's stderr, where BadPattern's log line must appear.
    EXPECT_DEATH(
        {
          Router r;
          r.Handle(p, Echo());
        },
        "bad pattern");
  }
  // The first Handle succeeds; the second aborts because the two patterns differ only in the
  // parameter name.
  EXPECT_DEATH(
      {
        Router r;
        r.Handle("GET /a/{x}", Echo());
        r.Handle("GET /a/{y}", Echo());
      },
      "conflicts");
}

// The handler sets a header and writes part of a body before it throws. Neither may reach the
// client, and the log must carry the exception's text.
TEST(ServeOneTest, ExceptionBecomes500WithoutHalfSetHeaders) {
  std::vector<std::string> lines;
  SetLogWriter([&](std::string_view line) { lines.emplace_back(line); });
  Handler h = Chain(
      [](ServerRequest&, ResponseWriter& w) {
        w.SetHeader("X-Partial", "1");
        (void)w.Write("half");
        throw std::runtime_error("boom");
      },
      {LogRequests()});
  // One query value must be missing from the log and the other present, which shows that the token
  // is masked without dropping the whole query.
  CapturedResponse res = ServeOne(h, MakeRequest("GET", "/x?token=s3cret&page=2"));
  // The writer above holds a reference to the local lines, so it must be replaced before this test
  // returns.
  SetLogWriter([](std::string_view l) { std::fwrite(l.data(), 1, l.size(), stderr); });
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Internal Server Error\n");
  EXPECT_FALSE(res.headers.Has("X-Partial"));
  std::string all;
  for (const auto& l : lines) all += l;
  EXPECT_NE(all.find("boom"), std::string::npos) << all;
  EXPECT_NE(all.find("page=2"), std::string::npos) << all;
  EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
}

TEST(RequestTest, TargetAndQueryDecoding) {
  ServerRequest r = MakeRequest("GET", "/a%2Fb/c?q=hello+world&q=%C3%A9&empty=&bad=%zz&flag");
  // path is decoded, while raw_path keeps "%2F"; the router splits raw_path, so there "a%2Fb" is
  // still one segment.
  EXPECT_EQ(r.path, "/a/b/c");
  EXPECT_EQ(r.raw_path, "/a%2Fb/c");
  // Repeated keys keep all their values in order; "+" becomes a blank and "%C3%A9" the two UTF-8
  // bytes of one letter.
  EXPECT_EQ(r.query.Values("q"), (std::vector<std::string>{"hello world", "\xC3\xA9"}));
  EXPECT_TRUE(r.query.Has("empty"));
  EXPECT_TRUE(r.query.Has("flag"));
  // A parameter with a broken escape is dropped, yet the target as a whole is accepted, as
  // MakeRequest checks.
  EXPECT_FALSE(r.query.Has("bad"));
  // A target in absolute form loses its scheme and host, leaving "/p" as the path.
  r = MakeRequest("GET", "http://example.com/p?x=1");
  EXPECT_EQ(r.path, "/p");
  EXPECT_EQ(r.query.Get("x"), "1");
}

// What a client escapes into a query or a path comes back whole through the
// server's decoding, blanks in both forms.
TEST(RequestTest, PercentEncodingRoundTrips) {
  struct Case {
    std::string in;
    // Selects how a blank is written, "+" when true and "%20" when false; decoding has to use the
    // same setting.
    bool plus;
    std::string want;
  } cases[] = {
      {"a-Z_0.~", true, "a-Z_0.~"},
      {"a b&c=d", true, "a+b%26c%3Dd"},
      {"a b+c", false, "a%20b%2Bc"},
      {std::string("\xC3\xA9/\x00\xFF", 5), false, "%C3%A9%2F%00%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string got = PercentEncode(c.in, c.plus);
    EXPECT_EQ(got, c.want);
    auto back = PercentDecode(got, c.plus);
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.in);
  }
}

}  // namespace
}  // namespace kestiva::net
