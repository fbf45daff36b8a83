// Blocking senders' mail and muting conversations.
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/senders/decisions.h"
#include "core/db/senders/inbox_suggestions.h"
#include "core/services/mailbox/fixture_test.h"

namespace kestiva::services::mailbox {
namespace {

using namespace std::chrono_literals;

// Fixture for blocking and muting: it gives the account a folder of type "blocked" and records
// each call of the mute sync hook in mute_sync_. The tests act through svc_ or the free functions,
// then check folders, columns, queued operations and events.
class BlockTest : public MailboxTest {
 protected:
  void SetUp() override {
    MailboxTest::SetUp();
    blocked_ = AddFolder(account_, "Kestiva/Blocked", "blocked");
  }
  void Tune(Options& o) override {
    o.thread_mute_sync = [this](int64_t, const std::string& key, bool deleted) {
      mute_sync_.push_back(key + (deleted ? " deleted" : ""));
    };
  }
  // Each message gets its own provider id from the counter ("1:1", "1:2" and so on). An empty
  // timestamp keeps the TestMsg default.
  void FromSender(const std::string& id, int64_t folder, const std::string& sender, const std::string& timestamp = "") {
    db::TestMsg m;
    m.id = id;
    m.folder = folder;
    m.sender = sender;
    m.provider_message_id = "1:" + std::to_string(++next_uid_);
    if (!timestamp.empty()) m.timestamp = timestamp;
    Insert(m);
  }
  // Whole seconds in RFC 3339, the same form recentIDsBySender gives its cutoff.
  std::string DaysAgo(int days) {
    return FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(RealClock().Now() - days * 24h));
  }
  int64_t blocked_ = 0;
  std::vector<std::string> mute_sync_;
};

TEST_F(BlockTest, BlockingMovesOnlyMailOutsideTheProtectedFolders) {
  struct Case {
    const char* type;  // nullptr: a folder without a type
    bool moves;
  };
  // The flag is false for the types MoveEmailsToBlocked skips. A folder without a type fails its
  // FolderType check and so counts as movable, like "custom".
  const std::vector<Case> cases = {
      {"inbox", true},    {"custom", true},   {nullptr, true},     {"sent", false},
      {"spam", false},    {"trash", false},   {"drafts", false},   {"archive", false},
      {"snoozed", false}, {"starred", false}, {"all_mail", false}, {"important", false},
  };
  std::vector<std::pair<std::string, bool>> expect;
  int n = 0;
  for (const auto& c : cases) {
    std::string name = std::string("F") + std::to_string(n);
    int64_t folder = c.type ? AddFolder(account_, name, std::string(c.type)) : AddFolder(account_, name, std::nullopt);
    std::string id = "b" + std::to_string(n++);
    // Stored in mixed case but blocked in lower case below, so the sender lookup has to ignore
    // case.
    FromSender(id, folder, "Spammer@Junk.example");
    expect.emplace_back(id, c.moves);
  }
  FromSender("keep", inbox_, "friend@example.org");
  svc_->BlockSenderMail(account_, "spammer@junk.example");
  for (size_t i = 0; i < expect.size(); ++i)
    EXPECT_EQ(FolderOf(expect[i].first) == blocked_, expect[i].second) << (cases[i].type ? cases[i].type : "none");
  EXPECT_NE(FolderOf("keep"), blocked_);
  auto ops = Ops();
  // One operation for each row marked true: inbox, custom and the untyped folder.
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].batch, ops[2].batch) << "one block is one batch";
  // Three messages moved but one refresh, because the event is sent after the loop.
  EXPECT_EQ(events_.Take(), (std::vector<std::string>{R"(emails:new {"refresh":true})"}));

  // Again: nothing left to move, no event.
  svc_->BlockSenderMail(account_, "spammer@junk.example");
  // The moved rows now sit in a "blocked" folder, which is itself a skipped type, so the moved
  // count stays 0.
  EXPECT_TRUE(events_.Take().empty());
}

TEST_F(BlockTest, RecentBlockLeavesOlderMailAndUnblockRestoresOnlyTheBlockedFolder) {
  // The recent window is 30 days: 2 days old falls inside it, 31 days outside.
  FromSender("new", inbox_, "x@y.example", DaysAgo(2));
  FromSender("old", inbox_, "x@y.example", DaysAgo(31));
  FromSender("arch", archive_, "x@y.example", DaysAgo(1));
  svc_->BlockSenderMailRecent(account_, "x@y.example");
  EXPECT_EQ(FolderOf("new"), blocked_);
  EXPECT_EQ(FolderOf("old"), inbox_);
  svc_->BlockSenderMail(account_, "x@y.example");
  EXPECT_EQ(FolderOf("old"), blocked_);
  // Confirmed before unblocking, so the restores meet finished moves. A move still open would
  // matter to restoreBlockedIDs, which also brings back mail bound for Blocked.
  ConfirmAllOps();

  svc_->UnblockSenderMailRecent(account_, "x@y.example");
  EXPECT_EQ(FolderOf("new"), inbox_);
  EXPECT_EQ(FolderOf("old"), blocked_);
  svc_->UnblockSenderMail(account_, "x@y.example");
  EXPECT_EQ(FolderOf("old"), inbox_);
  // The block skipped the archived message, so it has neither a Blocked folder nor an open move
  // into one, and the unblock passes it over.
  EXPECT_EQ(FolderOf("arch"), archive_);
}

