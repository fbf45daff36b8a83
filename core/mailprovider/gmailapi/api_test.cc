/*
 * Runs the Gmail client against a small HTTP server on the loopback address, so requests and
 * answers pass through the real network code. Each test scripts one answer on the peer, makes a
 * Service for it and calls one method. It then checks the returned value or error and, in some
 * tests, what the peer received. The peer keeps the last request only, so a test must read it
 * before the next call. The cases cover error documents, malformed JSON, 64-bit ids and path
 * escaping.
 */
#include "core/mailprovider/gmailapi/api.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/net/http_handler.h"
#include "core/net/http_server.h"
#include "core/netguard/netguard.h"

namespace kestiva::mailprovider::gmailapi {
namespace {

// With "tok" as the token, the client must send "Bearer tok", which the first test checks. The
// zero expiry means unknown.
class FixedToken : public TokenSource {
 public:
  Result<Token> GetToken() override { return Token{"tok", "Bearer", {}}; }
};

// Answers every request with the status and body a test sets, and keeps
// what it was sent.
class ScriptedPeer {
 public:
  // The handler runs outside the test's own calls, so mu_ guards what both sides touch. It records
  // the request before it writes the answer, so once a client call has returned, the last_ getters
  // describe that request. It captures this, so a peer must stay where it was built.
  ScriptedPeer() {
    auto s = net::HttpServer::Start({}, [this](net::ServerRequest& r, net::ResponseWriter& w) {
      std::lock_guard lock(mu_);
      last_target_ = r.target;
      last_auth_ = r.headers.Get("Authorization");
      last_body_ = r.body;
      for (const auto& [k, v] : header_) w.SetHeader(k, v);
      w.SetStatus(status_);
      Ignore(w.Write(body_));
    });
    if (s) server_ = std::move(*s);
  }
  // The answer stays in force for every later request until the next call. The header map is
  // replaced as well, so leaving it out clears the headers of the answer before.
  void Answer(int status, std::string body, std::map<std::string, std::string> header = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    header_ = std::move(header);
  }
  std::string root() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::string last_target() {
    std::lock_guard lock(mu_);
    return last_target_;
  }
  std::string last_auth() {
    std::lock_guard lock(mu_);
    return last_auth_;
  }
  std::string last_body() {
    std::lock_guard lock(mu_);
    return last_body_;
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::map<std::string, std::string> header_;
  std::string last_target_, last_auth_, last_body_;
  // Declared last and so destroyed first, before the mutex and strings its handler uses.
  std::unique_ptr<net::HttpServer> server_;
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { netguard::SetAllowPrivateForTesting(true); }
  Service Make() {
    net::ClientOptions o = net::Transport();
    return Service(net::Client(o), peer.root(), std::make_shared<FixedToken>());
  }
  ScriptedPeer peer;
  Context ctx;
};

TEST_F(ApiTest, GoogleErrorDocumentBecomesAnApiError) {
  peer.Answer(429,
              R"({"error":{"code":429,"message":"Too many concurrent requests for user",)"
              R"("errors":[{"message":"Too many","domain":"usageLimits","reason":"rateLimitExceeded"},)"
              R"({"reason":"userRateLimitExceeded"}],"status":"RESOURCE_EXHAUSTED"}})",
              {{"Retry-After", "3"}});
  auto svc = Make();
  auto got = svc.GetProfile(ctx);
  ASSERT_FALSE(got);
  // The extra Wrap makes the search go past the outermost error to find the payload further down
  // the chain.
  const ApiError* e = FindApiError(Wrap("outer", got.error()));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 429);
  EXPECT_EQ(e->message, "Too many concurrent requests for user");
  EXPECT_EQ(e->reasons, (std::vector<std::string>{"rateLimitExceeded", "userRateLimitExceeded"}));
  EXPECT_EQ(e->header.Get("retry-after"), "3");
  EXPECT_NE(e->body.find("RESOURCE_EXHAUSTED"), std::string::npos);
  // The text is the status, Google's message and then each reason in document order, joined by
  // commas.
  EXPECT_EQ(got.error().Message(),
            "googleapi: Error 429: Too many concurrent requests for user, rateLimitExceeded, userRateLimitExceeded");
  EXPECT_EQ(peer.last_target(), "/gmail/v1/users/me/profile");
  EXPECT_EQ(peer.last_auth(), "Bearer tok");
}

TEST_F(ApiTest, HostileAnswersFailOrDegradeWithoutHarm) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
  };
  // 100,000 levels and more would exhaust the stack of a parser that recurses without a limit; the
  // call has to come back with an error instead.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The ok column draws the line: a 200 body that is no JSON object fails the call, while a sound
  // object with members of the wrong type still succeeds. A status of 400 or above fails whatever
  // the body holds.
  const Case cases[] = {
      {"truncated JSON", 200, R"({"labels":[{"id":"A")", false},
      {"not an object", 200, "[1,2,3]", false},
      {"deeply nested", 200, deep, false},
      {"labels of the wrong type", 200, R"({"labels":"INBOX"})", true},
      {"label entries of wrong types", 200, R"({"labels":[7,null,{"id":5,"name":["x"],"type":true}]})", true},
      {"invalid UTF-8 in an error", 500, "{\"error\":{\"code\":500,\"message\":\"bad \xff\xfe\"}}", false},
      {"error that is not JSON", 502, "<html>Bad Gateway</html>", false},
      {"error with errors of the wrong shape", 400, R"({"error":{"errors":[1,"x",{"reason":2}]}})", false},
  };
  auto svc = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.Answer(c.status, c.body);
    auto got = svc.ListLabels(ctx);
    EXPECT_EQ(bool(got), c.ok) << (got ? "" : got.error().Message());
    if (!got) {
      // The bytes FF FE in the 500 case are not valid UTF-8, and they must not reach the error
      // text as they came.
      EXPECT_TRUE(IsValidUTF8(got.error().Message()));
    }
  }
}

