/*
 * Runs the conversation settler against a real mail store and reads the tab column back
 * afterwards. The fixture stores one sender as "vip" and installs the security-code hook. Each
 * test then inserts messages with deliberately stale tabs and settles them through
 * recomputeThreadTabs, settleEmailThread or a hand-driven tabSettler. The last of these follows
 * the order the class needs: messages are added, then unified, then written.
 */
#include "core/services/tabs/resolve/settle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db/senders/decisions.h"
#include "core/db/tabs/first_contact.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::services::tabs {
namespace {

class SettleTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    ASSERT_OK(db::UpsertSenderPreference(db(), account_, "boss@partner.com", "vip", "user"));
    // The hook is set through a free function, not on the fixture object, so it outlives the test
    // unless TearDown clears it.
    InstallSecurityCodeHook();
  }
  void TearDown() override {
    db::SetSecurityCodeHook(nullptr);
    MailStoreTest::TearDown();
  }
  std::string Tab(const std::string& id) { return Col(id, "split_inbox_id"); }
  // Built from the database when called, so a test inserts its rows first. EXPECT_OK is used
  // because gtest's ASSERT macros only work in functions returning void.
  catContext Ctx() {
    auto a = db::GetAccount(db(), account_);
    EXPECT_OK(a);
    return loadCatContext(db(), *a);
  }
};

// The members are recomputed by the walk, unified by rank, and every
// message whose tab changed is written, eligible or not.
TEST_F(SettleTest, RecomputesUnifiesAndWrites) {
  Insert({.id = "vip", .thread_id = "t", .split_inbox_id = "feed", .subject = "Plans", .sender = "boss@partner.com"});
  Insert({.id = "news",
          .thread_id = "t",
          .split_inbox_id = "imbox",
          .subject = "Weekly digest",
          .sender = "x@paper.example"});
  Insert({.id = "done", .thread_id = "t", .split_inbox_id = "imbox", .sender = "y@other.example"});
  Insert({.id = "manual", .thread_id = "t", .split_inbox_id = "paper_trail", .sender = "z@other.example"});
  Insert({.id = "code",
          .thread_id = "t",
          .split_inbox_id = "feed",
          .subject = "Your verification code",
          .sender = "auth@service.example"});
  Insert({.id = "elsewhere", .thread_id = "u", .split_inbox_id = "feed", .sender = "boss@partner.com"});
  ASSERT_OK(db().Exec("INSERT INTO email_marks_done (email_id, done_at) VALUES ('done', 'x')"));
  ASSERT_OK(
      db().Exec("INSERT INTO email_manual_split_inbox (email_id, split_inbox_id, set_at) "
                "VALUES ('manual', 'paper_trail', 'x')"));

  catContext ctx = Ctx();
  auto n = recomputeThreadTabs(&db(), account_, {"t"}, ctx);
  ASSERT_OK(n);
  // "vip", "news", "done" and "code" each end with a tab other than the stored one, which makes
  // four. "manual" already holds its final tab, so it is not written.
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(Tab("vip"), "vip");
  EXPECT_EQ(Tab("news"), "vip");
  EXPECT_EQ(Tab("done"), "<null>");         // the walk files a done message nowhere
  EXPECT_EQ(Tab("manual"), "paper_trail");  // keeps its tab and does not pull
  EXPECT_EQ(Tab("code"), "imbox");          // security code stays in "imbox"
  EXPECT_EQ(Tab("elsewhere"), "feed");      // another conversation
  // The second run recomputes the same tabs and finds them stored, so settling twice changes
  // nothing.
  auto again = recomputeThreadTabs(&db(), account_, {"t"}, ctx);
  ASSERT_OK(again);
  EXPECT_EQ(*again, 0);
}

TEST_F(SettleTest, SettleOneMessagesConversation) {
  Insert({.id = "lone", .split_inbox_id = "feed", .sender = "boss@partner.com"});
  Insert({.id = "a", .thread_id = "t", .split_inbox_id = "feed", .sender = "boss@partner.com"});
  Insert({.id = "b", .thread_id = "t", .split_inbox_id = "feed", .subject = "Daily brief", .sender = "q@r.example"});
  settleEmailThread(&db(), "lone");  // no conversation: nothing written
  EXPECT_EQ(Tab("lone"), "feed");
  settleEmailThread(&db(), "b");
  EXPECT_EQ(Tab("a"), "vip");
  EXPECT_EQ(Tab("b"), "vip");
  // Neither an unknown id nor a null database may crash. The function returns nothing, so getting
  // past these calls is the whole check.
  settleEmailThread(&db(), "missing");
  settleEmailThread(nullptr, "b");
}

TEST_F(SettleTest, SettlerKeepsToItsAccount) {
  int64_t other = AddAccount("other@example.com");
  int64_t other_inbox = AddFolder(other, "INBOX", "inbox");
  Insert({.id = "mine", .thread_id = "t", .split_inbox_id = "feed", .sender = "boss@partner.com"});
  Insert({.id = "theirs",
          .account = other,
          .folder = other_inbox,
          .thread_id = "t",
          .split_inbox_id = "feed",
          .sender = "boss@partner.com"});
  catContext ctx = Ctx();
  tabSettler s(db(), singleAccountCat(account_, &ctx));
  // The provider has no context for the other account, so an existing message gets the same answer
  // as the unknown "nope" below.
  EXPECT_EQ(s.addID("theirs"), std::make_pair(false, false));
  EXPECT_EQ(s.addID("mine"), std::make_pair(true, true));
  // Adding a message again repeats its first answer. The single write counted below shows that it
  // is not queued twice, even after addThreads meets it once more.
  EXPECT_EQ(s.addID("mine"), std::make_pair(true, true));
  EXPECT_EQ(s.addID("nope"), std::make_pair(false, false));
  ASSERT_OK(s.addThreads(account_, {"t"}));
  s.unify(account_, {"t"});
  EXPECT_EQ(s.write("test"), 1);
  EXPECT_EQ(Tab("theirs"), "feed");
  // Account 0 is answered with zero writes, not with an error.
  auto none = recomputeThreadTabs(&db(), 0, {"t"}, ctx);
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0);
}

}  // namespace
}  // namespace kestiva::services::tabs
