// A composed message end to end: the pipeline queues it, the drainer hands
// it to a real SMTP server and files the copy in Dovecot's Sent folder.
#include <gtest/gtest.h>

#include <fstream>

#include "core/base/assert_ok.h"
#include "core/mailprovider/imap/provider.h"
#include "core/services/operations/fixture_test.h"
#include "core/services/send/send.h"
#include "core/services/sync/dovecot_fixture_test.h"
#include "core/smtp/smtp_client.h"
#include "testing/smtp_server.h"

namespace kestiva::services::send {
namespace {

using namespace std::chrono_literals;

// Test fixture joining the operation queue's fixture to a real Dovecot and an SMTP server of its
// own for each test. The Dovecot process is shared by the whole suite, so mail filed by one test
// is still in Sent for the next. A new test that files mail for erin must reckon with the first
// test's expectation of exactly one message there.
class SendDovecotTest : public operations::testing::QueueTest {
 protected:
  static void SetUpTestSuite() { server_.Start({"erin"}); }
  static void TearDownTestSuite() { server_.Stop(); }
  void SetUp() override {
    kestiva::testing::SmtpServerOptions so;
    auto login = server_.Imap("erin");
    so.user = login.email;
    so.password = login.password;
    auto smtp_server = kestiva::testing::SmtpServer::Start(so);
    ASSERT_TRUE(smtp_server) << smtp_server.error().Message();
    smtp_ = std::move(*smtp_server);
    // The CA file is captured here, so the override keeps trusting this server even if smtp_ is
    // replaced. A test that swaps the server must install a new override.
    previous_tls_ = smtp::SetTLSConfigFor([ca = smtp_->ca_file()](const std::string& host) {
      return smtp::TLSConfig{host, ca};
    });
    // db_ and svc_ belong to the base fixture, so the options below are filled only after its
    // SetUp has run.
    operations::testing::QueueTest::SetUp();
    Options o;
    o.db = db_;
    o.ops = svc_;
    o.clock = &clock_;
    send_ = std::make_unique<SendService>(std::move(o));
  }
  void TearDown() override {
    operations::testing::QueueTest::TearDown();
    smtp::SetTLSConfigFor(previous_tls_);
  }
  void Configure(operations::ServiceOptions& o) override {
    // Reads smtp_->port() on each call and not when the factory is installed, so providers made
    // after a test swaps smtp_ talk to the new server.
    o.Providers = [this](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      auto cfg = server_.Imap("erin");
      cfg.smtpHost = "127.0.0.1";
      cfg.smtpPort = smtp_->port();
      return std::unique_ptr<mailprovider::MailProvider>(new mailprovider::imap::Provider(cfg));
    };
  }
  // Logs in afresh on each call, with a session separate from the drainer's. A failed listing
  // returns an empty list but also records a test failure, so one bad poll inside WaitUntil fails
  // the test even if a later poll succeeds.
  std::vector<std::string> SentIDs() {
    mailprovider::imap::Provider p(server_.Imap("erin"));
    EXPECT_OK(p.Connect(Context()));
    auto ids = p.ListAllMessageIDs(Context(), "Sent");
    EXPECT_OK(ids);
    return ids ? *ids : std::vector<std::string>{};
  }