TEST_F(ApiTest, HistoryIdsAreReadAsStringsOrNumbersAndJunkIsZero) {
  struct Case {
    const char* body;
    uint64_t want;
  };
  // The first value is 2^64 - 1, the largest that fits. One more must give 0 and not wrap round,
  // and the call itself still succeeds for all of these bodies.
  const Case cases[] = {
      {R"({"historyId":"18446744073709551615"})", 18446744073709551615ull},
      {R"({"historyId":12345})", 12345},
      {R"({"historyId":"18446744073709551616"})", 0},
      {R"({"historyId":"12ab"})", 0},
      {R"({"historyId":-4})", 0},
      {R"({"historyId":""})", 0},
      {R"({})", 0},
  };
  auto svc = Make();
  for (const auto& c : cases) {
    peer.Answer(200, c.body);
    auto got = svc.GetProfile(ctx);
    ASSERT_OK(got);
    EXPECT_EQ(got->historyId, c.want) << c.body;
  }
}

TEST_F(ApiTest, LabelIdsAreEscapedInThePathAndBodiesAreJSON) {
  peer.Answer(200, R"({"id":"Label_9","name":"a/b \"q\""})");
  auto svc = Make();
  auto got = svc.PatchLabelName(ctx, "Label 9/../x?y", "a/b \"q\"");
  ASSERT_OK(got);
  EXPECT_EQ(got->name, "a/b \"q\"");
  // Space, slash and question mark become %20, %2F and %3F. The dots stay, but with both slashes
  // escaped the whole id remains a single path segment and starts no query.
  EXPECT_EQ(peer.last_target(), "/gmail/v1/users/me/labels/Label%209%2F..%2Fx%3Fy");
  EXPECT_EQ(peer.last_body(), R"({"name":"a/b \"q\""})");
}

}  // namespace
}  // namespace kestiva::mailprovider::gmailapi
