// The mail feed: pages in sequence order with bodies a device already has
// left out, deletions and folder tombstones merged in, and no row passed
// over while a writer stamps rows and tombstones during the paging.
#include "core/db/messages/feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "core/db/accounts/folder_tombstones.h"
#include "core/db/messages/message_state.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

std::vector<int64_t> Seqs(const std::vector<CloudMailRow>& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.Seq);
  return out;
}

TEST(FeedMergeTest, RowsAndTombstonesInSequenceOrder) {
  auto rows = [](std::vector<int64_t> seqs, bool deleted) {
    std::vector<CloudMailRow> out;
    for (int64_t s : seqs) {
      CloudMailRow r;
      r.Seq = s;
      r.Deleted = deleted;
      out.push_back(r);
    }
    return out;
  };
  struct Case {
    std::vector<int64_t> live, gone;
    int limit;
    std::vector<int64_t> want;
  } cases[] = {
      {{5, 9}, {6, 7, 8}, 3, {5, 6, 7}},
      {{5, 9}, {6, 7, 8}, 10, {5, 6, 7, 8, 9}},
      {{1, 2}, {}, 1, {1, 2}},  // no tombstones: the rows as they are
      {{}, {3, 4}, 5, {3, 4}},
      {{10}, {2}, 1, {2}},
  };
  for (const auto& c : cases) {
    auto got = mergeCloudRows(rows(c.live, false), rows(c.gone, true), c.limit);
    EXPECT_EQ(Seqs(got), c.want);
  }
}

class FeedTest : public MailStoreTest {
 protected:
  void Body(const std::string& id, const std::string& text) {
    ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content) VALUES (?, ?) ON CONFLICT(email_id) DO UPDATE "
                        "SET content = excluded.content",
                        {id, text}));
  }
  int64_t Seq(const std::string& id) {
    Row r = db().QueryRow("SELECT feed_seq FROM emails WHERE id = ?", {id});
    EXPECT_OK(r.Err());
    return r.Int64(0);
  }
  CloudPage Page(int64_t since, int limit, CloudPullOptions opts = {}) {
    auto got = ListEmailsForCloudPullOpts(db(), account_, since, limit, opts);
    EXPECT_OK(got);
    return got ? *got : CloudPage{};
  }
  std::string Recent() { return FormatRFC3339(std::chrono::system_clock::now() - std::chrono::hours(1)); }
};

TEST_F(FeedTest, BodiesTheDeviceHasAreLeftOut) {
  Insert({.id = "m1", .message_id = "<m1@x>", .timestamp = Recent()});
  Body("m1", "first body");
  Insert({.id = "m2", .message_id = "<m2@x>", .timestamp = Recent()});
  const int64_t after_bodies = Seq("m2");
  CloudPullOptions omit;
  omit.OmitSeenBodies = true;

  auto first = Page(0, 0, omit);
  ASSERT_EQ(first.rows.size(), 2u);
  EXPECT_EQ(first.rows[0].BodyPlain, "first body");
  EXPECT_FALSE(first.rows[0].BodyOmitted);
  EXPECT_EQ(first.cursor, after_bodies);

  // Read on another device: the row moves to the head, without its body.
  ASSERT_OK(db().Exec("UPDATE emails SET is_read = 1 WHERE id = 'm1'"));
  auto next = Page(first.cursor, 0, omit);
  ASSERT_EQ(next.rows.size(), 1u);
  EXPECT_EQ(next.rows[0].MessageID, "<m1@x>");
  EXPECT_TRUE(next.rows[0].IsRead);
  EXPECT_EQ(next.rows[0].BodyPlain, "");
  EXPECT_TRUE(next.rows[0].BodyOmitted);
  // Without the option the body comes every time.
  EXPECT_EQ(Page(first.cursor, 0).rows[0].BodyPlain, "first body");
}

