// An account served by the Microsoft Graph provider against the loopback
// Graph fake: a pass stores the Inbox, later mail arrives, and the session
// keeps the account in step from the mailbox delta (read elsewhere, moved
// away, deleted for good).
#include <gtest/gtest.h>

#include "core/db/accounts/settings.h"
#include "core/mailprovider/graph/provider.h"
#include "core/netguard/netguard.h"
#include "core/services/sync/fixture_test.h"
#include "testing/fake_graph/fake_graph.h"

namespace kestiva::services::sync {
namespace {

using namespace testing;

class FixedGraphToken : public mailprovider::graph::TokenSource {
 public:
  Result<std::string> AccessToken(const Context&) override { return std::string("graph-token"); }
};

class SyncGraphTest : public SyncServiceTest {
 protected:
  void SetUp() override {
    SyncServiceTest::SetUp();
    netguard::SetAllowPrivateForTesting(true);
    auto g = kestiva::testing::FakeGraphServer::Start();
    ASSERT_OK(g);
    graph_ = std::move(*g);
    std::string root = graph_->BaseURL();
    // A mailbox of its own per test: the folder cache is per address.
    static int n = 0;
    std::string address = "graph" + std::to_string(n++) + "@example.com";
    svc_->ProviderFactory = [root, address](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      mailprovider::graph::ProviderOptions o;
      o.base_url = root;
      return std::unique_ptr<mailprovider::MailProvider>(
          new mailprovider::graph::Provider(address, std::make_shared<FixedGraphToken>(), std::move(o)));
    };
    ASSERT_OK(db().Exec("UPDATE folders SET last_uid = 0 WHERE id = ?", {inbox_}));
  }
  std::string Add(const std::string& subject, bool read = false, const char* folder = "inbox") {
    kestiva::testing::FakeGraphServer::Message m;
    m.folder = folder;
    m.subject = subject;
    m.from = "ann@example.com";
    m.from_name = "Ann Example";
    m.to = {"me@example.com"};
    m.is_read = read;
    m.internet_message_id = "<" + subject + "@example.com>";
    m.received = std::chrono::system_clock::now() - std::chrono::minutes(10);
    return graph_->AddMessage(m);
  }
  int64_t Rows(const std::string& where = "1") {
    return Count("SELECT COUNT(*) FROM emails WHERE folder_id = ? AND is_deleted = 0 AND " + where, {inbox_});
  }

  std::unique_ptr<kestiva::testing::FakeGraphServer> graph_;
};

TEST_F(SyncGraphTest, PassesStoreTheInboxAndNewMail) {
  Add("First");
  Add("Second", true);
  Add("Elsewhere", false, "archive");
  ASSERT_OK(svc_->TriggerSync(account_));
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(Rows("subject = 'First' AND is_read = 0"), 1);
  EXPECT_EQ(Rows("subject = 'Second' AND is_read = 1"), 1);

  Add("Third");
  ASSERT_OK(svc_->TriggerSync(account_));
  EXPECT_EQ(Rows(), 3);
  EXPECT_EQ(Rows("subject = 'Third'"), 1);
}

TEST_F(SyncGraphTest, TheSessionFollowsTheMailboxDelta) {
  std::string read_later = Add("ReadLater");
  std::string goes = Add("GoesAway");
  std::string moves = Add("MovesAway");
  svc_->startLoop(account_);
  ASSERT_TRUE(Eventually([&] { return svc_->session(account_) && Rows() == 3; })) << "rows " << Rows();
  auto reconcile_until = [&](const std::function<bool()>& cond) {
    return Eventually([&] {
      if (auto s = svc_->session(account_)) s->TriggerReconcile();
      return cond();
    });
  };
  // The first reconcile walks the folders and takes the delta cursor. It is
  // asked for once, so that no delta runs inside its walk; once it has
  // finished, the changes below have to come through the delta.
  svc_->session(account_)->TriggerReconcile();
  ASSERT_TRUE(Eventually([&] {
    auto cursor = db::GetGmailHistoryCursor(db(), account_);
    return svc_->session(account_)->Snapshot().LastReconciledAt && cursor && !cursor->empty();
  }));

  graph_->SetReadNow(read_later, true);
  graph_->DeleteMessageNow(goes);
  graph_->MoveMessageNow(moves, "archive");
  graph_->ResetRecords();
  EXPECT_TRUE(reconcile_until([&] {
    return Rows("subject = 'ReadLater' AND is_read = 1") == 1 && Rows("subject = 'GoesAway'") == 0 &&
           Rows("subject = 'MovesAway'") == 0 && graph_->DeltasFromALink() > 0;
  })) << Rows("subject = 'ReadLater' AND is_read = 1")
      << " " << Rows("subject = 'GoesAway'") << " " << Rows("subject = 'MovesAway'");
  EXPECT_LE(graph_->MaxInFlight(), 4);
  ASSERT_OK(svc_->StopSync(account_));
}

}  // namespace
}  // namespace kestiva::services::sync
