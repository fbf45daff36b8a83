// The edition's store queries over a real database file.
#include "core/db/views/edition/edition.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/assert_ok.h"
#include "core/db/testing/lists_fixture_test.h"

namespace kestiva::db {
namespace {

// The one-day window most tests here share. The end is exclusive, so a message at exactly kFrom
// belongs to the day and one at exactly kTo does not. Both keep the whole-second "Z" form that the
// queries require of their bounds.
const std::string kFrom = "2025-03-10T00:00:00Z";
const std::string kTo = "2025-03-11T00:00:00Z";

// Mail goes to account_ unless a test says otherwise. A message for other_ needs both its account
// and a folder of that account set, so the tests add an inbox there first.
class EditionStoreTest : public ListsTest {
 protected:
  void SetUp() override {
    ListsTest::SetUp();
    other_ = AddAccount("other@example.com");
  }
  // Sets only the id, tab and time. The expected counts rely on the remaining defaults being an
  // unread, live message, so a test changes those fields on the returned value before it calls
  // Put.
  Msg Feed(const std::string& id, const std::string& ts) {
    Msg m;
    m.id = id;
    m.tab = std::string("feed");
    m.ts = ts;
    return m;
  }
  // Keeps the query's own order, so comparing the result checks the sorting as well as the
  // membership. A failed query is recorded as a test failure and gives an empty list, which avoids
  // reading a missing result. The limit of 100 is far above what the tests put in the window.
  std::vector<std::string> WindowIDs(bool unread_only = false) {
    auto rows = unread_only ? ListEditionUnreadRows(Context(), db(), "feed", {account_}, 100, kFrom, kTo)
                            : ListEditionRows(Context(), db(), "feed", {account_}, 100, kFrom, kTo);
    EXPECT_OK(rows);
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.ID);
    }
    return out;
  }
  int64_t other_ = 0;
};

TEST_F(EditionStoreTest, TheWindowHoldsTheTabsAwakeMailInOrdinaryFolders) {
  Put(Feed("in", "2025-03-10T09:00:00Z"));
  Msg same_time = Feed("same-later-uid", "2025-03-10T09:00:00Z");
  // With equal times the higher uid comes first, so this message must be listed ahead of "in"
  // although it was put later.
  same_time.uid = 99999;
  Put(same_time);
  Msg read = Feed("read", "2025-03-10T08:00:00Z");
  read.read = true;
  Put(read);
  Put(Feed("edge-from", kFrom));
  Put(Feed("edge-to", kTo));
  // Its own time lies inside the window; the unfired snooze is what keeps it out.
  Put(Feed("pending", "2025-03-10T07:00:00Z"));
  Snooze("pending", "2025-03-20T00:00:00Z");
  Msg archived = Feed("archived", "2025-03-10T06:00:00Z");
  archived.folder = F("archive");
  Put(archived);
  // Fails twice on its own: it is dated the day before the window and sits in the archive. The
  // fired reminder moves its effective time to 05:00 on the 10th and lifts the folder rule, so it
  // sorts between "read" at 08:00 and "edge-from" at midnight.
  Msg reminded = Feed("reminded", "2025-03-09T06:00:00Z");
  reminded.folder = F("archive");
  Put(reminded);
  Snooze("reminded", "2025-03-10T05:00:00Z", "reminder", "2025-03-10T05:00:00Z");
  for (const char* type : {"sent", "drafts", "spam", "trash", "blocked"}) {
    Msg m = Feed(std::string("in-") + type, "2025-03-10T04:00:00Z");
    m.folder = F(type);
    Put(m);
  }
  Msg deleted = Feed("deleted", "2025-03-10T03:00:00Z");
  deleted.deleted = true;
  Put(deleted);
  Msg other_tab = Feed("other-tab", "2025-03-10T03:00:00Z");
  other_tab.tab = std::string("imbox");
  Put(other_tab);
  // Differs from a matching message only by its account, so it is absent from the counts for
  // account_ alone and raises the total from 5 to 6 once other_ is asked for too.
  Msg other_account = Feed("other-account", "2025-03-10T03:00:00Z");
  other_account.account = other_;
  other_account.folder = AddFolder(other_, "INBOX", std::string("inbox"));
  Put(other_account);

  EXPECT_EQ(WindowIDs(), (std::vector<std::string>{"same-later-uid", "in", "read", "reminded", "edge-from"}));
  EXPECT_EQ(WindowIDs(true), (std::vector<std::string>{"same-later-uid", "in", "reminded", "edge-from"}));
  auto counts = EditionWindowCounts(Context(), db(), "feed", {account_}, kFrom, kTo);
  ASSERT_OK(counts);
  EXPECT_EQ(counts->Messages, 5);
  EXPECT_EQ(counts->Unread, 4);
  auto limited = ListEditionRows(Context(), db(), "feed", {account_}, 2, kFrom, kTo);
  ASSERT_OK(limited);
  EXPECT_EQ(limited->size(), 2u);
  auto both = EditionWindowCounts(Context(), db(), "feed", {account_, other_}, kFrom, kTo);
  ASSERT_OK(both);
  EXPECT_EQ(both->Messages, 6);
}

