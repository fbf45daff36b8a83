// The fake hub hands what it took to the hub's own decoders: a request the
// hub refuses fails the test that made it; one the hub takes, or one the
// fake itself refused, passes.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/net/http_client.h"
#include "testing/fake_hub/fake_hub.h"

namespace kestiva::testing {
namespace {

// A device's plain POST to the fake, with its session.
void Post(FakeHub& hub, const std::string& path, const std::string& body) {
  net::ClientOptions o;
  o.control = {};
  net::Client client(o);
  net::Request r;
  r.method = "POST";
  r.url = hub.BaseURL() + path;
  r.body = body;
  r.headers.Set("Authorization", "Bearer " + hub.token());
  r.headers.Set("Content-Type", "application/json");
  EXPECT_OK(client.Do(Context::Background(), r));
}

// A fake whose send route takes every body, and answers `status`.
std::unique_ptr<FakeHub> SendingHub(int status) {
  auto hub = FakeHub::Start();
  EXPECT_OK(hub);
  (*hub)->Handle("POST", "/mail/send", [status](const FakeHub::Request&) {
    return FakeHub::Response{status, R"({"ok":true,"status":"queued"})"};
  });
  return std::move(*hub);
}

TEST(FakeHubWireTest, ARequestTheHubRefusesFailsTheTestThatMadeIt) {
  EXPECT_NONFATAL_FAILURE(
      {
        auto hub = SendingHub(200);
        Post(*hub, "/mail/send", R"({"kind":"new","account":"me@example.com","to":"a@b.c","subject":"Hi","body":"Yo"})");
      },
      "the hub: 400 bad request body");
}

TEST(FakeHubWireTest, WhatTheHubTakesAndWhatTheFakeRefusedPass) {
  {
    auto hub = SendingHub(200);
    Post(*hub, "/mail/send", R"({"kind":"new","account":"me@example.com","to":["a@b.c"],"subject":"Hi","body":"Yo"})");
  }
  // A refusal the test scripted is not the fake taking the request.
  auto refusing = SendingHub(503);
  Post(*refusing, "/mail/send", R"({"kind":"new","to":"a@b.c"})");
}

}  // namespace
}  // namespace kestiva::testing
