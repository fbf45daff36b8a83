// The executors against the Gmail API provider and the loopback Gmail fake:
// a read flag, a move to the archive and a send reach the mailbox as label
// changes and a sent message.
#include <gtest/gtest.h>

#include "core/db/operations/payloads.h"
#include "core/mailprovider/gmailapi/ids.h"
#include "core/mailprovider/gmailapi/provider.h"
#include "core/netguard/netguard.h"
#include "core/services/operations/fixture_test.h"
#include "testing/fake_gmail/fake_gmail.h"

namespace kestiva::services::operations {
namespace {

namespace gm = mailprovider::gmailapi;

// Hands out the one token that SetUp registers with the fake; the two strings have to stay equal.
class FixedToken : public gm::TokenRefresher {
 public:
  Result<std::string> AccessToken(const Context&) override { return std::string("gmail-token"); }
};

class GmailExecutorsTest : public testing::QueueTest {
 protected:
  void SetUp() override {
    // The fake listens on loopback, so private addresses are allowed before any provider connects
    // to it.
    netguard::SetAllowPrivateForTesting(true);
    auto g = kestiva::testing::FakeGmailServer::Start("me@example.com");
    ASSERT_OK(g);
    gmail_ = std::move(*g);
    gmail_->AcceptToken("gmail-token");
    // Comes last because the base SetUp calls Configure, which already needs the running fake for
    // its URL.
    testing::QueueTest::SetUp();
  }
  void Configure(ServiceOptions& o) override {
    std::string root = gmail_->BaseURL();
    // Replaces the scripted factory, so script_ and the factory gate have no effect in this suite.
    // The URL is captured by value, which keeps the fixture out of the closure.
    o.Providers = [root](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      gm::ProviderOptions po;
      po.api_root = root;
      return std::unique_ptr<mailprovider::MailProvider>(
          new gm::Provider("me@example.com", std::make_shared<FixedToken>(), std::make_shared<gm::limiter>(), po));
    };
  }

  std::unique_ptr<kestiva::testing::FakeGmailServer> gmail_;
  // The test calls the executors directly, with no drainer to supply a context, so it brings the
  // fake clock itself.
  Context ctx_ = WithClock(Context(), clock_);
};

TEST_F(GmailExecutorsTest, FlagMoveAndSendReachGmail) {
  std::string hex = gmail_->AddMessage(
      "From: ann@example.org\r\nTo: me@example.com\r\nSubject: hi\r\nMessage-ID: <in1@example.org>\r\n\r\nhello\r\n",
      {"INBOX", "UNREAD"});
  auto pid = gm::encodeMessageID(hex);
  ASSERT_OK(pid);
  AddMessage("m1", inbox_, 10, "in1@example.org");
  // AddMessage stored "7:10" as the provider id; the executors need the id that stands for the
  // message in the fake.
  ASSERT_OK(db().Exec("UPDATE emails SET provider_message_id = ? WHERE id = 'm1'", {*pid}));

  auto flag = svc_->runFlagOp(ctx_, Op(Enqueue("m1", db::kOpSetFlag, db::SetFlagPayloadJSON("seen", true))));
  ASSERT_OK(flag);
  // Marking as seen took UNREAD away and left INBOX alone.
  EXPECT_EQ(gmail_->LabelsOf(hex), std::vector<std::string>{"INBOX"});

  db::Operation move = Op(Enqueue("m1", db::kOpMove, db::MovePayloadJSON("archive", true), a1_, "", *pid));
  // Set on the copy in memory only; the executor works from the operation it is handed.
  move.SourceRemote = "INBOX";
  ASSERT_OK(svc_->runMoveOp(ctx_, move));
  std::vector<std::string> labels = gmail_->LabelsOf(hex);
  ASSERT_EQ(labels.size(), 1u) << labels[0];
  EXPECT_EQ(labels[0].rfind("Label_", 0), 0u) << "out of the Inbox, under the archive's label";
  EXPECT_EQ(Col("m1", "provider_message_id"), *pid) << "Gmail ids do not change with labels";

  // The file is stored before the operation that refers to it as "ref-1", the order a real send
  // needs too.
  ASSERT_OK(svc_->Files().saveOutboxRaw(
      "ref-1",
      "From: me@example.com\r\nTo: carol@example.org\r\nSubject: s\r\nMessage-ID: <s1@example.com>\r\n\r\nbody\r\n"));
  // The payload's recipient, bob, is not in the message's To header, which names carol. That makes
  // him a blind copy, and the check below expects a Bcc line for him as the last header.
  db::Operation send = Op(Enqueue("s1@example.com", db::kOpSend,
                                  db::SendPayloadJSON("ref-1", {"bob@example.com"}, "Sent"), a1_, "s1@example.com"));
  ASSERT_OK(svc_->runSendOp(ctx_, send));
  std::string sent;
  // The incoming message never had the SENT label, so an empty result means that the send did not
  // arrive.
  for (const auto& id : gmail_->MessageIDs()) {
    for (const auto& l : gmail_->LabelsOf(id)) {
      if (l == "SENT") sent = id;
    }
  }
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(gmail_->Raw(sent).find("\r\nBcc: bob@example.com\r\n\r\nbody"), std::string::npos) << gmail_->Raw(sent);
  auto events = events_.Named("email:sent");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.value("messageId", ""), "s1@example.com");
}

}  // namespace
}  // namespace kestiva::services::operations