TEST_F(EditionStoreTest, NoAccountsAskNothing) {
  Put(Feed("in", "2025-03-10T09:00:00Z"));
  // A closed store answers every query with an error: these never ask.
  ASSERT_OK(db().Close());
  auto rows = ListEditionRows(Context(), db(), "feed", {}, 10, kFrom, kTo);
  ASSERT_OK(rows);
  EXPECT_TRUE(rows->empty());
  // Here an account is given, so the zero limit alone must stop the query.
  auto none = ListEditionRows(Context(), db(), "feed", {account_}, 0, kFrom, kTo);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  auto counts = EditionWindowCounts(Context(), db(), "feed", {}, kFrom, kTo);
  ASSERT_OK(counts);
  EXPECT_EQ(counts->Messages, 0);
  auto near = EditionNeighbor(Context(), db(), "feed", {}, true, kFrom, "");
  ASSERT_OK(near);
  EXPECT_EQ(*near, "");
  auto marked = MarkEditionRead(Context(), db(), "feed", {}, kFrom, kTo);
  ASSERT_OK(marked);
  EXPECT_TRUE(marked->empty());
  auto stats = EditionSenderOpenStats(Context(), db(), {"a@example.com"}, {}, kFrom, "", 20);
  ASSERT_OK(stats);
  EXPECT_TRUE(stats->empty());
}

TEST_F(EditionStoreTest, NeighboursReachPastBusyOtherAccountsButNotPast400Days) {
  const int64_t other_inbox = AddFolder(other_, "INBOX", std::string("inbox"));
  Put(Feed("mine-before", "2025-01-02T08:00:00Z"));
  // Nearer to the anchor than "mine-before" and in the right account, so a search that ignored
  // pending snoozes would return this one.
  Msg hidden = Feed("hidden-nearer", "2025-03-09T23:00:00Z");
  Put(hidden);
  Snooze("hidden-nearer", "2025-04-01T00:00:00Z");
  {
    // More than 2000 nearer rows of another account.
    auto tx = db().Begin();
    ASSERT_OK(tx);
    // The days run from 1 to 8 (1 + i % 8), so the newest busy row is 2025-03-08T12:00:00Z, the
    // answer expected for other_ below. With 2100 rows, all nearer than "mine-before", the
    // 2000-row look finds nothing for account_ and the search has to go on to that account's own
    // index.
    for (int i = 0; i < 2100; ++i) {
      Msg m = Feed("busy-" + std::to_string(i), "2025-03-0" + std::to_string(1 + i % 8) + "T12:00:00Z");
      m.account = other_;
      m.folder = other_inbox;
      Put(m, &*tx);
    }
    // The rows were put through this transaction, so it must commit before the searches below run.
    ASSERT_OK(tx->Commit());
  }
  auto earlier = EditionNeighbor(Context(), db(), "feed", {account_}, true, kFrom, "");
  ASSERT_OK(earlier);
  EXPECT_EQ(*earlier, "2025-01-02T08:00:00Z");
  auto near = EditionNeighbor(Context(), db(), "feed", {other_}, true, kFrom, "");
  ASSERT_OK(near);
  EXPECT_EQ(*near, "2025-03-08T12:00:00Z");
  // More than 400 days before the anchor is out of reach.
  auto far = EditionNeighbor(Context(), db(), "feed", {account_}, true, "2026-02-10T00:00:00Z", "");
  // From 2025-01-02 to this anchor is about 404 days. "hidden-nearer" is within reach at about 337
  // days, but its snooze is still pending, so nothing is left to return.
  ASSERT_OK(far);
  EXPECT_EQ(*far, "");

  // Lies six years ahead to show that the 400-day reach limits only the search for earlier mail.
  Put(Feed("mine-far-later", "2031-05-01T00:00:00Z"));
  auto later = EditionNeighbor(Context(), db(), "feed", {account_}, false, kTo, "");
  ASSERT_OK(later);
  EXPECT_EQ(*later, "2031-05-01T00:00:00Z") << "an empty bound searches to the end";
  auto bounded = EditionNeighbor(Context(), db(), "feed", {account_}, false, kTo, "2025-03-15T00:00:00Z");
  ASSERT_OK(bounded);
  EXPECT_EQ(*bounded, "");
}

