// A Microsoft account end to end: added through the browser sign-in against
// the OAuth fake, served by the Graph provider against the Graph fake with
// the tokens of its stored grant, through onboarding, the mailbox delta,
// mailbox actions carried by the drainer, a 20 MB attachment sent through
// an upload session, and a send whose answer is lost after delivery.
#include <gtest/gtest.h>

#include "core/encryption/base64.h"
#include "core/mailprovider/factory/factory.h"
#include "core/mailprovider/graph/provider.h"
#include "core/services/e2e/fixture_test.h"
#include "testing/fake_graph/fake_graph.h"

namespace kestiva::services::e2e {
namespace {

using kestiva::testing::FakeGraphServer;

constexpr char kOutlookAddress[] = "ann@outlook.com";

class GraphEndToEndTest : public SignedInAccountTest {
 protected:
  void SetUp() override {
    SignedInAccountTest::SetUp();
    auto g = FakeGraphServer::Start();
    ASSERT_OK(g);
    graph_ = std::move(*g);
    graph_->AcceptTokensWhere(IssuedTokens());
    graph_->SetMe(kOutlookAddress, {});
    mailprovider::factory::SetGraphRootForTesting(graph_->BaseURL());
    oauth_->SetGraphIdentity(kOutlookAddress, kOutlookAddress);
  }
  void TearDown() override {
    SignedInAccountTest::TearDown();
    mailprovider::factory::SetGraphRootForTesting(mailprovider::graph::ProviderOptions{}.base_url);
    graph_.reset();
  }
  std::string Add(const std::string& subject, const std::string& message_id, bool read = false) {
    FakeGraphServer::Message m;
    m.subject = subject;
    m.from = "bob@example.org";
    m.from_name = "Bob Example";
    m.to = {kOutlookAddress};
    m.is_read = read;
    m.internet_message_id = "<" + message_id + ">";
    m.received = RealClock().Now() - std::chrono::minutes(10);
    return graph_->AddMessage(m);
  }
  // Messages that went out with this Message-ID.
  int SentWith(const std::string& message_id) {
    int n = 0;
    for (const auto& id : graph_->SentIDs()) {
      auto m = graph_->GetMessage(id);
      n += m && m->internet_message_id == "<" + message_id + ">";
    }
    return n;
  }

