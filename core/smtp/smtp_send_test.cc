// Sending through a real SMTP server (aiosmtpd) on loopback in each of its
// fault modes: only a connection lost after the end of data may leave the
// outcome unknown.
#include <gtest/gtest.h>

#include "core/netguard/netguard.h"
#include "core/smtp/message_builder.h"
#include "core/smtp/smtp_client.h"
#include "testing/smtp_server.h"

namespace kestiva::smtp {
namespace {

using Fault = testing::SmtpServerOptions::Fault;

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override { netguard::SetAllowPrivateForTesting(true); }
  void TearDown() override {
    SetTLSConfigFor(nullptr);
    netguard::SetAllowPrivateForTesting(false);
  }

  std::unique_ptr<testing::SmtpServer> Start(testing::SmtpServerOptions opts) {
    opts.require_auth = true;
    opts.user = "ann@example.com";
    opts.password = "secret";
    auto s = testing::SmtpServer::Start(opts);
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return nullptr;
    std::string ca = (*s)->ca_file();
    SetTLSConfigFor([ca](const std::string& host) { return TLSConfig{host, ca}; });
    return std::move(*s);
  }

  static std::string Message() {
    Envelope e;
    e.From = "ann@example.com";
    e.To = {"b@x.org"};
    e.Subject = "Fault table";
    e.TextBody = "first\n.a line with a leading dot\n.\nlast";
    return BuildMessage(e)->Bytes;
  }
};

TEST_F(SendTest, OnlyALostFinalReplyIsUnknown) {
  struct Case {
    const char* name;
    testing::SmtpServerOptions opts;
    std::string password;
    std::string error_prefix;  // "" = success
    bool unknown;
    size_t kept;  // mails the server keeps
  } cases[] = {
      {"accepted", {}, "secret", "", false, 1},
      {"no STARTTLS", {.starttls = false}, "secret",
       "smtp: server does not advertise STARTTLS — refusing to send in cleartext", false, 0},
      {"wrong password", {}, "nope", "smtp auth: 535 ", false, 0},
      {"too large", {.max_size = 100}, "secret", "smtp mail from: 552 ", false, 0},
      {"second rcpt refused", {.fault = Fault::kRefuseSecondRcpt}, "secret",
       "smtp rcpt to \"c@y.org\": 550 5.1.1 Second recipient refused", false, 0},
      {"554 after data", {.fault = Fault::kReject554AfterData}, "secret", "smtp data close: 554 5.6.0", false, 0},
      {"dropped after data", {.fault = Fault::kDropAfterData}, "secret",
       "smtp: delivery outcome unknown: smtp data close: ", true, 1},
      {"stalled", {.fault = Fault::kStall}, "secret", "smtp new client: ", false, 0},
  };
  std::string msg = Message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Start(c.opts);
    ASSERT_TRUE(server);
    // A stalled peer is cut off by the caller's deadline; the bound is
    // generous for everything that must answer.
    auto [ctx, cancel] = WithTimeout(Context(), c.opts.fault == Fault::kStall ? std::chrono::milliseconds(500)
                                                                              : std::chrono::seconds(30));
    Error err = Send(ctx, "127.0.0.1", server->port(), "Ann <ANN@example.com>", c.password,
                     {"B@x.org", "<b@x.org>", " c@y.org "}, msg);
    if (c.error_prefix.empty()) {
      ASSERT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with(c.error_prefix)) << err.Message();
    }
    EXPECT_EQ(Is(err, ErrDeliveryOutcomeUnknown), c.unknown) << err.Message();
    if (c.opts.fault == Fault::kStall) {
      EXPECT_TRUE(Is(err, kErrDeadlineExceeded)) << err.Message();
    }
    if (c.kept > 0) {
      ASSERT_TRUE(server->WaitForMessages(c.kept, std::chrono::seconds(10)));
      testing::ReceivedMail got = server->Received().at(0);
      EXPECT_EQ(got.mail_from, "ann@example.com");
      EXPECT_EQ(got.rcpt_to, (std::vector<std::string>{"b@x.org", "c@y.org"}));
      EXPECT_EQ(got.data, msg);
    } else {
      EXPECT_TRUE(server->Received().empty());
    }
  }
}

TEST_F(SendTest, PrivateAddressesAreRefusedUnlessAllowed) {
  auto server = Start({});
  ASSERT_TRUE(server);
  netguard::SetAllowPrivateForTesting(false);
  Error err = Send(Context(), "127.0.0.1", server->port(), "ann@example.com", "secret", {"b@x.org"}, "m\r\n");
  EXPECT_TRUE(err.SameAs(netguard::ErrMailServerNotPublic)) << err.Message();
  EXPECT_EQ(err.Message(), "Kestiva only connects to public mail servers.");
}

TEST_F(SendTest, UntrustedCertificateStopsBeforeAuth) {
  auto server = Start({});
  ASSERT_TRUE(server);
  SetTLSConfigFor(nullptr);  // the system store does not know the test CA
  Error err = Send(Context(), "127.0.0.1", server->port(), "ann@example.com", "secret", {"b@x.org"}, "m\r\n");
  EXPECT_TRUE(err.Message().starts_with("smtp starttls: tls: certificate verify failed")) << err.Message();
  EXPECT_TRUE(server->Received().empty());
}

}  // namespace
}  // namespace kestiva::smtp