TEST_F(EditionStoreTest, MarkingReadChangesOnlyTheWindowsUnreadMailOnce) {
  Put(Feed("a", "2025-03-10T09:00:00Z"));
  Put(Feed("b", "2025-03-10T10:00:00Z"));
  Msg read = Feed("read", "2025-03-10T11:00:00Z");
  read.read = true;
  Put(read);
  Put(Feed("yesterday", "2025-03-09T10:00:00Z"));
  const uint64_t gen = db().WriteGeneration();
  auto marked = MarkEditionRead(Context(), db(), "feed", {account_}, kFrom, kTo);
  ASSERT_OK(marked);
  // The order of the returned ids is not part of the contract, so they are sorted before
  // comparing.
  std::sort(marked->begin(), marked->end());
  EXPECT_EQ(*marked, (std::vector<std::string>{"a", "b"}));
  EXPECT_GT(db().WriteGeneration(), gen);
  EXPECT_EQ(db().QueryRow("SELECT is_read FROM emails WHERE id = 'yesterday'").Int64(0), 0);
  // The first call left nothing unread in the window, so a repeat must return no ids; a caller
  // that queues server flags from the result would otherwise queue them twice.
  auto again = MarkEditionRead(Context(), db(), "feed", {account_}, kFrom, kTo);
  ASSERT_OK(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(EditionStoreTest, OpenStatsCountTheSendersRecentLiveMailInTheAccounts) {
  // An account of 0 leaves the message in the default account. For any other account the folder
  // name includes the message id, so repeated calls do not ask for the same folder twice.
  auto put = [&](const std::string& id, const std::string& sender, const std::string& ts, bool read,
                 const std::string& tab = "feed", int64_t account = 0, bool deleted = false) {
    Msg m = Feed(id, ts);
    m.sender = sender;
    m.read = read;
    m.tab = tab;
    m.deleted = deleted;
    if (account) {
      m.account = account;
      m.folder = AddFolder(account, "INBOX-" + id, std::string("inbox"));
    }
    Put(m);
  };
  // news@: read in another tab and in the archive; a deleted one and one on
  // the edition's day do not count.
  put("n1", "News@Example.com", "2025-03-01T10:00:00Z", true);
  put("n2", "news@example.com", "2025-03-02T10:00:00Z", true, "imbox");
  put("n3", "news@example.com", "2025-03-03T10:00:00Z", false);
  put("n4", "news@example.com", "2025-03-04T10:00:00Z", true, "feed", 0, true);
  put("n5", "news@example.com", kFrom, true);
  put("n6", "news@example.com", "2024-08-01T10:00:00Z", true);  // before since
  put("n7", "news@example.com", "2025-03-05T10:00:00Z", true, "feed", other_);
  // many@: 25 messages, the limit keeps the newest 20 (of which 10 read).
  for (int i = 0; i < 25; ++i) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2025-02-%02dT10:00:00Z", i + 1);
    // Messages 15 to 24 are read. The newest 20 are 5 to 24, which gives 10 unread and 10 read;
    // the five that the limit drops are all unread.
    put("m" + std::to_string(i), "many@example.com", ts, i >= 15);
  }
  auto stats = EditionSenderOpenStats(Context(), db(), {" NEWS@example.com", "many@example.com", "none@example.com",
                                                        "news@example.com", ""},
                                      {account_}, kFrom, "2024-09-11T00:00:00Z", 20);
  ASSERT_OK(stats);
  ASSERT_EQ(stats->size(), 2u) << "a sender without mail has no entry";
  // n1, n2 and n3 count, and only n3 is unread. n5 sits exactly on the exclusive upper bound, n6
  // is older than the lower one, and n7 belongs to an account that was not asked for.
  EXPECT_EQ(stats->at("news@example.com").Total, 3);
  EXPECT_EQ(stats->at("news@example.com").Read, 2);
  EXPECT_EQ(stats->at("many@example.com").Total, 20);
  EXPECT_EQ(stats->at("many@example.com").Read, 10);

  Exec(nullptr,
       "INSERT INTO sender_features (group_id, sender_email, archive_unread_rate, archive_unread_samples) VALUES "
       "(?, 'news@example.com', 0.25, 12)",
       {group_});
  auto features = SenderOpenFeatures(Context(), db(), group_, {"news@example.com", "many@example.com"});
  ASSERT_OK(features);
  ASSERT_EQ(features->size(), 1u);
  EXPECT_DOUBLE_EQ(features->at("news@example.com").ArchiveUnreadRate, 0.25);
  EXPECT_EQ(features->at("news@example.com").ArchiveUnreadSamples, 12);
}

}  // namespace
}  // namespace kestiva::db
