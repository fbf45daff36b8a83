// Sending through a real SMTP server (aiosmtpd) on loopback in each of its
// fault modes: only a connection lost after the end of data may leave the
// outcome unknown, and the data-ended hook runs exactly when the end of the
// data has gone out.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/base/attempt.h"
#include "core/base/clock.h"
#include "core/base/text.h"
#include "core/netguard/netguard.h"
#include "core/smtp/message_builder.h"
#include "core/smtp/smtp_client.h"
#include "testing/loopback.h"
#include "testing/smtp_server.h"
#include "testing/tcp_proxy.h"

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
    size_t kept;      // mails the server keeps
    bool data_ended;  // the whole message reached the server
  } cases[] = {
      {"accepted", {}, "secret", "", false, 1, true},
      {"no STARTTLS", {.starttls = false}, "secret",
       "smtp: server does not advertise STARTTLS — refusing to send in cleartext", false, 0, false},
      {"wrong password", {}, "nope", "smtp auth: 535 ", false, 0, false},
      {"too large", {.max_size = 100}, "secret", "smtp mail from: 552 ", false, 0, false},
      {"second rcpt refused", {.fault = Fault::kRefuseSecondRcpt}, "secret",
       "smtp rcpt to \"c@y.org\": 550 5.1.1 Second recipient refused", false, 0, false},
      {"554 after data", {.fault = Fault::kReject554AfterData}, "secret", "smtp data close: 554 5.6.0", false, 0,
       true},
      {"dropped after data", {.fault = Fault::kDropAfterData}, "secret",
       "smtp: delivery outcome unknown: smtp data close: ", true, 1, true},
      {"stalled", {.fault = Fault::kStall}, "secret", "smtp new client: ", false, 0, false},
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
    int data_ended = 0;
    Error err = Send(WithDataEndedHook(ctx, [&] { ++data_ended; }), "127.0.0.1", server->port(),
                     "Ann <ANN@example.com>", c.password, {"B@x.org", "<b@x.org>", " c@y.org "}, msg);
    EXPECT_EQ(data_ended, c.data_ended ? 1 : 0);
    if (c.error_prefix.empty()) {
      ASSERT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with(c.error_prefix)) << err.Message();
    }
    EXPECT_EQ(Is(err, ErrDeliveryOutcomeUnknown), c.unknown) << err.Message();
    EXPECT_EQ(Is(err, ErrAuthRefused), c.password == "nope") << err.Message();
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

// How each send ended is recorded where the client saw it: the server's
// replies with their codes and stage (a 4xx for now only, a 5xx final
// whatever its words say), the end after the data marked as handed over,
// nothing answering, and something that is not an SMTP server answering.
TEST_F(SendTest, EachEndIsRecordedAsTheServerSaidIt) {
  using Said = AttemptOutcome::Said;
  using Stage = AttemptOutcome::Stage;
  auto free_ports = testing::PickFreePorts(1);
  ASSERT_TRUE(free_ports);
  struct Case {
    const char* name;
    testing::SmtpServerOptions opts;
    std::string password;
    std::string front;  // set: a front answers every connection with this line instead
    Said said;
    Stage stage;
    int code;
    bool handed, final, unknown;
  } cases[] = {
      {"wrong password", {}, "nope", "", Said::kAnswer, Stage::kSignIn, 535, false, true, false},
      {"a bare continuation to AUTH, then a close", {.fault = Fault::kContinueThenCloseAtAuth}, "secret", "",
       Said::kNothing, Stage::kSignIn, 0, false, false, false},
      {"too large for its SIZE", {.max_size = 100}, "secret", "", Said::kAnswer, Stage::kRequest, 552, false, true,
       false},
      {"size limit after the data", {.fault = Fault::kReject552SizeAfterData}, "secret", "", Said::kAnswer,
       Stage::kRequest, 552, true, true, false},
      {"a refusal worded as a rate limit", {.fault = Fault::kReject554RateLimitAfterData}, "secret", "",
       Said::kAnswer, Stage::kRequest, 554, true, true, false},
      {"grey listing", {.fault = Fault::kDefer451AtRcpt}, "secret", "", Said::kLater, Stage::kRequest, 451, false,
       false, false},
      {"busy at the greeting", {.fault = Fault::kGreet421}, "secret", "", Said::kLater, Stage::kGreeting, 421, false,
       false, false},
      {"dropped after the data", {.fault = Fault::kDropAfterData}, "secret", "", Said::kNothing, Stage::kRequest, 0,
       true, false, true},
      {"a web server where the mail server should be", {}, "secret", "HTTP/1.1 400 Bad Request", Said::kForeign,
       Stage::kGreeting, 0, false, false, false},
  };
  const std::string msg = Message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Start(c.opts);
    ASSERT_TRUE(server);
    std::unique_ptr<testing::TcpProxy> front;
    int port = server->port();
    if (!c.front.empty()) {
      auto proxy = testing::TcpProxy::Start("127.0.0.1", server->port());
      ASSERT_TRUE(proxy) << proxy.error().Message();
      front = std::move(*proxy);
      ASSERT_FALSE(front->SetBusyGreeting(c.front));
      front->SetMode(testing::TcpProxy::Mode::kBusy);
      port = front->port();
    }
    Error err = Send(Context(), "127.0.0.1", port, "ann@example.com", c.password, {"b@x.org"}, msg);
    ASSERT_TRUE(err);
    const AttemptOutcome* o = OutcomeOf(err);
    ASSERT_NE(o, nullptr) << err.Message();
    EXPECT_EQ(o->said, c.said) << err.Message();
    EXPECT_EQ(o->protocol, AttemptOutcome::Protocol::kSMTP);
    EXPECT_EQ(o->stage, c.stage) << err.Message();
    EXPECT_EQ(o->code, c.code) << err.Message();
    EXPECT_EQ(o->handed, c.handed) << err.Message();
    EXPECT_EQ(FinalAnswer(*o), c.final) << err.Message();
    EXPECT_EQ(OutcomeUnknown(*o), c.unknown) << err.Message();
    EXPECT_EQ(Is(err, ErrDeliveryOutcomeUnknown), c.unknown) << err.Message();
  }
  // Nothing listening: nothing answered the dial.
  Error refused = Send(Context(), "127.0.0.1", (*free_ports)[0], "ann@example.com", "secret", {"b@x.org"}, msg);
  ASSERT_NE(OutcomeOf(refused), nullptr) << refused.Message();
  EXPECT_EQ(OutcomeOf(refused)->said, Said::kNothing);
  EXPECT_EQ(OutcomeOf(refused)->stage, Stage::kConnect);
}

