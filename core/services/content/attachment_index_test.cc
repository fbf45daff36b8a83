// The Gmail attachment index against the loopback Gmail fake, through the
// connection pool and the provider's attachment-index capability.
#include <gtest/gtest.h>

#include "core/db/attachments/attachments.h"
#include "core/db/messages/bodies.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/mailprovider/gmailapi/ids.h"
#include "core/mailprovider/gmailapi/provider.h"
#include "core/mailprovider/unsupported_provider_test.h"
#include "core/netguard/netguard.h"
#include "core/services/content/content_service.h"
#include "core/services/ingest/bodies.h"
#include "core/services/sync/conn/pool.h"
#include "testing/fake_gmail/fake_gmail.h"

namespace kestiva::services::content {
namespace {

namespace gm = mailprovider::gmailapi;

// Hands out the one token that SetUp tells the fake server to accept, so requests authenticate
// without a real refresh.
class FixedToken : public gm::TokenRefresher {
 public:
  Result<std::string> AccessToken(const Context&) override { return std::string("gmail-token"); }
};

// Three parts, of which two count as attachments: notes.txt and the image with Content-ID logo@x.
// The first text part is the body and must not appear in the list.
const char kWithFiles[] =
    "From: a@example.org\r\nTo: me@example.com\r\nSubject: files\r\nMessage-ID: <files@x>\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
    "--outer\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain text\r\n"
    "--outer\r\nContent-Type: text/plain; name=\"notes.txt\"\r\nContent-Disposition: attachment; "
    "filename=\"notes.txt\"\r\n\r\nattached notes\r\n"
    "--outer\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "iVBORw0KGgo=\r\n--outer--\r\n";
// The HTML refers to cid:gone@x but no part carries that id. This makes the message an inline
// candidate for which Gmail shows no attachments.
const char kPlain[] =
    "From: b@example.org\r\nTo: me@example.com\r\nSubject: plain\r\nMessage-ID: <plain@x>\r\n"
    "Content-Type: text/html; charset=utf-8\r\n\r\n<img src=\"cid:gone@x\">\r\n";

// Runs the service against a real test database, connection pool and Gmail provider; only the
// server is a fake. Tests steer it through imap_only_ and read the dirtied accounts from dirty_.
class AttachmentIndexTest : public db::MailStoreTest {
 protected:
  static void SetUpTestSuite() { ingest::InstallStoreHooks(); }
  void SetUp() override {
    // The fake listens on a loopback address, which the network guard has to be told to allow.
    // TearDown withdraws this so that later suites are not affected.
    netguard::SetAllowPrivateForTesting(true);
    MailStoreTest::SetUp();
    auto g = kestiva::testing::FakeGmailServer::Start("me@example.com");
    ASSERT_OK(g);
    gmail_ = std::move(*g);
    gmail_->AcceptToken("gmail-token");
    sync::ConnPoolOptions opts;
    opts.start_reaper = false;
    pool_ = sync::ConnPool::NewConnPool(db_, opts);
    std::string root = gmail_->BaseURL();
    pool_->SetProviderFactory([root, this](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      // Read when the factory is called, not when it is installed, so a test can set the flag
      // after SetUp and before the first lease.
      if (imap_only_)
        return std::unique_ptr<mailprovider::MailProvider>(new mailprovider::testing::UnsupportedProvider);
      gm::ProviderOptions po;
      po.api_root = root;
      return std::unique_ptr<mailprovider::MailProvider>(
          new gm::Provider("me@example.com", std::make_shared<FixedToken>(), std::make_shared<gm::limiter>(), po));
    });
    // Must be a shared_ptr: the task submitters rely on weak_from_this, and their tasks would do
    // nothing otherwise.
    svc_ = std::make_shared<ContentService>();
    svc_->DB = db_;
    svc_->Pool = pool_;
    svc_->MarkViewsDirty = [this](int64_t id) { dirty_.push_back(id); };
  }
  void TearDown() override {
    // The service goes before the pool it uses is closed.
    svc_.reset();
    pool_->Close();
    MailStoreTest::TearDown();
    netguard::SetAllowPrivateForTesting(false);
  }
  // A stored row for a Gmail message; its provider id is returned.
  std::string Row(const std::string& id, const std::string& hex, const std::string& metadata = "") {
    // Rows store the provider's encoded form of the hex id that the fake returns, so the id must
    // be converted for the two to match.
    auto pid = gm::encodeMessageID(hex);
    EXPECT_OK(pid);
    Insert({.id = id, .provider_message_id = *pid});
    if (!metadata.empty()) {
      EXPECT_OK(db().Exec("UPDATE emails SET attachment_metadata = ? WHERE id = ?", {metadata, id}));
    }
    return *pid;
  }
  int64_t AttachmentRows(const std::string& id) {
    return db().QueryRow("SELECT COUNT(*) FROM attachments WHERE email_id = ?", {id}).Int(0);
  }