  std::unique_ptr<FakeGraphServer> graph_;
};

TEST_F(GraphEndToEndTest, SignedInAccountSyncsFollowsTheDeltaMutatesAndSends) {
  std::string unread = Add("Unread again", "unread@example.org", true);
  std::string filed = Add("Filed elsewhere", "filed@example.org", true);
  std::string read = Add("Mark me read", "read@example.org");
  std::string archive = Add("Archive me", "archive@example.org", true);

  auto account = SignInAndOnboard(true, kOutlookAddress);
  ASSERT_OK(account);
  EXPECT_EQ(Rows("inbox"), 4);
  EXPECT_EQ(Rows("inbox", "subject = 'Mark me read' AND is_read = 0"), 1);
  ASSERT_NE(sync_->session(*account), nullptr) << "onboarding starts the live session";

  // What changes from now on reaches the store through the mailbox delta.
  ASSERT_TRUE(FirstReconcileDone());
  graph_->SetReadNow(unread, false);
  graph_->MoveMessageNow(filed, "archive");
  Add("Arrived later", "arrived@example.org");
  graph_->ResetRecords();
  EXPECT_TRUE(ReconcileUntil([&] {
    return Rows("inbox", "subject = 'Unread again' AND is_read = 0") == 1 &&
           Rows("inbox", "subject = 'Filed elsewhere'") == 0 && Rows("inbox", "subject = 'Arrived later'") == 1 &&
           graph_->DeltasFromALink() > 0;
  })) << Rows("inbox", "subject = 'Unread again' AND is_read = 0")
      << " " << Rows("inbox", "subject = 'Filed elsewhere'") << " " << Rows("inbox", "subject = 'Arrived later'");

  // The user's actions: local at once, on the server through the queue.
  ASSERT_OK(mailbox_->MarkEmailRead(InboxEmailID("Mark me read")));
  ASSERT_OK(mailbox_->ArchiveEmail(InboxEmailID("Archive me")));
  EXPECT_EQ(Rows("inbox", "subject = 'Archive me'"), 0);
  EXPECT_TRUE(Eventually(
      [&] {
        auto r = graph_->GetMessage(read);
        auto a = graph_->GetMessage(archive);
        return r && r->is_read && a && a->folder_id == graph_->WellKnownID("archive");
      },
      60s))
      << "the read and the archive never reached the server: the read message is "
      << (graph_->GetMessage(read) && graph_->GetMessage(read)->is_read ? "read" : "unread or gone")
      << ", the archived one in folder \""
      << (graph_->GetMessage(archive) ? graph_->GetMessage(archive)->folder_id : std::string("(gone)")) << "\"";
  EXPECT_TRUE(QueueSettled());

  // A message from another device with a 20 MB attachment: too big for one
  // request, it goes up in chunks through an upload session.
  std::string data(20 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  std::string flat = encryption::Base64Encode(data), b64;
  for (size_t i = 0; i < flat.size(); i += 76) b64 += flat.substr(i, 76) + "\r\n";
  std::string raw = std::string("From: ann@outlook.com\r\nTo: bob@example.org\r\nSubject: Photos\r\n") +
                    "Message-ID: <photos-1@outlook.com>\r\nMIME-Version: 1.0\r\n" +
                    "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n" +
                    "All of them.\r\n--B\r\nContent-Type: application/octet-stream\r\n" +
                    "Content-Disposition: attachment; filename=photos.bin\r\n" +
                    "Content-Transfer-Encoding: base64\r\n\r\n" + b64 + "--B--\r\n";
  auto queued = send_->EnqueueRawSend(*account, {"bob@example.org"}, raw, "photos-1@outlook.com",
                                      send_->findSentFolder(*account));
  ASSERT_OK(queued);
  EXPECT_EQ(*queued, "queued");
  ASSERT_TRUE(Eventually([&] { return SentWith("photos-1@outlook.com") == 1; }, 120s))
      << "Sent Items holds " << SentWith("photos-1@outlook.com") << " copies of the message, not one; queued: "
      << Count("SELECT COUNT(*) FROM operations WHERE account_id = ? AND state != 'confirmed'", {account_});
  auto photos = graph_->GetMessage(graph_->SentIDs().front());
  ASSERT_EQ(photos->attachments.size(), 1u);
  EXPECT_TRUE(photos->attachments[0].data == data) << "the attachment arrives byte for byte";
  int puts = 0;
  for (const auto& r : graph_->Requests()) {
    if (r.method != "PUT") continue;
    ++puts;
    EXPECT_EQ(r.authorization, "") << "upload URLs never get the token";
  }
  EXPECT_GT(puts, 1);
  EXPECT_TRUE(QueueSettled());

  // The service sends, then its answer is lost: the drainer's next attempt
  // finds the message in Sent Items and does not send it again.
  size_t before = graph_->Requests().size();
  FakeGraphServer::Scripted lost;
  lost.status = 503;
  lost.after_serving = true;
  graph_->FailNext("POST", "/me/messages/", lost);
  send::SendComposeRequest req;
  req.AccountID = *account;
  req.Subject = "Lunch";
  req.Body = "Tomorrow at noon?";
  req.To = {"Bob Example <bob@example.org>"};
  req.MessageID = "<lunch-1@outlook.com>";
  ASSERT_OK(send_->SendCompose(&req));
  EXPECT_TRUE(QueueSettled());
  EXPECT_EQ(SentWith("lunch-1@outlook.com"), 1) << "delivered exactly once";
  std::vector<FakeGraphServer::Recorded> after = graph_->Requests();
  std::string first_post;
  for (size_t i = before; i < after.size() && first_post.empty(); ++i) {
    if (after[i].method == "POST" && after[i].target.rfind("/me/messages/", 0) == 0) first_post = after[i].target;
  }
  EXPECT_TRUE(first_post.size() > 5 && first_post.substr(first_post.size() - 5) == "/send")
      << "the lost answer was the send's: " << first_post;
  // The local copy shown at once converges with the server's copy.
  EXPECT_TRUE(ReconcileUntil([&] {
    return Rows("sent", "message_id = 'lunch-1@outlook.com'") == 1 &&
           Rows("sent", "message_id = 'lunch-1@outlook.com' AND uid > 0") == 1;
  })) << Rows("sent", "message_id = 'lunch-1@outlook.com'");
  EXPECT_LE(graph_->MaxInFlight(), 4);
}

}  // namespace
}  // namespace kestiva::services::e2e