// A link whose pace the test sets: the proxy takes the client's bytes one
// MiB at a time, and the fake clock moves on by 5 s for each, so a 20 MiB
// message takes well over a minute of the clock.
class SlowLinkTest : public SendTest {
 protected:
  static constexpr size_t kMiB = 1u << 20;

  void SetUp() override {
    SendTest::SetUp();
    server_ = Start({});
    ASSERT_TRUE(server_);
    // A small receive buffer on the proxy's side, so that little of the
    // upload hides in the kernel between the client and the meter.
    auto proxy = testing::TcpProxy::Start("127.0.0.1", server_->port(), 64 << 10);
    ASSERT_TRUE(proxy) << proxy.error().Message();
    proxy_ = std::move(*proxy);
    proxy_->MeterUpstream(kMiB);
    message_ = "From: ann@example.com\r\nTo: b@x.org\r\nSubject: large\r\n\r\n";
    const std::string line = std::string(76, 'x') + "\r\n";
    while (message_.size() < 20 * kMiB) message_ += line;
  }
  void TearDown() override {
    if (sender_.joinable()) sender_.join();
    SendTest::TearDown();
  }
  void StartSending() {
    sender_ = std::thread([this, ctx = WithClock(Context(), clock_)] {
      result_.set_value(Send(ctx, "127.0.0.1", proxy_->port(), "ann@example.com", "secret", {"b@x.org"}, message_));
    });
  }
  bool Ended() { return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Waits until the proxy has taken `n` bytes or the send has ended; false
  // when neither happens within a minute.
  bool TakenOrEnded(size_t n) {
    for (int i = 0; i < 6000; ++i) {
      if (proxy_->WaitUpstreamBytes(n, std::chrono::milliseconds(10)) || Ended()) return true;
    }
    return false;
  }

  FakeClock clock_;
  std::unique_ptr<testing::SmtpServer> server_;
  std::unique_ptr<testing::TcpProxy> proxy_;
  std::string message_;
  std::promise<Error> result_;
  std::future<Error> done_ = result_.get_future();
  std::thread sender_;
};

TEST_F(SlowLinkTest, AMessageThatKeepsMovingGoesOutHoweverLongItTakes) {
  StartSending();
  Duration advanced{0};
  for (size_t allowed = kMiB;; allowed += kMiB) {
    ASSERT_TRUE(TakenOrEnded(allowed)) << "the upload stopped at " << proxy_->UpstreamBytes() << " bytes";
    if (Ended()) break;
    clock_.Advance(std::chrono::seconds(5));
    advanced += std::chrono::seconds(5);
    proxy_->AllowUpstream(kMiB);
  }
  Error err = done_.get();
  ASSERT_FALSE(err) << err.Message() << " after " << FormatDuration(advanced);
  EXPECT_GT(advanced, std::chrono::seconds(60)) << "the link was not slow enough to test anything";
  ASSERT_TRUE(server_->WaitForMessages(1, std::chrono::seconds(30)));
  EXPECT_EQ(server_->Received().at(0).data.size(), message_.size());
}

TEST_F(SlowLinkTest, AMessageThatStopsMovingEndsUndelivered) {
  StartSending();
  ASSERT_TRUE(TakenOrEnded(kMiB));
  ASSERT_FALSE(Ended());
  // Nothing more goes through. The client may still fill its own buffer for
  // a moment, which counts as progress, so the clock is moved on until the
  // idle bound ends the send.
  for (int i = 0; i < 10 && !Ended(); ++i) {
    clock_.Advance(std::chrono::seconds(46));
    done_.wait_for(std::chrono::seconds(2));
  }
  ASSERT_TRUE(Ended());
  Error err = done_.get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("smtp data write: write: no progress for 45s")) << err.Message();
  EXPECT_TRUE(Is(err, kErrDeadlineExceeded)) << err.Message();
  EXPECT_FALSE(Is(err, ErrDeliveryOutcomeUnknown)) << "the end of the data never went out";
  EXPECT_TRUE(server_->Received().empty());
}