  std::unique_ptr<kestiva::testing::FakeGmailServer> gmail_;
  std::shared_ptr<sync::ConnPool> pool_;
  std::shared_ptr<ContentService> svc_;
  std::vector<int64_t> dirty_;
  bool imap_only_ = false;
};

TEST_F(AttachmentIndexTest, StampsListedMessagesTheirDuplicatesAndInlineCandidates) {
  std::string files = gmail_->AddMessage(kWithFiles, {"INBOX"});
  std::string plain = gmail_->AddMessage(kPlain, {"INBOX"});
  Row("f1", files);
  // The preset empty list shows that a sibling with "[]" still counts as having no index and gets
  // stamped.
  Row("f2", files, "[]");  // the same message stored twice
  Row("p1", plain);
  // The body with a cid reference, together with the empty list, is what makes p1 an inline
  // candidate.
  ASSERT_OK(db::UpdateEmailBody(db(), "p1", "", "<img src=\"cid:gone@x\">"));

  auto n = svc_->indexGmailAttachmentsForAccount(Context(), account_);
  ASSERT_OK(n);
  // Two rows are stamped, but they belong to one Gmail message, so the result is 1.
  EXPECT_EQ(*n, 1);
  for (const char* id : {"f1", "f2"}) {
    EXPECT_EQ(Col(id, "has_attachment"), "1") << id;
    EXPECT_EQ(Col(id, "attachment_count"), "2") << id;
    auto list = db::DecodeAttachmentMetadata(Col(id, "attachment_metadata"));
    ASSERT_EQ(list.size(), 2u) << id;
    EXPECT_EQ(list[0].Filename, "notes.txt");
    EXPECT_EQ(list[1].ContentID, "logo@x");
    EXPECT_EQ(Col(id, "attachment_metadata").find("local_path"), std::string::npos);
    EXPECT_EQ(AttachmentRows(id), 2) << id;
  }
  EXPECT_EQ(Col("p1", "attachment_metadata"), "[]") << "an inline candidate without attachments is looked at once";
  // One entry for the whole run, although two rows changed and p1 was marked.
  EXPECT_EQ(dirty_, std::vector<int64_t>{account_});

  auto again = svc_->indexGmailAttachmentsForAccount(Context(), account_);
  ASSERT_OK(again);
  EXPECT_EQ(*again, 0) << "nothing is left to index";
}

TEST_F(AttachmentIndexTest, SixtyInlineCandidatesFillTheRunWithoutGmailsList) {
  // One more than a run takes, so exactly one candidate must be left for the second run.
  for (int i = 0; i < 61; ++i) {
    std::string id = "in" + std::to_string(i);
    Row(id, gmail_->AddMessage(kPlain, {"INBOX"}));
    ASSERT_OK(db::UpdateEmailBody(db(), id, "", "<img src=\"cid:gone@x\">"));
  }
  gmail_->ResetCalls();
  auto n = svc_->indexGmailAttachmentsForAccount(Context(), account_);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(gmail_->Calls("users.messages.list"), 0) << "the run is full before Gmail's list is asked";
  EXPECT_EQ(gmail_->Calls("users.messages.get"), 60) << "at most 60 messages a run";
  int64_t marked = db().QueryRow("SELECT COUNT(*) FROM emails WHERE attachment_metadata = '[]'").Int(0);
  EXPECT_EQ(marked, 60);

  gmail_->ResetCalls();
  ASSERT_OK(svc_->indexGmailAttachmentsForAccount(Context(), account_));
  EXPECT_EQ(gmail_->Calls("users.messages.get"), 1) << "the one left over comes next";
  // One inline candidate leaves 59 places free, so this time Gmail's list is requested.
  EXPECT_EQ(gmail_->Calls("users.messages.list"), 1);
}

// Covers two early returns, a provider without the capability and a cloud-synced account, with a
// row that would otherwise be stamped.
TEST_F(AttachmentIndexTest, AccountsWithoutTheIndexRecordNothing) {
  std::string files = gmail_->AddMessage(kWithFiles, {"INBOX"});
  Row("f1", files);
  imap_only_ = true;
  auto imap = svc_->indexGmailAttachmentsForAccount(Context(), account_);
  ASSERT_OK(imap);
  EXPECT_EQ(*imap, 0);

  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_}));
  // The capable provider is put back so that the zero below comes from the account's cloud mode
  // alone.
  imap_only_ = false;
  auto cloud = svc_->indexGmailAttachmentsForAccount(Context(), account_);
  ASSERT_OK(cloud);
  EXPECT_EQ(*cloud, 0);
  EXPECT_EQ(Col("f1", "has_attachment"), "0");
}

TEST_F(AttachmentIndexTest, TasksAndTheirFollowUp) {
  std::vector<BackgroundTask> got;
  // The runner only collects tasks; the test runs them by hand, which makes the follow-up visible
  // as a second entry.
  TaskSubmitter runner = [&got](BackgroundTask t) { got.push_back(std::move(t)); };
  FuncProgress progress(nullptr, nullptr);

  svc_->submitGmailAttachmentIndex(runner, {});
  svc_->submitGmailAttachmentIndex(nullptr, {account_});
  EXPECT_TRUE(got.empty());

  svc_->submitGmailAttachmentIndex(runner, {account_});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, "gmail-attachment-index");
  EXPECT_EQ(got[0].Title, "Indexing Gmail attachments");
  EXPECT_TRUE(got[0].CoalesceByKind);
  EXPECT_TRUE(got[0].Silent);
  // There are no rows yet, so the account yields 0 and no second task is submitted.
  ASSERT_OK(got[0].Run(Context(), progress));
  EXPECT_EQ(got.size(), 1u) << "nothing indexed: no prefetch";

  Row("f1", gmail_->AddMessage(kWithFiles, {"INBOX"}));
  ASSERT_OK(got[0].Run(Context(), progress));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Kind, "attachment-prefetch");
  EXPECT_EQ(got[1].Title, "Caching attachments");
  EXPECT_TRUE(got[1].Silent);
  ASSERT_OK(got[1].Run(Context(), progress));

  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // The context is cancelled before the run starts, so the check ahead of the first account
  // returns its error.
  EXPECT_TRUE(Is(got[0].Run(ctx, progress), kErrCanceled));
}

}  // namespace
}  // namespace kestiva::services::content
