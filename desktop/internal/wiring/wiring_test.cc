/*
 * Runs the hooks the program installs against a mail store fixture, calling each one directly
 * instead of starting the program. The pool test replaces both the clock and the provider, so a
 * long wait costs no real time. The other tests put rows into the fixture's store, call the hook
 * and check what it returns or what the rows hold afterwards. Rows that a hook must leave out or
 * leave alone sit beside those it must pick, so a hook that takes everything fails too.
 */
#include "desktop/internal/wiring/wiring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/log_capture.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/messages/emails.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/mailprovider/unsupported_provider_test.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/sync_service.h"

namespace kestiva::wiring {
namespace {

class WiringTest : public db::MailStoreTest {};

// A provider whose connect takes 21 s of the test's clock.
class SlowConnect : public mailprovider::testing::UnsupportedProvider {
 public:
  explicit SlowConnect(FakeClock* clock) : clock_(clock) {}
  Error Connect(const Context&) override {
    // The clock moves while the lease is waiting for its connection: 21 s is just past the 20 s
    // limit, so the wait counts as stalled.
    clock_->Advance(std::chrono::seconds(21));
    return {};
  }
  Error Ping(const Context&) override { return {}; }
  Error Close() override { return {}; }

 private:
  // Borrowed: the test's clock must outlive the pool that holds this provider.
  FakeClock* clock_;
};

TEST_F(WiringTest, APoolLeaseThatWaited20SecondsDumpsEveryThreadsStack) {
  FakeClock clock;
  auto opts = PoolOptions(&clock);
  opts.start_reaper = false;
  auto pool = services::sync::ConnPool::NewConnPool(db_, std::move(opts));
  pool->SetProviderFactory([&clock](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
    return std::unique_ptr<mailprovider::MailProvider>(std::make_unique<SlowConnect>(&clock));
  });
  LogCapture log;
  auto lease = pool->Lease(Context(), account_);
  // A stalled lease is reported, not refused: it must still succeed.
  ASSERT_OK(lease);
  (*lease)->Release();
  // Read before Close, so the line cannot come from the pool's shutdown.
  EXPECT_NE(log.Text().find("STALL WATCHDOG: imap pool lease stalled acct=" + std::to_string(account_)),
            std::string::npos)
      << log.Text();
  pool->Close();
}

TEST_F(WiringTest, TheTabSweepFindsFilesAndKeepsConversationsTogether) {
  services::sync::SyncService sync;
  sync.DB = db_;
  InstallTabSweep(sync);
  // Calling an empty std::function throws, so the test stops here if a hook was not installed.
  ASSERT_TRUE(sync.UncategorizedTabRowIDs && sync.CategorizeContext && sync.UnifyFiledThreads);
  Insert({.id = "lost", .thread_id = std::string("t1"), .split_inbox_id = std::nullopt, .subject = "Lunch?"});
  Insert({.id = "filed", .thread_id = std::string("t2"), .split_inbox_id = std::string("imbox")});

  auto ids = sync.UncategorizedTabRowIDs(account_, 300);
  ASSERT_OK(ids);
  // "filed" already has a tab and is left out; "lost", with a null one, is the sole candidate.
  EXPECT_EQ(*ids, std::vector<std::string>{"lost"});
  // Two steps: the account's context is loaded here and may fail, then the resolver it yields is
  // applied to a message and its folder.
  auto resolve = sync.CategorizeContext(account_);
  ASSERT_OK(resolve);
  auto row = db::GetEmail(db(), "lost");
  ASSERT_OK(row);
  auto folder = db::GetFolderByID(db(), inbox_);
  ASSERT_OK(folder);
  EXPECT_FALSE((*resolve)(*row, *folder).empty()) << "inbox mail always has a tab";
  EXPECT_OK(sync.UnifyFiledThreads(account_, {"t1"}));

  // An unknown account must give an error rather than a resolver that files nothing.
  auto missing = sync.CategorizeContext(account_ + 1000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "account " + std::to_string(account_ + 1000) + " not found");
}

// The repair is asked for one account whose hub-synced mail was never
// sorted here: that account's mail gets its tabs, and the other accounts of
// its group, which nothing asked about, are left as they are.
TEST_F(WiringTest, TheCloudCategorizeRepairSortsTheOneAccountItIsAskedFor) {
  services::sync::SyncService sync;
  sync.DB = db_;
  services::sync::history::HistoryService history(sync);
  const int64_t other = AddAccount("other@example.com");
  const int64_t other_inbox = AddFolder(other, "INBOX", "inbox");
  Insert({.id = "mine", .split_inbox_id = std::nullopt, .subject = "Lunch?"});
  Insert({.id = "theirs", .account = other, .folder = other_inbox, .split_inbox_id = std::nullopt});

  auto repair = CloudCategorizeRepair(history);
  // The repair returns nothing, so its outcome is read from the rows.
  repair(account_);
  EXPECT_NE(Col("mine", "split_inbox_id"), "<null>") << "the account's inbox mail has a tab";
  EXPECT_EQ(Col("theirs", "split_inbox_id"), "<null>") << "another account of the group is not touched";
}

TEST_F(WiringTest, StartUpWorkSkipsCloudAccountsAndAccountsWithoutACredential) {
  const int64_t with_password = account_;
  ASSERT_OK(db::CreateAccountCredential(db(), with_password, "password", std::string("secret"), std::nullopt, std::nullopt));
  const int64_t cloud = AddAccount("cloud@example.com");
  // This account has a credential as well, so cloud mode alone can be what excludes it.
  ASSERT_OK(db::CreateAccountCredential(db(), cloud, "password", std::string("secret"), std::nullopt, std::nullopt));
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {cloud}));
  // Local but without a credential: the opposite case to the cloud account.
  AddAccount("nothing@example.com");
  const int64_t second = AddAccount("second@example.com");
  ASSERT_OK(db::CreateAccountCredential(db(), second, "password", std::string("secret"), std::nullopt, std::nullopt));
  EXPECT_EQ(LocalAccountIDs(db()), (std::vector<int64_t>{with_password, second}));
}

TEST_F(WiringTest, TheContactIndexRebuildsFromTheGroupsMail) {
  Insert({.id = "m1", .sender = "ann@example.com"});
  Insert({.id = "m2", .sender = "bob@example.com"});
  auto n = ContactIndexer(db_)(group_);
  ASSERT_OK(n);
  // A lower bound: both senders must be counted, while the exact total is left open.
  EXPECT_GE(*n, 2);
}

}  // namespace
}  // namespace kestiva::wiring
