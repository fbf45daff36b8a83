// A Gmail account end to end: added through the browser sign-in against the
// OAuth fake, served by the Gmail API provider against the Gmail fake with
// the tokens of its stored grant, through onboarding, the history delta,
// mailbox actions carried by the drainer, and a send.
#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/mailprovider/factory/factory.h"
#include "core/mailprovider/gmailapi/provider.h"
#include "core/services/e2e/fixture_test.h"
#include "testing/fake_gmail/fake_gmail.h"

namespace kestiva::services::e2e {
namespace {

constexpr char kGmailAddress[] = "ann@gmail.com";

std::string Mail(const std::string& subject, const std::string& message_id) {
  return "From: Bob Example <bob@example.org>\r\nTo: ann@gmail.com\r\nSubject: " + subject +
         "\r\nDate: " + RecentMailDate() + "\r\nMessage-ID: <" + message_id +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAbout " + subject + ".\r\n";
}

class GmailEndToEndTest : public SignedInAccountTest {
 protected:
  void SetUp() override {
    SignedInAccountTest::SetUp();
    auto g = kestiva::testing::FakeGmailServer::Start(kGmailAddress);
    ASSERT_OK(g);
    gmail_ = std::move(*g);
    gmail_->AcceptTokensWhere(IssuedTokens());
    mailprovider::factory::SetGmailAPIRootForTesting(gmail_->BaseURL());
    oauth_->SetGoogleAddress(kGmailAddress);
  }
  void TearDown() override {
    SignedInAccountTest::TearDown();
    mailprovider::factory::SetGmailAPIRootForTesting(mailprovider::gmailapi::kDefaultAPIRoot);
    gmail_.reset();
  }
  bool HasLabel(const std::string& id, const std::string& label) {
    for (const auto& l : gmail_->LabelsOf(id)) {
      if (l == label) return true;
    }
    return false;
  }
  // Messages in the mailbox whose raw form carries this Message-ID.
  std::vector<std::string> WithMessageID(const std::string& message_id) {
    std::vector<std::string> out;
    for (const auto& id : gmail_->MessageIDs()) {
      if (ToLowerASCII(gmail_->Raw(id)).find("message-id: <" + message_id + ">") != std::string::npos) {
        out.push_back(id);
      }
    }
    return out;
  }

  std::unique_ptr<kestiva::testing::FakeGmailServer> gmail_;
};

TEST_F(GmailEndToEndTest, SignedInAccountSyncsFollowsTheDeltaMutatesAndSends) {
  std::string unread = gmail_->AddMessage(Mail("Unread again", "unread@example.org"), {"INBOX"});
  std::string filed = gmail_->AddMessage(Mail("Filed on the web", "filed@example.org"), {"INBOX"});
  std::string read = gmail_->AddMessage(Mail("Mark me read", "read@example.org"), {"INBOX", "UNREAD"});
  std::string archive = gmail_->AddMessage(Mail("Archive me", "archive@example.org"), {"INBOX"});

  auto account = SignInAndOnboard(false, kGmailAddress);
  ASSERT_OK(account);
  EXPECT_EQ(Rows("inbox"), 4);
  EXPECT_EQ(Rows("inbox", "subject = 'Mark me read' AND is_read = 0"), 1);
  ASSERT_NE(sync_->session(*account), nullptr) << "onboarding starts the live session";

  // What changes from now on reaches the store through the history feed.
  ASSERT_TRUE(FirstReconcileDone());
  gmail_->ModifyLabels(unread, {"UNREAD"}, {});
  gmail_->ModifyLabels(filed, {}, {"INBOX"});
  gmail_->AddMessage(Mail("Arrived later", "arrived@example.org"), {"INBOX", "UNREAD"});
  gmail_->ResetCalls();
  EXPECT_TRUE(ReconcileUntil([&] {
    return Rows("inbox", "subject = 'Unread again' AND is_read = 0") == 1 &&
           Rows("inbox", "subject = 'Filed on the web'") == 0 && Rows("inbox", "subject = 'Arrived later'") == 1 &&
           gmail_->Calls("users.history.list") > 0;
  })) << Rows("inbox", "subject = 'Unread again' AND is_read = 0")
      << " " << Rows("inbox", "subject = 'Filed on the web'") << " " << Rows("inbox", "subject = 'Arrived later'");

  // The user's actions: local at once, on the server through the queue.
  ASSERT_OK(mailbox_->MarkEmailRead(InboxEmailID("Mark me read")));
  ASSERT_OK(mailbox_->ArchiveEmail(InboxEmailID("Archive me")));
  EXPECT_EQ(Rows("inbox", "subject = 'Archive me'"), 0);
  EXPECT_TRUE(Eventually([&] { return !HasLabel(read, "UNREAD") && !HasLabel(archive, "INBOX"); }, 60s))
      << "the read and the archive never reached the server: the read message is "
      << (HasLabel(read, "UNREAD") ? "still UNREAD" : "read") << ", the archived one "
      << (HasLabel(archive, "INBOX") ? "still in INBOX" : "archived");
  EXPECT_TRUE(QueueSettled());

  send::SendComposeRequest req;
  req.AccountID = *account;
  req.Subject = "Lunch";
  req.Body = "Tomorrow at noon?";
  req.To = {"Bob Example <bob@example.org>"};
  req.MessageID = "<lunch-1@gmail.com>";
  ASSERT_OK(send_->SendCompose(&req));
  EXPECT_TRUE(Eventually([&] { return WithMessageID("lunch-1@gmail.com").size() == 1; }, 60s))
      << "the server holds " << WithMessageID("lunch-1@gmail.com").size() << " copies of the sent message, not one";
  EXPECT_TRUE(QueueSettled());
  std::vector<std::string> sent = WithMessageID("lunch-1@gmail.com");
  ASSERT_EQ(sent.size(), 1u) << "delivered exactly once";
  EXPECT_TRUE(HasLabel(sent[0], "SENT"));
  EXPECT_EQ(gmail_->Calls("users.messages.send"), 1);
  // The local copy shown at once converges with the server's copy: one row
  // in Sent, the server's.
  EXPECT_TRUE(ReconcileUntil([&] {
    return Rows("sent", "message_id = 'lunch-1@gmail.com'") == 1 &&
           Rows("sent", "message_id = 'lunch-1@gmail.com' AND uid > 0") == 1;
  })) << Rows("sent", "message_id = 'lunch-1@gmail.com'");
}

}  // namespace
}  // namespace kestiva::services::e2e
