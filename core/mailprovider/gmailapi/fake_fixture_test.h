// A provider talking to the loopback Gmail fake, for the tests of listing,
// fetching, the delta, mutations, sending and search.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/base/assert_ok.h"
#include "core/mailprovider/gmailapi/ids.h"
#include "core/mailprovider/gmailapi/provider.h"
#include "core/netguard/netguard.h"
#include "testing/fake_gmail/fake_gmail.h"

namespace kestiva::mailprovider::gmailapi {

class FixedRefresher : public TokenRefresher {
 public:
  Result<std::string> AccessToken(const Context&) override { return std::string("tok-1"); }
};

class GmailFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    netguard::SetAllowPrivateForTesting(true);
    auto s = testing::FakeGmailServer::Start("me@example.com");
    ASSERT_OK(s);
    server = std::move(*s);
    server->AcceptToken("tok-1");
    ProviderOptions o;
    o.api_root = server->BaseURL();
    o.jitter = [] { return 0.0; };
    p = std::make_unique<Provider>("me@example.com", std::make_shared<FixedRefresher>(), std::make_shared<limiter>(),
                                   std::move(o));
  }

  // A plain message; extra header lines end with CRLF.
  static std::string Mail(const std::string& subject, const std::string& message_id, const std::string& extra = "",
                          const std::string& body = "Hello there.\r\n") {
    return "From: Ann Sender <ann@example.org>\r\nTo: me@example.com\r\nSubject: " + subject +
           "\r\nDate: Tue, 14 Nov 2023 10:00:00 +0000\r\nMessage-ID: <" + message_id + ">\r\n" + extra +
           "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
  }
  // The provider id of a fake's hexadecimal id.
  static std::string Enc(const std::string& hex) {
    auto e = encodeMessageID(hex);
    return e ? *e : std::string();
  }

  Context ctx;
  std::unique_ptr<testing::FakeGmailServer> server;
  std::unique_ptr<Provider> p;
};

}  // namespace kestiva::mailprovider::gmailapi
