// A request body taken by a sink as it arrives: every byte reaches it once
// and in order, the handler finds it there, and a refusal is answered
// before the rest of the body is read.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "core/net/http_server.h"
#include "testing/raw_client.h"

namespace kestiva::net {
namespace {

using kestiva::testing::RawClient;
using kestiva::testing::ReadAnswer;

// Keeps each byte it is given in `got`, and holds a refusal that can be set from the constructor,
// before any body, or from Take partway through.
class Collect : public BodySink {
 public:
  explicit Collect(bool refuse_now) {
    if (refuse_now) refused_ = Refusal{403, "text/plain", "not this one\n"};
  }
  void Take(std::string_view bytes) override {
    got += bytes;
    // The search covers everything gathered so far, so a STOP split between two calls is still
    // found. For "abcSTOP" the size is 7, hence "stopped at 7".
    if (got.find("STOP") != std::string::npos) {
      refused_ = Refusal{409, "", "stopped at " + std::to_string(got.size()) + "\n"};
    }
  }
  std::optional<Refusal> Refused() const override { return refused_; }
  std::string got;

 private:
  std::optional<Refusal> refused_;
};


TEST(BodySinkTest, TakesTheBodyAsItComesAndRefusesBeforeTheRest) {
  std::atomic<int> handled{0};
  HttpServerOptions opts;
  // Above the 100000000 bytes that the refused cases declare, so that their answers come from the
  // sink and not from this limit.
  opts.max_body_bytes = 200 * 1000 * 1000;
  opts.body_sink = [](const ServerRequest& head) -> std::shared_ptr<BodySink> {
    // With no sink the handler finds the body in `r.body`, as the /other case checks.
    if (head.path != "/sink") return nullptr;
    return std::make_shared<Collect>(head.headers.Has("X-Refuse"));
  };
  // Echoes where the body ended up, then the size of `r.body`: "body 0" after "sink ..." shows
  // that the bytes were not kept a second time.
  auto server = HttpServer::Start(opts, [&](ServerRequest& r, ResponseWriter& w) {
    ++handled;
    auto* sink = dynamic_cast<Collect*>(r.body_sink.get());
    (void)w.Write((sink ? "sink " + sink->got : "whole " + r.body) + " body " + std::to_string(r.body.size()) + "\n");
  });
  ASSERT_TRUE(server) << server.error().Message();
  const std::string big(50 * 1000, 'x');  // several reads, one answer under the streaming threshold

  struct Case {
    std::string name, request;
    std::string status_line, body;
    bool handled;
  };
  // The refused cases declare 100000000 bytes but send none or 7, so a server that waited for the
  // whole body would never answer them.
  const std::vector<Case> cases = {
      {"a declared length", "POST /sink HTTP/1.1\r\nHost: x\r\nContent-Length: 50000\r\n\r\n" + big,
       "HTTP/1.1 200 OK", "sink " + big + " body 0\n", true},
      {"chunked", "POST /sink HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", "sink abcde body 0\n", true},
      {"no body", "POST /sink HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK", "sink  body 0\n",
       true},
      {"refused from its head, its body never sent",
       "POST /sink HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nContent-Length: 100000000\r\n\r\n", "HTTP/1.1 403 Forbidden",
       "not this one\n", false},
      {"refused midway, the rest never sent", "POST /sink HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\nabcSTOP",
       "HTTP/1.1 409 Conflict", "stopped at 7\n", false},
      {"a request without a sink", "POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 200 OK",
       "whole abc body 3\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on across cases, so each one compares against its own starting value.
    const int before = handled.load();
    RawClient client((*server)->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Write(c.request));
    auto a = ReadAnswer(client);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status_line, c.status_line);
    // Not EXPECT_EQ, which would print both 50000-byte bodies on a mismatch.
    EXPECT_TRUE(a->body == c.body) << a->body.substr(0, 80);
    EXPECT_EQ(handled.load() - before, c.handled ? 1 : 0);
  }

  // One connection, one sink per request.
  RawClient client((*server)->port());
  ASSERT_TRUE(client.connected());
  // Both requests go out in a single write, so the second may already be waiting while the first
  // is handled.
  ASSERT_TRUE(client.Write("POST /sink HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"
                           "POST /sink HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\ncde"));
  // Declarators are initialised left to right, so `one` is the first answer.
  auto one = ReadAnswer(client), two = ReadAnswer(client);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->body, "sink ab body 0\n");
  // A sink carried over from the first request would give "abcde" here.
  EXPECT_EQ(two->body, "sink cde body 0\n");
}

}  // namespace
}  // namespace kestiva::net
