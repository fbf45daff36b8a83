/*
 * Records events of chosen ages and checks the summary, pruning, listing order and the last-sync
 * stamp on the folder. Ages are counted back from the real clock, whereas the functions under test
 * measure from the database's clock, so the two have to agree. Offsets of whole hours on either
 * side of a limit leave room for the time a test takes to run.
 */
#include "core/db/accounts/sync_events.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

class SyncEventsTest : public MailStoreTest {
 protected:
  // Builds a successful single-attempt event that tests then alter. Without a folder it is an
  // event of the account, which leaves the folder columns alone.
  SyncEvent Ev(const std::string& op, std::chrono::hours ago, std::optional<int64_t> folder = std::nullopt) {
    SyncEvent ev;
    ev.AccountID = account_;
    ev.FolderID = folder;
    ev.OpType = op;
    ev.StartedAt = FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(RealClock().Now() - ago));
    ev.Status = "success";
    ev.Attempts = 1;
    return ev;
  }
  // Uses EXPECT because ASSERT can only be used in functions returning void; after a failed insert
  // the test goes on with id 0.
  int64_t Add(const SyncEvent& ev) {
    auto id = InsertSyncEvent(db(), ev);
    EXPECT_OK(id);
    return id ? *id : 0;
  }
};

TEST_F(SyncEventsTest, EmptyAccount) {
  auto list = ListSyncEventsByAccount(db(), account_, 0, 0);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto s = GetAccountSyncSummary(db(), account_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->AccountID, account_);
  EXPECT_EQ(s->EventsLast24h, 0);
  EXPECT_EQ(s->AddedLast24h, 0);
  EXPECT_EQ(s->FailedLast24h, 0);
  EXPECT_EQ(s->RetriedLast24h, 0);
  EXPECT_EQ(s->LastEventAt, "");
  EXPECT_EQ(s->LastReconcileAt, "");
}

TEST_F(SyncEventsTest, SummaryCountsTheLastDay) {
  SyncEvent added = Ev("forward_sync", std::chrono::hours(1));
  added.CountAdded = 7;
  Add(added);
  SyncEvent failed = Ev("seed", std::chrono::hours(2));
  failed.Status = "failed";
  Add(failed);
  SyncEvent retried = Ev("seed", std::chrono::hours(3));
  retried.Attempts = 3;
  Add(retried);
  // One hour outside the window, so it must not raise the count of 3. The reconcile below is far
  // outside and may appear only as LastReconcileAt.
  Add(Ev("forward_sync", std::chrono::hours(25)));
  SyncEvent old_reconcile = Ev("reconcile", std::chrono::hours(24 * 30));
  Add(old_reconcile);

  auto s = GetAccountSyncSummary(db(), account_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->EventsLast24h, 3);
  EXPECT_EQ(s->AddedLast24h, 7);
  EXPECT_EQ(s->FailedLast24h, 1);
  EXPECT_EQ(s->RetriedLast24h, 1);
  // The newest event is the one recorded first, so this value follows start time and not insertion
  // order.
  EXPECT_EQ(s->LastEventAt, added.StartedAt);
  EXPECT_EQ(s->LastReconcileAt, old_reconcile.StartedAt);

  // Pruning at the default 90 days keeps them all; at 1 day only the recent.
  ASSERT_FALSE(PruneSyncEvents(db(), -1));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events"), 5);
  // One day past the default limit. The prune with 0 removes this event alone, bringing six rows
  // back to five.
  Add(Ev("seed", std::chrono::hours(24 * 91)));
  ASSERT_FALSE(PruneSyncEvents(db(), 0));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events"), 5);
  // A limit of one day drops the events aged 25 hours and 30 days, and the three from the last few
  // hours remain.
  ASSERT_FALSE(PruneSyncEvents(db(), 1));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events"), 3);
}

TEST_F(SyncEventsTest, ListingOrderLimitAndFolderStamp) {
  SyncEvent failed = Ev("forward_sync", std::chrono::hours(2), inbox_);
  failed.Status = "failed";
  failed.ErrorCode = "timeout";
  failed.ErrorMessage = "read timed out";
  failed.SnapshotLastUID = 41;
  int64_t first = Add(failed);
  // The comparison is made in SQL and yields 1 or 0, so Count can check a text column.
  EXPECT_EQ(Count("SELECT last_sync_error_code = 'timeout' FROM folders WHERE id = ?", {inbox_}), 1);

  SyncEvent ok = Ev("forward_sync", std::chrono::hours(2), inbox_);  // same start: higher id first
  int64_t second = Add(ok);
  // The success carries no error code, and the stamp writes that as NULL; otherwise the folder
  // would show success beside the earlier "timeout".
  EXPECT_EQ(Count("SELECT last_sync_error_code IS NULL AND last_sync_status = 'success' FROM folders WHERE id = ?",
                  {inbox_}),
            1);
  // Recorded last without a folder: it leads the account's list but is absent from the inbox's,
  // which keeps two.
  Add(Ev("connect", std::chrono::hours(1)));

  auto all = ListSyncEventsByAccount(db(), account_, 0, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].OpType, "connect");
  EXPECT_EQ((*all)[1].ID, second);
  EXPECT_EQ((*all)[2].ID, first);
  EXPECT_EQ((*all)[2].SnapshotLastUID, 41);
  EXPECT_EQ(ListSyncEventsByAccount(db(), account_, inbox_, 0)->size(), 2u);
  EXPECT_EQ(ListSyncEventsByAccount(db(), account_, 0, 1)->size(), 1u);
  // These bring the account to 108 events, past the default limit of 100. The vector in all was
  // read earlier and still holds the first three.
  for (int i = 0; i < 105; ++i) Add(Ev("seed", std::chrono::hours(5)));
  EXPECT_EQ(ListSyncEventsByAccount(db(), account_, 0, 0)->size(), 100u);
  EXPECT_EQ((*all)[0].FolderID, std::nullopt);
  EXPECT_EQ((*all)[0].ErrorCode, std::nullopt);
  EXPECT_EQ((*all)[2].FolderID, inbox_);
  EXPECT_EQ((*all)[2].ErrorMessage, "read timed out");
}

}  // namespace
}  // namespace kestiva::db