// The server has the whole message and takes its time to answer for it (a
// scan, a relay): minutes on the client's clock, seconds of the test's. An
// answer within ten minutes is the send's outcome; past them, nobody can
// tell whether the server took it.
TEST_F(SendTest, TheAnswerToTheEndOfTheMessageIsAwaitedTenMinutes) {
  struct Case {
    const char* name;
    Duration waited;  // on the client's clock before the answer comes
    bool sent;
  };
  const Case cases[] = {
      {"answered after nine minutes", std::chrono::minutes(9), true},
      {"no answer within ten minutes", std::chrono::minutes(10) + std::chrono::seconds(1), false},
  };
  const std::string msg = Message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer comes after this long of the test's own time: the clock
    // has moved on long before.
    auto server = Start({.fault = Fault::kLateReplyAfterData, .late_reply = std::chrono::seconds(3)});
    ASSERT_TRUE(server);
    FakeClock clock;
    std::promise<void> ended;
    std::future<void> data_ended = ended.get_future();
    std::future<Error> sent = std::async(std::launch::async, [&] {
      return Send(WithDataEndedHook(WithClock(Context(), clock), [&] { ended.set_value(); }), "127.0.0.1",
                  server->port(), "ann@example.com", "secret", {"b@x.org"}, msg);
    });
    ASSERT_EQ(data_ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    clock.Advance(c.waited);
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    Error err = sent.get();
    if (c.sent) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(Is(err, ErrDeliveryOutcomeUnknown)) << err.Message();
      ASSERT_NE(OutcomeOf(err), nullptr);
      EXPECT_TRUE(OutcomeUnknown(*OutcomeOf(err)));
    }
    ASSERT_TRUE(server->WaitForMessages(1, std::chrono::seconds(10)));
  }
}

// The sign-in check of the set-up screens: nothing is sent, and each
// failure reads as the same failure of a send would, so that the screens
// can tell which field to fix.
TEST_F(SendTest, LoginCheckFailsLikeASendAndSendsNothing) {
  // The plain one first: each start trusts the CA of the server started.
  auto plain = Start({.starttls = false});
  ASSERT_TRUE(plain);
  auto server = Start({});
  ASSERT_TRUE(server);
  auto free_ports = testing::PickFreePorts(1);
  ASSERT_TRUE(free_ports);
  struct Case {
    const char* name;
    std::string host;
    int port;
    std::string from, password;
    std::string want_prefix;  // "" = success
    bool refused;             // ErrAuthRefused
  } cases[] = {
      {"good", "127.0.0.1", server->port(), "Ann <ann@example.com>", "secret", "", false},
      {"wrong password", "127.0.0.1", server->port(), "ann@example.com", "nope", "smtp auth: 535 ", true},
      {"closed port", "127.0.0.1", (*free_ports)[0], "ann@example.com", "secret", "smtp dial: ", false},
      {"no STARTTLS", "127.0.0.1", plain->port(), "ann@example.com", "secret",
       "smtp: server does not advertise STARTTLS — refusing to send in cleartext", false},
      {"no server", "", 0, "ann@olive-garden.example", "secret",
       "smtp: no server configured for \"ann@olive-garden.example\" — set the account's SMTP host", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = CheckLogin(Context(), c.host, c.port, c.from, c.password);
    if (c.want_prefix.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(err.Message().starts_with(c.want_prefix)) << err.Message();
    }
    EXPECT_EQ(Is(err, ErrAuthRefused), c.refused) << err.Message();
  }
  EXPECT_TRUE(server->Received().empty());
  netguard::SetAllowPrivateForTesting(false);
  EXPECT_TRUE(CheckLogin(Context(), "127.0.0.1", server->port(), "ann@example.com", "secret")
                  .SameAs(netguard::ErrMailServerNotPublic));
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