  static inline sync::testing::SuiteDovecot server_;
  std::unique_ptr<kestiva::testing::SmtpServer> smtp_;
  decltype(smtp::SetTLSConfigFor(nullptr)) previous_tls_;
  std::unique_ptr<SendService> send_;
};

TEST_F(SendDovecotTest, ComposedMessageArrivesByteExactAndIsFiledOnce) {
  // 5024 bytes: 24 of text with a line that starts with a dot, which SMTP must escape, then 5000
  // non-ASCII bytes without a line break.
  std::string bytes = "line one\r\n.leading dot\r\n" + std::string(5000, '\xA5');
  std::string path = dir_.path() + "/data.bin";
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // SendCompose reads it.
  std::ofstream(path, std::ios::binary) << bytes;
  SendComposeRequest req;
  req.AccountID = a1_;
  req.Subject = "Quarterly";
  req.Body = "Numbers attached.\r\n.\r\nThat was a lone dot.";
  req.To = {"Ann <ann@example.org>"};
  req.Bcc = {"hidden@example.org"};
  req.MessageID = "<e2e-1@example.com>";
  req.Attachments = {{.Path = path}};
  auto r = send_->SendCompose(&req);
  ASSERT_OK(r);
  db::Row row = db().QueryRow("SELECT payload FROM operations WHERE kind = 'send'");
  ASSERT_TRUE(row.ok());
  auto queued = svc_->Files().loadOutboxRaw(nlohmann::json::parse(row.Text(0))["raw_ref"].get<std::string>());
  ASSERT_OK(queued);

  // Started only after the queued bytes were read, so the comparison below sets what was stored
  // against what went over the wire.
  StartDrainer();
  ASSERT_TRUE(smtp_->WaitForMessages(1, 30s));
  auto got = smtp_->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, *queued);
  // The envelope has bare addresses, without the display name, and includes the Bcc recipient.
  EXPECT_EQ(got[0].rcpt_to, (std::vector<std::string>{"ann@example.org", "hidden@example.org"}));
  ASSERT_TRUE(WaitUntil([&] { return SentIDs().size() == 1; }));

  // The same send again, as the phone would repeat it, goes nowhere.
  auto again = send_->SendCompose(&req);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameAs(kErrAlreadyAccepted));
  // The same ID without its angle brackets must count as the same message.
  req.MessageID = "e2e-1@example.com";
  EXPECT_FALSE(send_->SendCompose(&req));
  // The refusals queued nothing, so nothing more can go out: the one send
  // and its Sent copy are all the queue ever held.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE kind = 'send'"), 1);
  ASSERT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM operations WHERE state <> 'confirmed'") == 0; }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations"), 2);
  EXPECT_EQ(smtp_->Received().size(), 1u);
  EXPECT_EQ(SentIDs().size(), 1u);
}

// The server refuses the account's password (535): no retry can mend that,
// so the send fails at its first attempt and says what to check.
TEST_F(SendDovecotTest, ARefusedPasswordFailsTheSendAtOnceAndSaysToCheckIt) {
  kestiva::testing::SmtpServerOptions so;
  so.user = server_.Imap("erin").email;
  so.password = "not the account's";
  auto other = kestiva::testing::SmtpServer::Start(so);
  ASSERT_TRUE(other) << other.error().Message();
  smtp_ = std::move(*other);
  // The returned previous override is dropped on purpose: previous_tls_ still holds the one from
  // before SetUp, which TearDown puts back.
  smtp::SetTLSConfigFor([ca = smtp_->ca_file()](const std::string& host) { return smtp::TLSConfig{host, ca}; });

  SendComposeRequest req;
  req.AccountID = a1_;
  req.Subject = "Refused";
  req.Body = "Hello.";
  req.To = {"ann@example.org"};
  req.MessageID = "<refused-1@example.com>";
  ASSERT_OK(send_->SendCompose(&req));
  StartDrainer();
  ASSERT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM operations WHERE state = 'failed'") == 1; }));
  EXPECT_EQ(Count("SELECT attempts FROM operations WHERE kind = 'send'"), 1) << "no retry for a refused password";
  // Asked without angle brackets, though the request carried them.
  auto states = send_->SendStates({"refused-1@example.com"});
  ASSERT_OK(states);
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ((*states)[0].State, "failed");
  EXPECT_EQ((*states)[0].Message,
            "Not sent — your mail provider refused the password. Check the account's password in Settings, then "
            "retry.");
  EXPECT_NE((*states)[0].Detail.find("smtp auth: 535"), std::string::npos) << (*states)[0].Detail;
  EXPECT_TRUE(smtp_->Received().empty());
}

}  // namespace
}  // namespace kestiva::services::send