TEST_F(FeedTest, WhichRowsStandInTheFeed) {
  const int64_t archive = AddFolder(account_, "Archive", "archive");
  const int64_t sent = AddFolder(account_, "Sent", "sent");
  const std::string notice = "<ksj.0123456789abcdef0123456789abcdef@example.com>";
  Insert({.id = "live", .message_id = "<live@x>"});
  Insert({.id = "back_del", .message_id = "<back@x>", .deleted = true});
  Insert({.id = "back_live", .message_id = "<back@x>"});  // live again in INBOX
  Insert({.id = "moved_del", .message_id = "<moved@x>", .deleted = true});
  Insert({.id = "moved_live", .folder = archive, .message_id = "<moved@x>"});
  Insert({.id = "no_mid", .message_id = std::nullopt});
  Insert({.id = "notice_sent", .folder = sent, .message_id = notice});
  Insert({.id = "notice_inbox", .message_id = notice});
  Insert({.id = "placeholder", .uid = -7, .message_id = "<placeholder@x>"});

  struct Case {
    const char* name;
    CloudPullOptions opts;
    std::set<std::string> want;  // "folder message-id", "/deleted" for deletions
  } cases[] = {
      {"live only", {}, {"INBOX <live@x>", "INBOX <back@x>", "Archive <moved@x>", "INBOX " + notice}},
      {"with deletions",
       {.Tombstones = true},
       {"INBOX <live@x>", "INBOX <back@x>", "Archive <moved@x>", "INBOX <moved@x>/deleted", "INBOX " + notice}},
      {"deletions only", {.OnlyDeleted = true}, {"INBOX <moved@x>/deleted"}},
  };
  for (const auto& c : cases) {
    std::set<std::string> got;
    for (const auto& r : Page(0, 100, c.opts).rows) {
      got.insert(r.Folder + " " + r.MessageID + (r.Deleted ? "/deleted" : ""));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(FeedTest, FolderTombstonesJoinTheFeed) {
  const int64_t gone = AddFolder(account_, "Gone", "custom");
  Insert({.id = "g1", .folder = gone, .message_id = "<g1@x>"});
  Insert({.id = "g2", .folder = gone, .message_id = "<g2@x>"});
  Insert({.id = "keep", .message_id = "<keep@x>"});
  auto head = EmailFeedHead(db());
  ASSERT_OK(head);
  auto removed = DeleteEmailsByFolderTombstoned(db(), gone);
  ASSERT_OK(removed);
  EXPECT_EQ(*removed, 2);
  CloudPullOptions del;
  del.Tombstones = true;
  auto page = Page(0, 100, del);
  std::vector<std::string> got;
  for (const auto& r : page.rows) got.push_back(r.MessageID + (r.Deleted ? "/gone" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"<keep@x>", "<g1@x>/gone", "<g2@x>/gone"}));
  EXPECT_EQ(page.cursor, *head + 2);
  EXPECT_EQ(page.rows[1].Folder, "Gone");
  // Without deletions the tombstones stay out.
  EXPECT_EQ(Page(0, 100).rows.size(), 1u);
  // A message back in a folder of that name is not deleted on devices.
  Insert({.id = "g1b", .folder = gone, .message_id = "<g1@x>"});
  auto tomb = listFeedTombstones(db(), account_, 0, 10);
  ASSERT_OK(tomb);
  ASSERT_EQ(tomb->size(), 1u);
  EXPECT_EQ((*tomb)[0].MessageID, "<g2@x>");
}

// On a store other devices mirror, a message that leaves a folder (moved
// locally, relocated by the server's answer, deleted for good) is gone from
// that folder on the feed too, after its row in the new folder; unless
// another copy of it stays there or it never was a server copy. A store no
// device mirrors keeps no tombstones of it.
TEST_F(FeedTest, AMessageLeavingAFolderOfAMirroredStoreLeavesItsTombstoneAfterTheRow) {
  const int64_t archive = AddFolder(account_, "Archive", "archive");
  int64_t server_uid = 40;
  struct Case {
    const char* name;
    bool mirrored;
    std::function<Error(const std::string& id)> leave;
  } cases[] = {
      {"a local move", true, [&](const std::string& id) { return MoveEmailLocal(db(), id, archive, "Archive"); }},
      {"the server's new location", true,
       [&](const std::string& id) {
         ++server_uid;
         return UpdateEmailLocation(db(), id, archive, "7:" + std::to_string(server_uid), server_uid);
       }},
      {"a move by folder type", true, [&](const std::string& id) { return MoveEmailToFolderTypeLocal(db(), id, "archive"); }},
      {"a delete", true, [&](const std::string& id) { return DeleteEmail(db(), id); }},
      {"a trash the account has no folder for", true,
       [&](const std::string& id) { return MoveEmailToFolderTypeLocal(db(), id, "trash"); }},
      {"a store no device mirrors", false, [&](const std::string& id) { return MoveEmailLocal(db(), id, archive, "Archive"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetFeedMirrored(db(), c.mirrored);
    const std::string k = std::to_string(++n);
    Insert({.id = "moved" + k, .uid = 100 + n, .message_id = "<moved" + k + "@x>"});
    Insert({.id = "twin" + k, .uid = 200 + n, .message_id = "<twin" + k + "@x>"});
    Insert({.id = "twin-stays" + k, .uid = 300 + n, .message_id = "<twin" + k + "@x>"});
    Insert({.id = "local" + k, .uid = -n, .message_id = "<local" + k + "@x>"});
    auto head = EmailFeedHead(db());
    ASSERT_OK(head);
    for (const std::string& id : {"moved" + k, "twin" + k, "local" + k}) ASSERT_OK(c.leave(id));
    CloudPullOptions del;
    del.Tombstones = true;
    std::vector<std::string> gone;
    bool moved_row_first = false;
    for (const auto& r : Page(*head, 100, del).rows) {
      if (!r.Deleted && r.MessageID == "<moved" + k + "@x>") moved_row_first = gone.empty();
      if (r.Deleted) gone.push_back(r.Folder + " " + r.MessageID);
    }
    EXPECT_EQ(gone, c.mirrored ? std::vector<std::string>{"INBOX <moved" + k + "@x>"} : std::vector<std::string>{});
    if (c.mirrored && db().QueryRow("SELECT COUNT(*) FROM emails WHERE id = ?", {"moved" + k}).Int64(0) == 1) {
      EXPECT_TRUE(moved_row_first) << "the moved row comes before the tombstone";
    }
  }
}

TEST_F(FeedTest, PagingUnderAConcurrentWriterPassesOverNoRow) {
  // The writer stores messages and removes whole folders (tombstones) while
  // the reader pages with deletions; at the end the reader has seen every
  // message and every tombstone at least once.
  constexpr int kRounds = 60;
  std::atomic<bool> done{false};
  std::set<std::string> written;
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string n = std::to_string(i);
      Insert({.id = "w" + n, .message_id = "<w" + n + "@x>"});
      written.insert("<w" + n + "@x>");
      if (i % 5 == 0) {
        const int64_t f = AddFolder(account_, "Batch" + n, "custom");
        Insert({.id = "b" + n, .folder = f, .message_id = "<b" + n + "@x>"});
        EXPECT_OK(DeleteEmailsByFolderTombstoned(db(), f));
        written.insert("<b" + n + "@x>/gone");
      }
    }
    done.store(true);
  });
  std::set<std::string> seen;
  CloudPullOptions del;
  del.Tombstones = true;
  int64_t cursor = 0;
  for (;;) {
    const bool last = done.load();
    auto page = Page(cursor, 3, del);
    for (const auto& r : page.rows) {
      seen.insert(r.MessageID + (r.Deleted && r.UID == 0 ? "/gone" : ""));
      EXPECT_GT(r.Seq, cursor);
    }
    cursor = page.cursor;
    if (page.rows.empty() && last) break;
  }
  writer.join();
  for (const auto& w : written) EXPECT_TRUE(seen.count(w)) << w << " was passed over";
}

// A folder's member list: its live Message-IDs once each, in order, paged
// by the last one seen; other folders, other accounts' folders of the same
// name, deleted rows and rows without a UID stay out.
TEST_F(FeedTest, AFoldersMembersInOrderAndPaged) {
  const int64_t archive = AddFolder(account_, "Archive", "archive");
  const int64_t other = AddAccount("other@example.com");
  const int64_t other_archive = AddFolder(other, "Archive", "archive");
  Insert({.id = "c", .folder = archive, .message_id = "<c@x>"});
  Insert({.id = "a", .folder = archive, .message_id = "<a@x>"});
  Insert({.id = "a-again", .folder = archive, .message_id = "<a@x>"});
  Insert({.id = "b-gone", .folder = archive, .message_id = "<b@x>", .deleted = true});
  Insert({.id = "d", .folder = archive, .message_id = "<d@x>"});
  Insert({.id = "e-local", .folder = archive, .message_id = "<e@x>"});
  ASSERT_OK(db().Exec("UPDATE emails SET uid = 0 WHERE id = 'e-local'"));
  Insert({.id = "in-inbox", .message_id = "<b2@x>"});
  Insert({.id = "elsewhere", .account = other, .folder = other_archive, .message_id = "<b3@x>"});
  struct Case {
    const char* after;
    int limit;
    std::vector<std::string> want;
  } cases[] = {
      {"", 0, {"<a@x>", "<c@x>", "<d@x>"}},
      {"", 2, {"<a@x>", "<c@x>"}},
      {"<c@x>", 2, {"<d@x>"}},
      {"<d@x>", 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.after) + "/" + std::to_string(c.limit));
    auto got = ListLiveFolderMessageIDs(db(), account_, "Archive", c.after, c.limit);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
  auto none = ListLiveFolderMessageIDs(db(), account_, "Nowhere", "", 0);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

// Paged to its end, a folder's member list is the same whatever share of
// the account the folder holds: a folder that is most of it (read by
// walking the account's Message-IDs), one that is a sliver of it between
// other folders' mail (where that walk gives up and the folder is read from
// its own side), and a small one. A short page ends the paging, so one
// cut short too early would drop the folder's later members.
TEST_F(FeedTest, AFoldersMembersPagedToTheEndWhateverItsShareOfTheAccount) {
  const int64_t big = AddFolder(account_, "Big", "archive");
  const int64_t sparse = AddFolder(account_, "Sparse", std::nullopt);
  const int64_t small = AddFolder(account_, "Small", std::nullopt);
  std::map<std::string, std::set<std::string>> want;
  auto add = [&](const std::string& id, int64_t folder, const std::string& name, const std::string& mid, bool live) {
    Insert({.id = id, .folder = folder, .message_id = mid, .deleted = !live});
    if (live) want[name].insert(mid);
  };
  for (int i = 0; i < 40; ++i) {
    char mid[32];
    std::snprintf(mid, sizeof mid, "<%03d@x>", i);
    add("big-" + std::to_string(i), big, "Big", mid, i % 7 != 3);
    if (i % 5 == 0) add("big-again-" + std::to_string(i), big, "Big", mid, true);  // the same message twice
    if (i % 9 == 0) add("sparse-" + std::to_string(i), sparse, "Sparse", mid, true);
    for (int k = 0; k < 3; ++k) add("inbox-" + std::to_string(i) + "-" + std::to_string(k), inbox_, "INBOX",
                                    std::string(mid) + std::to_string(k), true);
  }
  add("small-1", small, "Small", "<005@x>", true);
  add("small-2", small, "Small", "<031@x>", true);
  ASSERT_OK(db().Exec("UPDATE emails SET uid = 0 WHERE id = 'big-12'"));  // not on the server: no member
  want["Big"].erase("<012@x>");

  for (const char* folder : {"Big", "Sparse", "Small", "INBOX"}) {
    for (int limit : {1, 3, 7, 5000}) {
      SCOPED_TRACE(std::string(folder) + " by " + std::to_string(limit));
      std::vector<std::string> all;
      std::string after;
      for (int page = 0; page < 500; ++page) {
        auto got = ListLiveFolderMessageIDs(db(), account_, folder, after, limit);
        ASSERT_OK(got);
        ASSERT_LE(static_cast<int>(got->size()), limit);
        all.insert(all.end(), got->begin(), got->end());
        if (static_cast<int>(got->size()) < limit) break;
        after = got->back();
      }
      EXPECT_EQ(all, std::vector<std::string>(want[folder].begin(), want[folder].end()));
    }
  }
}

TEST_F(FeedTest, ReadHelpers) {
  const int64_t archive = AddFolder(account_, "Archive", "archive");
  Insert({.id = "inbox_copy", .message_id = "<dup@x>"});
  Insert({.id = "archive_copy", .folder = archive, .message_id = "<dup@x>"});
  Body("archive_copy", "kept");
  ASSERT_OK(db().Exec("UPDATE emails SET is_read = 1 WHERE id = 'inbox_copy'"));  // newer in the feed
  auto row = GetCloudMailRowByMessageID(db(), account_, "<dup@x>");
  ASSERT_OK(row);
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->Folder, "Archive");
  EXPECT_EQ((*row)->BodyPlain, "kept");
  auto none = GetCloudMailRowByMessageID(db(), 0, "<dup@x>");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  auto older = ListEmailsOlderThanSeq(db(), account_, Seq("inbox_copy"), 0);
  ASSERT_OK(older);
  ASSERT_EQ(older->rows.size(), 1u);
  EXPECT_EQ(older->rows[0].Folder, "Archive");
  EXPECT_EQ(older->cursor, older->rows[0].Seq);

  auto live = ListLiveFolderMessageIDs(db(), account_, "Archive", "", 0);
  ASSERT_OK(live);
  EXPECT_EQ(*live, (std::vector<std::string>{"<dup@x>"}));
  auto copies = ListCloudCopies(db(), account_, archive);
  ASSERT_OK(copies);
  ASSERT_EQ(copies->size(), 1u);
  EXPECT_EQ((*copies)[0].ID, "archive_copy");
  EXPECT_TRUE(HasEmailBody(db(), "archive_copy"));
  EXPECT_FALSE(HasEmailBody(db(), "inbox_copy"));
  auto stats = CloudMailStatsForAccount(db(), account_);
  ASSERT_OK(stats);
  EXPECT_EQ(stats->Messages, 2);
  EXPECT_EQ(stats->Folders, 2);
  EXPECT_EQ(stats->FeedMaxSeq, Seq("inbox_copy"));
  auto any = HasAnyEmail(db());
  ASSERT_OK(any);
  EXPECT_TRUE(*any);
}

}  // namespace
}  // namespace kestiva::db