TEST_F(BlockTest, ReconcileAppliesEveryBlockedSender) {
  // The stored "block" decision is what puts this sender on the list that reconciling walks; the
  // other sender has none.
  ASSERT_OK(db::UpsertSenderPreference(db(), account_, "a@block.example", "block", "user"));
  FromSender("m1", inbox_, "a@block.example");
  FromSender("m2", inbox_, "b@fine.example");
  svc_->ReconcileBlockedSenders(account_);
  EXPECT_EQ(FolderOf("m1"), blocked_);
  EXPECT_EQ(FolderOf("m2"), inbox_);
}

TEST_F(BlockTest, MutingMarksTheThreadReadArchivesItAndSyncsTheKey) {
  Add("m1", 0, " T ");
  Add("m2", custom_, " T ");
  Add("lone");
  // A message without a thread can't be muted and gives its own error, distinct from the no-rows
  // error for an unknown id.
  ASSERT_TRUE(db().Exec("UPDATE emails SET thread_id = NULL WHERE id = 'lone'"));
  EXPECT_EQ(svc_->MuteThread("lone", true).Message(), "mute: email lone has no thread");
  EXPECT_TRUE(Is(svc_->MuteThread("nope", true), db::kErrNoRows));

  ASSERT_OK(svc_->MuteThread("m1", true));
  // Muted through m1 but read through m2: the state belongs to the thread, not to one message.
  EXPECT_TRUE(*svc_->IsThreadMuted("m2"));
  EXPECT_FALSE(*svc_->IsThreadMuted("lone"));
  // The key carries the trimmed thread id. Exactly one entry also shows that the two failed mutes
  // above never reached the hook.
  EXPECT_EQ(mute_sync_, (std::vector<std::string>{"me@example.com|T"}));

  ASSERT_OK(svc_->MuteThread("m1", false));
  EXPECT_FALSE(*svc_->IsThreadMuted("m1"));
  EXPECT_EQ(mute_sync_.back(), "me@example.com|T deleted");
}

TEST_F(BlockTest, MuteArchivesAndMarksRead) {
  Add("m1", 0, "T");
  // Outside the inbox on purpose: muting archives the thread's mail from other folders too.
  Add("m2", custom_, "T");
  ASSERT_OK(svc_->MuteThread("m1", true));
  for (const char* id : {"m1", "m2"}) {
    EXPECT_EQ(FolderOf(id), archive_) << id;
    EXPECT_EQ(Col(id, "is_read"), "1") << id;
    EXPECT_TRUE(IsDone(id)) << id;
  }
  // Unmuting leaves the thread where it is.
  ASSERT_OK(svc_->MuteThread("m1", false));
  EXPECT_EQ(FolderOf("m1"), archive_);
  EXPECT_EQ(Col("m1", "is_read"), "1");
}

TEST_F(BlockTest, ArrivalsOfMutedThreadsAreEnforcedOncePerThread) {
  ASSERT_OK(db::SetThreadMuted(db(), account_, "T", true));
  std::vector<std::string> calls;
  auto hook = [&](int64_t a, const std::string& t) { calls.push_back(std::to_string(a) + ":" + t); };
  std::vector<db::EmailDB> batch(3);
  batch[0].ThreadID = "T";
  batch[1].ThreadID = "U";
  batch[2].ThreadID = "T";
  enforceMutedArrivals(db(), account_, batch, hook);
  // T appears twice in the batch but is reported once, and U is not muted.
  EXPECT_EQ(calls, (std::vector<std::string>{std::to_string(account_) + ":T"}));
  calls.clear();
  // Rows with no thread id, and then account 0 with a batch that does hold T, both leave the hook
  // uncalled.
  enforceMutedArrivals(db(), account_, std::vector<db::EmailDB>(2), hook);
  enforceMutedArrivals(db(), 0, batch, hook);
  EXPECT_TRUE(calls.empty());

  // The enforcement itself (run inline without a task registry).
  Add("late", 0, "T");
  svc_->EnforceMutedThreadNow(account_, "T");
  EXPECT_EQ(FolderOf("late"), archive_);
  EXPECT_EQ(Col("late", "is_read"), "1");
}

TEST_F(BlockTest, SyncedMuteKeys) {
  // A key has the form "email|thread". One with no bar, a blank thread or an unknown account is
  // ignored with applied false, not returned as an error.
  auto bad = ApplySyncedThreadMute(db(), "no-bar", true);
  ASSERT_OK(bad);
  EXPECT_FALSE(bad->applied);
  auto blank = ApplySyncedThreadMute(db(), "me@example.com|  ", true);
  ASSERT_OK(blank);
  EXPECT_FALSE(blank->applied);
  auto unknown = ApplySyncedThreadMute(db(), "who@else.example|T", true);
  ASSERT_OK(unknown);
  EXPECT_FALSE(unknown->applied);
  // The address matches whatever its case, and the thread id is trimmed from " T " to "T" before
  // the mute is stored.
  auto ok = ApplySyncedThreadMute(db(), "ME@Example.COM| T ", true);
  ASSERT_OK(ok);
  EXPECT_TRUE(ok->applied);
  EXPECT_EQ(ok->account_id, account_);
  EXPECT_EQ(ok->thread_id, "T");
  EXPECT_TRUE(*db::IsThreadMuted(db(), account_, "T"));
}

}  // namespace
}  // namespace kestiva::services::mailbox
