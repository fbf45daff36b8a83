/*
 * Checks the mail write path and its readers by storing rows, reading the tables back in SQL and
 * comparing them with literal expectations. Most tests share a fixture database with an account, a
 * group and three folders; they build rows with Msg, push them through BulkUpsertEmails and look
 * the result up by slot. The user state, queue rows or triggers a test depends on are inserted
 * between two writes, so the order of steps inside a test matters. ChunkPath stands apart: it
 * opens two databases, feeds both the same random batches by different routes and compares the
 * stored outcome after each batch.
 */
#include "core/db/messages/emails.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <random>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/messages/internal.h"
#include "core/db/messages/sent_placeholders.h"
#include "core/db/open.h"
#include "core/db/sqlite/test_dir.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

// Adds an archive and a sent folder to the base fixture's account, and the helpers that build a
// row and read it back by slot.
class EmailsTest : public MailStoreTest {
 protected:
  // The base SetUp has to run first, because AddFolder is given the account_ that the base fixture
  // holds.
  void SetUp() override {
    MailStoreTest::SetUp();
    archive_ = AddFolder(account_, "Archive", "archive");
    sent_ = AddFolder(account_, "Sent", "sent");
  }

  EmailDB Msg(const std::string& id, int64_t uid, int64_t folder = 0) {
    EmailDB e;
    e.ID = id;
    e.AccountID = account_;
    e.FolderID = folder ? folder : inbox_;
    e.UID = uid;
    e.MessageID = "<" + id + "@example.com>";
    e.SenderName = "Ann";
    e.SenderEmail = "ann@example.com";
    e.Subject = "Subject " + id;
    e.Preview = "preview";
    e.Timestamp = "2024-03-01T10:00:00Z";
    e.ProviderMessageID = "7:" + std::to_string(uid);
    return e;
  }

  // Looks up by slot, not by id, so a test can find a row whose id it is checking. `column` is
  // pasted into the SQL and may be a whole expression. A failed lookup comes back as the error
  // text in angle brackets and NULL as "<null>", so both show up in the failed comparison.
  std::string SlotCol(int64_t folder, int64_t uid, const std::string& column) {
    Row r = db().QueryRow("SELECT " + column + " FROM emails WHERE account_id = ? AND folder_id = ? AND uid = ?",
                          {account_, folder, uid});
    if (!r.ok()) return "<" + r.Err().Message() + ">";
    return r.IsNull(0) ? "<null>" : r.Text(0);
  }

  // Reads the feed counter, which holds the last number handed out. Tests compare differences
  // against an earlier reading, never absolute values.
  int64_t FeedSeq() { return Count("SELECT next_seq FROM email_feed_state WHERE id = 1"); }

  int64_t archive_ = 0;
  int64_t sent_ = 0;
};

// What a re-sync keeps of a stored row: one case per conflict rule.
TEST_F(EmailsTest, UpsertConflictRules) {
  // The three functions run in the order of the fields: shape the first row, change the database,
  // shape the second row. `column` is then read from the one slot both rows share.
  struct Case {
    const char* name;
    std::function<void(EmailDB&)> stored;    // shape of the row first stored
    std::function<void(Database&)> between;  // user state set between the two syncs
    std::function<void(EmailDB&)> incoming;  // shape of the re-synced row
    const char* column;
    const char* want;
  };
  // Leaves the row as Msg built it. As the incoming shape it stands for a sync that brings no
  // thread, tab, labels or metadata, with the flags at their defaults.
  auto none = [](EmailDB&) {};
  auto nothing = [](Database&) {};
  const Case cases[] = {
      {"row id survives", none, nothing, [](EmailDB& e) { e.ID = "other-id"; }, "id", "m"},
      {"inherited thread kept", [](EmailDB& e) { e.ThreadID = "<root@example.com>"; }, nothing,
       [](EmailDB& e) { e.ThreadID = "<m@example.com>"; }, "thread_id", "<root@example.com>"},
      {"own thread replaced", [](EmailDB& e) { e.ThreadID = "<m@example.com>"; }, nothing,
       [](EmailDB& e) { e.ThreadID = "<root@example.com>"; }, "thread_id", "<root@example.com>"},
      {"thread kept when sync has none", [](EmailDB& e) { e.ThreadID = "<m@example.com>"; }, nothing, none, "thread_id",
       "<m@example.com>"},
      {"tab kept", [](EmailDB& e) { e.SplitInboxID = "imbox"; }, nothing, [](EmailDB& e) { e.SplitInboxID = "feed"; },
       "split_inbox_id", "imbox"},
      {"tab filled when none", none, nothing, [](EmailDB& e) { e.SplitInboxID = "feed"; }, "split_inbox_id", "feed"},
      {"labels kept when sync has none", [](EmailDB& e) { e.Labels = R"(["Work"])"; }, nothing, none, "labels",
       R"(["Work"])"},
      {"labels replaced", [](EmailDB& e) { e.Labels = R"(["Work"])"; }, nothing, [](EmailDB& e) { e.Labels = "[]"; },
       "labels", "[]"},
      {"attachment metadata kept",
       [](EmailDB& e) {
         // The incoming row has no metadata and a count of 0. Metadata and count must be kept as a
         // pair, so the joined value still ends in "/1" and not in "/0".
         e.AttachmentMetadata = R"([{"filename":"a.pdf"}])";
         e.AttachmentCount = 1;
       },
       nothing, [](EmailDB& e) { e.AttachmentCount = 0; }, "attachment_metadata || '/' || attachment_count",
       R"([{"filename":"a.pdf"}]/1)"},
      {"attachment count follows new metadata",
       [](EmailDB& e) {
         e.AttachmentMetadata = R"([{"filename":"a.pdf"}])";
         e.AttachmentCount = 1;
       },
       nothing,
       [](EmailDB& e) {
         // "[]" is a value, unlike unset metadata: it replaces the stored list, and the count of 0
         // is taken along with it.
         e.AttachmentMetadata = "[]";
         e.AttachmentCount = 0;
       },
       "attachment_metadata || '/' || attachment_count", "[]/0"},
      {"server flags win", [](EmailDB& e) { e.IsRead = true; }, nothing, none, "is_read", "0"},
      {"soft delete revived", [](EmailDB& e) { e.IsDeleted = true; }, nothing, none, "is_deleted", "0"},
      {"fired snooze keeps effective_ts", none,
       [](Database& db) {
         // The snooze row names 'm', the id given by the first sync. With fired_at set, the sort
         // time must stay at the snooze time of 5 May although the re-sync moves the timestamp to
         // 2 March.
         ASSERT_TRUE(
             db.Exec("INSERT INTO email_snooze (email_id, snooze_until, created_at, fired_at) "
                     "VALUES ('m', '2024-05-05T08:00:00Z', 'x', '2024-05-05T08:00:00Z')"));
       },
       [](EmailDB& e) { e.Timestamp = "2024-03-02T00:00:00Z"; }, "effective_ts", "2024-05-05T08:00:00Z"},
      {"pending snooze sorts by time", none,
       [](Database& db) {
         // The same snooze without fired_at: it has not come due, so the sort time follows the
         // incoming timestamp instead.
         ASSERT_TRUE(
             db.Exec("INSERT INTO email_snooze (email_id, snooze_until, created_at) "
                     "VALUES ('m', '2024-05-05T08:00:00Z', 'x')"));
       },
       [](EmailDB& e) { e.Timestamp = "2024-03-02T00:00:00Z"; }, "effective_ts", "2024-03-02T00:00:00Z"},
  };
  int64_t uid = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty table makes the row count of 1 at the end prove that the second write
    // updated the row and did not insert another.
    ASSERT_TRUE(db().Exec("DELETE FROM emails"));
    EmailDB stored = Msg("m", uid);
    c.stored(stored);
    // An Error tests true when it holds a failure, so ASSERT_FALSE means success here. A Result is
    // the other way round and tests true when it holds a value.
    ASSERT_FALSE(BulkUpsertEmails(db(), {stored}));
    c.between(db());
    // The second copy comes under another id than the stored "m", so in each case the row can only
    // be matched by its slot.
    EmailDB incoming = Msg("fresh", uid);
    incoming.MessageID = stored.MessageID;
    c.incoming(incoming);
    ASSERT_FALSE(BulkUpsertEmails(db(), {incoming}));
    EXPECT_EQ(SlotCol(inbox_, uid, c.column), c.want);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM emails"), 1);
    ++uid;
  }
}

// A done message filed outside the inbox must not pop back into a tab.
TEST_F(EmailsTest, DoneMessageOutsideInboxGetsNoTab) {
  // The inbox is the control: the same steps there must fill the tab, which shows that the folder
  // decides and not the done mark alone.
  for (int64_t folder : {archive_, inbox_}) {
    SCOPED_TRACE(folder == inbox_ ? "inbox" : "archive");
    ASSERT_TRUE(db().Exec("DELETE FROM emails"));
    ASSERT_FALSE(BulkUpsertEmails(db(), {Msg("d", 9, folder)}));
    // The mark goes in after the first sync, when the row exists but has no tab. The second sync
    // would then fill the empty tab by the ordinary rule.
    ASSERT_TRUE(db().Exec("INSERT INTO email_marks_done (email_id, done_at) VALUES ('d', 'x')"));
    EmailDB again = Msg("d", 9, folder);
    again.SplitInboxID = "feed";
    ASSERT_FALSE(BulkUpsertEmails(db(), {again}));
    EXPECT_EQ(SlotCol(folder, 9, "split_inbox_id"), folder == inbox_ ? "feed" : "<null>");
  }
}

TEST_F(EmailsTest, OpenMovesAndDeletesMaskFetchedCopies) {
  // Queues an operation whose email_id 'x' matches none of the rows. A mask can therefore only
  // come from the account together with the provider id, the "7:<uid>" that Msg builds.
  auto op = [&](const std::string& id, const std::string& kind, const std::string& state, const std::string& pmid) {
    ASSERT_TRUE(db().Exec(
        "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, provider_msgid, state, "
        "created_at, updated_at) VALUES (?, 'x', ?, ?, '', '{}', ?, ?, 0, 0)",
        {id, account_, kind, pmid, state}));
  };
  op("o1", "move", "pending", "7:1");
  op("o2", "delete", "inflight", "7:2");
  op("o3", "move", "done", "7:3");          // finished: no mask
  op("o4", "mark_read", "pending", "7:4");  // not a move or delete: no mask

  // A chunk of masked rows only: success, and not even a commit.
  uint64_t gen = db().WriteGeneration();
  // Taken before the masked write, so that the check below also shows that no feed number was used
  // up for rows that were dropped.
  int64_t seq = FeedSeq();
  ASSERT_FALSE(BulkUpsertEmails(db(), {Msg("a", 1), Msg("b", 2)}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails"), 0);
  EXPECT_EQ(db().WriteGeneration(), gen);
  EXPECT_EQ(FeedSeq(), seq);

  // Masked and free rows share a batch: "a" is still held back by its pending move, while "c" and
  // "d" must be stored beside it.
  ASSERT_FALSE(BulkUpsertEmails(db(), {Msg("a", 1), Msg("c", 3), Msg("d", 4)}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id IN ('c', 'd')"), 2);
}

TEST_F(EmailsTest, RowsOfVanishedAccountsOrFoldersAreSkipped) {
  // Each of the two rows breaks one reference only: this one has a real folder with an unknown
  // account, the next a real account with an unknown folder.
  EmailDB no_account = Msg("na", 1);
  no_account.AccountID = 999;
  EmailDB no_folder = Msg("nf", 2);
  no_folder.FolderID = 999;
  // The good row sits between the two bad ones, so skipping a row must neither end the batch nor
  // undo its neighbours.
  ASSERT_FALSE(BulkUpsertEmails(db(), {no_account, Msg("ok", 3), no_folder}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails"), 1);
  EXPECT_EQ(SlotCol(inbox_, 3, "id"), "ok");
  // A chunk of nothing but such rows still succeeds.
  ASSERT_FALSE(BulkUpsertEmails(db(), {no_account, no_folder}));

  // One row alone, also into a folder of another account: nothing written.
  const int64_t other = AddFolder(AddAccount("other@example.com"), "INBOX", "inbox");
  // Account and folder both exist here, but they do not belong together. Looking each one up
  // separately would let this row through.
  EmailDB elsewhere = Msg("ef", 4);
  elsewhere.FolderID = other;
  for (const EmailDB& e : {no_account, no_folder, elsewhere}) {
    SCOPED_TRACE(e.ID);
    auto placed = UpsertEmailIfPlaced(db(), e);
    // A row without a place is an ordinary answer, not an error: the Result must be ok and hold
    // false.
    ASSERT_OK(placed);
    EXPECT_FALSE(*placed);
  }
  auto placed = UpsertEmailIfPlaced(db(), Msg("one", 5));
  ASSERT_OK(placed);
  EXPECT_TRUE(*placed);
  // The two are "ok" from the bulk write and "one" from the single write.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails"), 2);
}

TEST_F(EmailsTest, ChunksCoverLongBatchesAndKeepTheFeedInOrder) {
  std::vector<EmailDB> rows;
  for (int i = 1; i <= 1203; ++i) rows.push_back(Msg("r" + std::to_string(i), i));
  int64_t seq = FeedSeq();
  ASSERT_FALSE(BulkUpsertEmails(db(), rows));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails"), 1203);
  // Each new row takes exactly one feed number. Together with the DISTINCT count this rules out
  // numbers lost, skipped or shared where one chunk ends and the next begins.
  EXPECT_EQ(FeedSeq(), seq + 1203);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT feed_seq) FROM emails"), 1203);

  // A re-sync that changes nothing the feed watches does not move the row;
  // a read flag or a thread change does.
  ASSERT_FALSE(BulkUpsertEmails(db(), {Msg("r1", 1)}));
  EXPECT_EQ(FeedSeq(), seq + 1203);
  EmailDB read = Msg("r1", 1);
  read.IsRead = true;
  ASSERT_FALSE(BulkUpsertEmails(db(), {read}));
  EXPECT_EQ(FeedSeq(), seq + 1204);
  // A plain UPDATE is used on purpose: the feed number has to move for any writer, not just for
  // the upsert.
  ASSERT_TRUE(db().Exec("UPDATE emails SET thread_id = 'T' WHERE id = 'r2'"));
  EXPECT_EQ(FeedSeq(), seq + 1205);
  // The moved row carries the counter's new value itself, so the counter and the highest feed_seq
  // stay equal.
  EXPECT_EQ(SlotCol(inbox_, 2, "feed_seq"), std::to_string(seq + 1205));
}

// A chunk goes through the index triggers as one statement; the full-text
// index must still hold exactly the stored rows, and a chunk that fails
// part-way must leave neither rows nor index entries behind.
TEST_F(EmailsTest, ChunkUpsertKeepsTheSearchIndexExact) {
  // FTS5 reports a mismatch by failing the command. Rank 1 makes it compare the index with the
  // content table as well, not just check the index's own structure.
  auto integrity = [&] {
    return db().Exec("INSERT INTO emails_fts(emails_fts, rank) VALUES ('integrity-check', 1)").has_value();
  };
  auto hits = [&](const char* term) {
    return Count("SELECT COUNT(*) FROM emails_fts WHERE emails_fts MATCH ?", {term});
  };
  std::vector<EmailDB> rows;
  // Odd numbers get "walrus" and even ones "otter", so 620 rows give 310 of each. The exact hit
  // counts below rest on this split.
  for (int i = 1; i <= 620; ++i) {
    EmailDB e = Msg("s" + std::to_string(i), i);
    e.Subject = i % 2 ? "walrus report" : "otter report";
    rows.push_back(e);
  }
  ASSERT_FALSE(BulkUpsertEmails(db(), rows));
  EXPECT_TRUE(integrity());
  EXPECT_EQ(hits("walrus"), 310);

  // A re-sync that renames a subject moves the row's entry.
  EmailDB renamed = Msg("s-new-id", 1);
  // Slot 1 held a "walrus" subject, so that count drops from 310 to 309 while "narwhal" gains one.
  // The batch also holds a new row, which mixes an update and an insert in one write.
  renamed.Subject = "narwhal";
  ASSERT_FALSE(BulkUpsertEmails(db(), {renamed, Msg("s621", 621)}));
  EXPECT_EQ(hits("walrus"), 309);
  EXPECT_EQ(hits("narwhal"), 1);
  EXPECT_EQ(SlotCol(inbox_, 1, "id"), "s1");

  // Gives the test a failure it can place on one chosen row: the insert aborts only where the
  // subject is "boom".
  ASSERT_TRUE(
      db().Exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON emails WHEN new.subject = 'boom' "
                "BEGIN SELECT RAISE(ABORT, 'refused boom'); END"));
  EmailDB boom = Msg("boom", 701);
  boom.Subject = "boom";
  // The harmless row comes first, so it would remain if the chunk were not undone as a whole.
  Error err = BulkUpsertEmails(db(), {Msg("before-boom", 700), boom});
  EXPECT_NE(err.Message().find("refused boom"), std::string::npos) << err.Message();
  // SlotCol returns the lookup error as text, so "no rows" here means that slot 700 is empty.
  EXPECT_NE(SlotCol(inbox_, 700, "id").find("no rows"), std::string::npos);
  // A later write must succeed, which shows that the failed chunk left no transaction open behind
  // it.
  EXPECT_FALSE(BulkUpsertEmails(db(), {Msg("after-boom", 702)}));
  // 620 rows from the first batch, then s621 and after-boom; neither row of the failed batch
  // counts.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails"), 622);
  EXPECT_TRUE(integrity());
}

// A slot that comes twice in one batch: the first copy's side rows see the
// row as the first copy left it, the second copy's values win.
TEST_F(EmailsTest, RepeatedSlotInOneBatch) {
  // The first copy has the prompt flag but no tab, the second has the "imbox" tab but no flag. A
  // prompt row needs both. If the flag were applied after the two copies had merged, it would meet
  // an "imbox" row and leave a prompt, so the count of 0 at the end pins the order.
  EmailDB untabbed = Msg("dup-a", 5);
  untabbed.FirstContactPrompt = true;
  EmailDB tabbed = Msg("dup-b", 5);
  tabbed.SplitInboxID = "imbox";
  tabbed.Subject = "second copy";
  ASSERT_FALSE(BulkUpsertEmails(db(), {untabbed, Msg("other", 6), tabbed}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails"), 2);
  EXPECT_EQ(SlotCol(inbox_, 5, "id"), "dup-a");
  EXPECT_EQ(SlotCol(inbox_, 5, "subject"), "second copy");
  EXPECT_EQ(SlotCol(inbox_, 5, "split_inbox_id"), "imbox");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_first_contact_prompt"), 0);
}

// The bulk upsert writes a chunk with one statement and numbers a chunk of
// new messages itself instead of through the insert trigger. Whatever the
// mix of batches, the stored result must be what one statement per row
// gives: the same rows (ids, feed positions, sort times) and the same
// full-text index, with other writers interleaved.
TEST(ChunkPath, StoresWhatOneStatementPerRowStores) {
  ::setenv("KESTIVA_ENCRYPTION_KEY", "store-test-master-key", 0);
  // Members are destroyed in reverse order, so the database handle is released before the
  // directory it was opened in.
  struct Side {
    TestDir dir;
    std::shared_ptr<Database> db;
  };
  // `per_row` is the reference: it receives the same rows through UpsertEmail, one call each.
  Side chunked, per_row;
  for (Side* side : {&chunked, &per_row}) {
    auto opened = OpenMailDatabase(side->dir.path());
    ASSERT_OK(opened);
    side->db = *opened;
    for (const char* sql : {
             "INSERT INTO account_groups (id, name) VALUES (1, 'g')",
             "INSERT INTO accounts (id, group_id, email, provider, imap_host, imap_port) VALUES "
             "(1, 1, 'me@a.example', 'imap', 'h', 993), (2, 1, 'me@b.example', 'imap', 'h', 993)",
             "INSERT INTO folders (id, account_id, remote_name, folder_type) VALUES (1, 1, 'INBOX', 'inbox'), "
             "(2, 1, 'Archive', 'archive'), (3, 2, 'INBOX', 'inbox')",
         }) {
      // The ids are written out so that both sides agree on them and folder ids can index
      // kFolderAccount below.
      ASSERT_OK(side->db->Exec(sql));
    }
  }

  // Batches of new and already stored slots in random proportions, each
  // stored row changed in a random way on a re-sync.
  std::mt19937 rng(20240301);
  // Gives 0 to n - 1; n must not be 0. The generator has a fixed seed, so a failing batch comes up
  // again on the next run.
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  // Indexed by folder id: folders 1 and 2 belong to account 1, folder 3 to account 2. Entry 0 only
  // fills the gap, as ids start at 1.
  const int64_t kFolderAccount[] = {0, 1, 1, 2};
  std::vector<std::pair<int64_t, int64_t>> stored;  // folder, uid
  int64_t next_uid = 1;
  // Draws one random row for a slot. The draws happen once per row and the finished row goes to
  // both databases, so any difference between them comes from the write path.
  auto row = [&](int64_t folder, int64_t uid) {
    EmailDB e;
    // A re-sync of a stored slot thus arrives under a new id, and the stored id has to survive on
    // both sides.
    e.ID = "r" + std::to_string(rng());
    e.AccountID = kFolderAccount[folder];
    e.FolderID = folder;
    e.UID = uid;
    // Spreads the messages over 40 threads, so uid 3 and uid 43 share "<t3@x>". One row in three
    // comes without a thread at all.
    std::string thread = "<t" + std::to_string(uid % 40) + "@x>";
    e.MessageID = "<m" + std::to_string(uid) + "@x>";
    e.ThreadID = pick(3) ? std::optional<std::string>(thread) : std::nullopt;
    e.SenderName = "Sender " + std::to_string(pick(7));
    e.SenderEmail = "s" + std::to_string(pick(7)) + "@x.example";
    const char* words[] = {"walrus", "otter", "budget", "plan", "report", "invoice"};
    e.Subject = std::string(words[pick(6)]) + " " + words[pick(6)];
    e.Preview = std::string(words[pick(6)]) + " preview";
    // One row in ten has an empty timestamp; the others fall on 1 to 9 March, so many sort times
    // are equal.
    e.Timestamp = pick(10) ? "2024-03-0" + std::to_string(1 + pick(9)) + "T10:00:00Z" : "";
    e.IsRead = pick(2);
    e.IsImportant = pick(5) == 0;
    e.IsDeleted = pick(8) == 0;
    // Half of the rows leave labels unset, which on a re-sync exercises keeping the stored labels;
    // the other half replace them.
    if (pick(2)) e.Labels = pick(2) ? R"(["INBOX"])" : R"(["INBOX","Work"])";
    if (pick(3) == 0) e.ToAddrs = R"(["ann@x.example"])";
    // Metadata, count and flag are set together. A re-sync without them meets the rule that keeps
    // the stored metadata and its count.
    if (pick(4) == 0) {
      e.AttachmentMetadata = R"([{"filename":"a.pdf"}])";
      e.AttachmentCount = 1;
      e.HasAttachment = true;
    }
    if (pick(3) == 0) e.SplitInboxID = "imbox";
    e.ProviderMessageID = "9:" + std::to_string(uid);
    return e;
  };

  const int kBatchSizes[] = {700, 1, 480, 1300, 35, 520, 3};
  for (size_t b = 0; b < std::size(kBatchSizes); ++b) {
    std::vector<EmailDB> batch;
    // The first batch is all new (numbered by the chunk path); later ones
    // mix in re-syncs, and the last two repeat a slot within the batch.
    for (int i = 0; i < kBatchSizes[b]; ++i) {
      // From the second batch on, about half of the rows go to a known slot. `stored` also holds
      // slots added earlier in the same batch, so a slot can repeat inside any of these batches by
      // chance.
      if (b > 0 && !stored.empty() && pick(2)) {
        // Folder and uid are taken as a pair, because each uid was handed out for one folder only.
        auto [folder, uid] = stored[pick(static_cast<int>(stored.size()))];
        batch.push_back(row(folder, uid));
      } else {
        int64_t folder = 1 + pick(3);
        batch.push_back(row(folder, next_uid));
        stored.emplace_back(folder, next_uid++);
      }
    }
    // With seven sizes this holds for batches 5 and 6, which grow from 520 to 521 rows and from 3
    // to 4. The last row is then an exact copy of the first.
    if (b >= std::size(kBatchSizes) - 2) batch.push_back(batch.front());

    ASSERT_OK(BulkUpsertEmails(*chunked.db, batch));
    // The reference applies the batch in its own order, so for a repeated slot the later copy is
    // written last.
    for (const EmailDB& e : batch) ASSERT_OK(UpsertEmail(*per_row.db, e));

    // Other writers in between: a body arrives, a flag changes by hand.
    for (Side* side : {&chunked, &per_row}) {
      // The uids are 1, 8, 15 and so on up to 43, all stored by the first batch of 700, so each
      // round gives a body to a row that exists.
      ASSERT_OK(
          side->db->Exec("INSERT OR REPLACE INTO email_bodies (email_id, content) SELECT id, 'body of ' || "
                         "subject FROM emails WHERE uid = ?",
                         {static_cast<int64_t>(1 + b * 7)}));
      ASSERT_OK(side->db->Exec("UPDATE emails SET is_read = 1 - is_read WHERE uid = ?", {static_cast<int64_t>(2 + b)}));
    }

    // Every column of every row, with its type, in row order.
    auto dump = [](Database& db) {
      // Column names come from the schema, so a column added later is compared without a change
      // here. quote() writes each value as an SQL literal, which keeps NULL, 1 and '1' apart.
      std::vector<std::string> cols{"rowid"};
      auto names = db.Query("SELECT name FROM pragma_table_info('emails') ORDER BY cid");
      EXPECT_OK(names);
      while (names && names->Next()) cols.push_back(names->Text(0));
      std::string sql = "SELECT ";
      for (size_t i = 0; i < cols.size(); ++i) sql += (i ? " || '|' || quote(" : "quote(") + cols[i] + ")";
      std::vector<std::string> out;
      auto rows = db.Query(sql + " FROM emails ORDER BY rowid");
      EXPECT_OK(rows);
      while (rows && rows->Next()) out.push_back(rows->Text(0));
      // The counter is compared too, since a number used up on one side only need not show in any
      // row.
      Row next = db.QueryRow("SELECT quote(next_seq) FROM email_feed_state WHERE id = 1");
      out.push_back("next_seq " + next.Text(0));
      return out;
    };
    // The index's own content, term by term and position by position.
    auto postings = [](Database& db) {
      std::vector<std::string> out;
      // A temp table belongs to the connection that made it, so creating and reading it must
      // happen on the same one. The creation tolerates an existing table because this runs again
      // after each batch.
      Error err = db.WithWriteConn(Context::Background(), [&](Conn& c) -> Error {
        if (Error e = c.ExecScript("CREATE VIRTUAL TABLE IF NOT EXISTS temp.postings USING fts5vocab(main, "
                                   "emails_fts, instance)")) {
          return e;
        }
        auto rows = c.Query("SELECT term, doc, col, offset FROM temp.postings ORDER BY doc, col, offset, term");
        if (!rows) return rows.error();
        while (rows->Next()) {
          out.push_back(rows->Text(0) + " " + rows->Text(1) + " " + rows->Text(2) + " " + rows->Text(3));
        }
        // Next() gives false at the end and on a failure alike; Err() tells a complete list from
        // one cut short.
        return rows->Err();
      });
      EXPECT_OK(err);
      return out;
    };
    // Stops at the first batch that differs, as later batches build on the same rows and would
    // only repeat the difference.
    ASSERT_EQ(dump(*chunked.db), dump(*per_row.db)) << "after batch " << b;
    ASSERT_EQ(postings(*chunked.db), postings(*per_row.db)) << "after batch " << b;
    for (Side* side : {&chunked, &per_row}) {
      // Two equal indexes could still both disagree with their rows, so each one is also checked
      // against its own table.
      EXPECT_OK(side->db->Exec("INSERT INTO emails_fts(emails_fts, rank) VALUES ('integrity-check', 1)"))
          << "after batch " << b;
    }
  }
  for (Side* side : {&chunked, &per_row}) ASSERT_OK(side->db->Close());
}

TEST(JoinNoticeForm, Recognised) {
  // Exactly 32 digits in both letter cases. The rejected ids below alter it in one way each:
  // dropping the first digit and adding "g" keeps the length but breaks the alphabet, adding "x"
  // makes it 33 long.
  const std::string hex = "0123456789abcdefABCDEF0123456789";
  struct Case {
    std::string id;
    bool want;
  } cases[] = {
      {"<ksj." + hex + "@example.com>", true},
      {"  KSJ." + hex + "@x.org ", true},
      {"ksj." + hex + "@", false},  // nothing after "@": too short
      {"ksj." + hex.substr(1) + "g@example.com", false},
      {"ksj." + hex + "x@example.com", false},
      {"kso." + hex + "@example.com", false},
      {"<abc@example.com>", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsJoinNoticeMessageID(c.id), c.want) << c.id;
}

TEST_F(EmailsTest, JoinNoticesInSentAreNeverStored) {
  // The domain differs from example.com in letter case only and must still match. The "foreign"
  // row has the same form in the same Sent folder but another domain, and is kept.
  std::string notice = "<ksj.0123456789abcdef0123456789abcdef@EXAMPLE.com>";
  auto with = [&](const std::string& id, int64_t uid, int64_t folder, const std::string& mid) {
    EmailDB e = Msg(id, uid, folder);
    e.MessageID = mid;
    return e;
  };
  // The folder has no type and its name does not say Sent, so only the row's label can mark the
  // message as sent.
  int64_t gmail_all = AddFolder(account_, "[Gmail]/All Mail", std::nullopt);
  EmailDB labelled = with("labelled", 4, gmail_all, notice);
  labelled.Labels = R"(["\\Sent"])";
  ASSERT_FALSE(BulkUpsertEmails(
      db(), {with("sent", 1, sent_, notice), with("inbox", 2, inbox_, notice),
             with("foreign", 3, sent_, "<ksj.0123456789abcdef0123456789abcdef@other.org>"), labelled}));
  // group_concat over no rows gives NULL, so the expression is 0 exactly when neither id was
  // stored.
  EXPECT_EQ(Count("SELECT group_concat(id, ',') IS NOT NULL FROM emails WHERE id IN ('sent', 'labelled')"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id IN ('inbox', 'foreign')"), 2);
  // The single-row writers skip a notice the same way: they report success, and the count below
  // stays at 2.
  EXPECT_FALSE(UpsertEmail(db(), with("single", 5, sent_, notice)));
  EXPECT_FALSE(CreateEmail(db(), with("created", 6, sent_, notice)));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails"), 2);
}

TEST_F(EmailsTest, DecisionAndFirstContactSideRows) {
  EmailDB needs = Msg("needs", 1);
  needs.NeedsSenderDecision = true;
  // The two prompt rows differ in their tab. Only the "imbox" one may leave a prompt row; the
  // "feed" one asks for it and gets none.
  EmailDB prompt_imbox = Msg("imbox", 2);
  prompt_imbox.SplitInboxID = "imbox";
  prompt_imbox.FirstContactPrompt = true;
  EmailDB prompt_feed = Msg("feed", 3);
  prompt_feed.SplitInboxID = "feed";
  prompt_feed.FirstContactPrompt = true;
  ASSERT_FALSE(BulkUpsertEmails(db(), {needs, prompt_imbox, prompt_feed}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_needs_sender_decision WHERE email_id = 'needs'"), 1);
  // Holds only if the table has this one row: a second id would make the list longer, and an empty
  // table gives NULL.
  EXPECT_EQ(Count("SELECT group_concat(email_id) = 'imbox' FROM email_first_contact_prompt"), 1);

  // The flags are keyed by slot, so a re-sync under a new id lands on the
  // stored row; repeating them is harmless.
  EmailDB again = Msg("needs-again", 1);
  again.NeedsSenderDecision = true;
  ASSERT_FALSE(UpsertEmail(db(), again));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_needs_sender_decision"), 1);
  // Read under the first id, since the re-sync as "needs-again" must have landed on the stored
  // row.
  auto got = GetEmail(db(), "needs");
  ASSERT_OK(got);
  EXPECT_EQ(got->NeedsSenderDecision, true);
  EXPECT_EQ(GetEmail(db(), "feed")->NeedsSenderDecision, false);
}

TEST_F(EmailsTest, SenderProfileSeeding) {
  // An empty want_name differs from nullptr: the profile exists but has no name, as when the
  // display name only repeats the address in other letter case.
  struct Case {
    const char* sender_email;
    const char* sender_name;
    const char* want_name;  // nullptr: no profile
  } cases[] = {
      {"Bob@Example.com", " Bob ", "Bob"},
      {"same@example.com", "SAME@example.com", ""},
      {"junk@example.com", "Null Undefined", nullptr},
      {"junk2@example.com", "undefined", nullptr},
      {"a@b@example.com", "Two Ats", nullptr},
      {"<angle@example.com>", "Angle", nullptr},
      {"@example.com", "Lead", nullptr},
      {"trail@", "Trail", nullptr},
  };
  int64_t uid = 1;
  for (const Case& c : cases) {
    EmailDB e = Msg("p" + std::to_string(uid), uid);
    e.SenderEmail = c.sender_email;
    e.SenderName = c.sender_name;
    ++uid;
    ASSERT_FALSE(BulkUpsertEmails(db(), {e}));
    std::string addr = ToLowerASCII(TrimSpace(c.sender_email));
    Row r = db().QueryRow("SELECT name FROM sender_profiles WHERE group_id = ? AND email = ?", {group_, addr});
    if (c.want_name) {
      ASSERT_TRUE(r.ok()) << c.sender_email;
      EXPECT_EQ(r.Text(0), c.want_name) << c.sender_email;
    } else {
      EXPECT_TRUE(Is(r.Err(), kErrNoRows)) << c.sender_email;
    }
  }
  // Recipients seed too; an empty or address-only stored name takes the new
  // one, a real one stays.
  EmailDB to = Msg("to", 50);
  to.SenderEmail = "bob@example.com";
  to.SenderName = "Robert";
  // One entry per outcome: "same" has an empty stored name and takes the new one, "carol" is new,
  // "x, y" is no address, and "dave" has no name. The sender "Robert" meets the stored "Bob" and
  // must lose.
  to.ToAddrs = R"(["\"Same Person\" <same@example.com>", "Carol <carol@example.com>", "x, y", "dave@example.com"])";
  ASSERT_FALSE(BulkUpsertEmails(db(), {to}));
  auto name = [&](const char* email) {
    Row r = db().QueryRow("SELECT name FROM sender_profiles WHERE email = ?", {email});
    return r.ok() ? r.Text(0) : "<none>";
  };
  EXPECT_EQ(name("bob@example.com"), "Bob");
  EXPECT_EQ(name("same@example.com"), "Same Person");
  EXPECT_EQ(name("carol@example.com"), "Carol");
  EXPECT_EQ(name("dave@example.com"), "");
  // Dots and dashes do not hide the word "null", a name that merely begins with it is fine, and
  // one without any letters does not count as junk.
  EXPECT_TRUE(isJunkPersonName(" N.U.L.L-null "));
  EXPECT_FALSE(isJunkPersonName("Nullah"));
  EXPECT_FALSE(isJunkPersonName("--"));
}

// Within one batch an address is seeded many times with different names;
// the stored name must come out as if every seed had run in order.
TEST_F(EmailsTest, SeedsRepeatedWithinOneBatch) {
  ASSERT_TRUE(
      db().Exec("INSERT INTO sender_profiles (group_id, email, name) VALUES (?, 'erin@example.com', "
                "'erin@example.com')",
                {group_}));
  auto from = [&](const char* id, int64_t uid, const char* email, const char* name) {
    EmailDB e = Msg(id, uid);
    e.SenderEmail = email;
    e.SenderName = name;
    e.ToAddrs = R"(["Dan Real <dan@example.com>", "erin@example.com"])";
    return e;
  };
  // Trace for Dan: n1 stores an empty name, the recipient list of n2 fills in "Dan Real", and
  // "Daniel" from n3 comes too late. For Erin the stored name is just her address, so n2 replaces
  // it with "Erin" and n4 changes nothing.
  EmailDB no_list = from("n1", 1, "dan@example.com", "");
  // Without this, the list would bring "Dan Real" already with the first row, and the empty name
  // would not be followed by a better one from a later row.
  no_list.ToAddrs.reset();
  ASSERT_FALSE(BulkUpsertEmails(
      db(), {no_list, from("n2", 2, "erin@example.com", "Erin"), from("n3", 3, "dan@example.com", "Daniel"),
             from("n4", 4, "erin@example.com", "Erin Other")}));
  auto name = [&](const char* email) {
    Row r = db().QueryRow("SELECT name FROM sender_profiles WHERE email = ?", {email});
    return r.ok() ? r.Text(0) : "<none>";
  };
  EXPECT_EQ(name("dan@example.com"), "Dan Real");
  EXPECT_EQ(name("erin@example.com"), "Erin");
}

TEST_F(EmailsTest, ServerCopyFoldsTheSentPlaceholder) {
  // Same folder: the placeholder takes the server slot and keeps its id,
  // so its note survives.
  EmailDB ph = Msg("ph", PlaceholderUID("<s1@example.com>"), sent_);
  // Msg would derive the message id from "ph". The placeholder and the server copy must share one
  // message id, the same one PlaceholderUID was given.
  ph.MessageID = "<s1@example.com>";
  ASSERT_FALSE(UpsertEmail(db(), ph));
  ASSERT_TRUE(db().Exec("INSERT INTO email_notes (email_id, note) VALUES ('ph', 'keep me')"));
  EmailDB server = Msg("srv", 77, sent_);
  server.MessageID = "<s1@example.com>";
  ASSERT_FALSE(BulkUpsertEmails(db(), {server}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE message_id = '<s1@example.com>'"), 1);
  EXPECT_EQ(SlotCol(sent_, 77, "id"), "ph");
  // The id is the placeholder's, but the provider id is the server's, so the merged row can be
  // addressed on the server.
  EXPECT_EQ(SlotCol(sent_, 77, "provider_message_id"), "7:77");

  // Copy only in another folder (sent to oneself): the placeholder folds
  // into it and hands over its dependent rows.
  EmailDB ph2 = Msg("ph2", PlaceholderUID("<s2@example.com>"), sent_);
  ph2.MessageID = "<s2@example.com>";
  ASSERT_FALSE(UpsertEmail(db(), ph2));
  ASSERT_TRUE(db().Exec("INSERT INTO email_notes (email_id, note) VALUES ('ph2', 'moved')"));
  EmailDB inbox_copy = Msg("in2", 78, inbox_);
  inbox_copy.MessageID = "<s2@example.com>";
  ASSERT_FALSE(BulkUpsertEmails(db(), {inbox_copy}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id = 'ph2'"), 0);
  // The note must now hang on the inbox row: deleting the placeholder without moving its dependent
  // rows first would lose it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_notes WHERE email_id = 'in2' AND note = 'moved'"), 1);

  // No server copy yet: the placeholder stays.
  EmailDB ph3 = Msg("ph3", PlaceholderUID("<s3@example.com>"), sent_);
  ph3.MessageID = "<s3@example.com>";
  ASSERT_FALSE(BulkUpsertEmails(db(), {ph3}));
  // The placeholder came through the bulk write itself and must not be folded into its own row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id = 'ph3'"), 1);
}

TEST_F(EmailsTest, ProviderIDSets) {
  EmailDB gone = Msg("gone", 2);
  gone.IsDeleted = true;
  ASSERT_FALSE(BulkUpsertEmails(db(), {Msg("live", 1), gone}));
  // "7:1" is live, "7:2" is soft-deleted and "7:3" was never stored, so the two lookups must
  // differ in "7:2" alone.
  std::vector<std::string> ids{"7:1", "7:2", "7:3"};
  for (int i = 0; i < 900; ++i) ids.push_back("pad" + std::to_string(i));  // spans two slices
  auto existing = ExistingProviderMessageIDsAnyFolder(db(), account_, ids);
  ASSERT_TRUE(existing);
  EXPECT_EQ(*existing, (std::unordered_set<std::string>{"7:1"}));
  auto held = HeldProviderMessageIDsAnyFolder(db(), account_, ids);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, (std::unordered_set<std::string>{"7:1", "7:2"}));
  // An empty id list must give an empty set, not an error.
  EXPECT_TRUE(ExistingProviderMessageIDsAnyFolder(db(), account_, {})->empty());
}

TEST_F(EmailsTest, Readers) {
  // The soft-deleted row is also the oldest one, so any reader that should leave it out would show
  // it in its count or its order.
  EmailDB gone = Msg("gone", 1);
  gone.IsDeleted = true;
  gone.Timestamp = "2024-01-01T00:00:00Z";
  EmailDB first = Msg("first", 2);
  // Both live rows share a provider id in different folders; the lookup must return the one
  // inserted first.
  first.ProviderMessageID = "dup";
  first.Timestamp = "2024-02-01T00:00:00Z";
  EmailDB second = Msg("second", 3, archive_);
  second.ProviderMessageID = "dup";
  second.Timestamp = "2024-03-01T00:00:00Z";
  ASSERT_FALSE(BulkUpsertEmails(db(), {gone, first, second}));

  auto g = GetEmail(db(), "gone");
  ASSERT_OK(g);
  EXPECT_TRUE(g->IsDeleted);
  EXPECT_EQ(g->Content, "");
  EXPECT_FALSE(g->ContentHTML);
  EXPECT_TRUE(Is(GetEmail(db(), "missing").error(), kErrNoRows));

  // A body row that holds nothing counts as none; a real one comes along.
  ASSERT_TRUE(db().Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES ('first', '', NULL)"));
  EXPECT_FALSE(GetEmail(db(), "first")->ContentHTML);
  ASSERT_TRUE(db().Exec("UPDATE email_bodies SET content = 'hi', content_html = '<p>hi</p>' WHERE email_id = 'first'"));
  auto f = GetEmail(db(), "first");
  EXPECT_EQ(f->Content, "hi");
  EXPECT_EQ(f->ContentHTML, "<p>hi</p>");

  auto byp = GetEmailDBByProviderMessageID(db(), account_, "dup");
  // Two things are checked: the query succeeded, and the optional inside it holds a row. For an
  // absent or empty provider id the query still succeeds, with nothing in it.
  ASSERT_TRUE(byp && *byp);
  EXPECT_EQ((*byp)->ID, "first");
  EXPECT_FALSE(*GetEmailDBByProviderMessageID(db(), account_, "none"));
  EXPECT_FALSE(*GetEmailDBByProviderMessageID(db(), account_, ""));

  // Joins the ids in list order, so one comparison covers membership and sorting. The Result must
  // hold a value, as it is read without a check.
  auto ids = [](const Result<std::vector<EmailDB>>& list) {
    std::string out;
    for (const auto& e : *list) out += (out.empty() ? "" : ",") + e.ID;
    return out;
  };
  // The account list counts the soft-deleted row and gives 3; the group list leaves it out and
  // gives 2.
  EXPECT_EQ(ListEmailDBsByAccount(db(), account_)->size(), 3u);
  EXPECT_EQ(ListEmailDBsByGroup(db(), group_)->size(), 2u);
  EXPECT_EQ(ListEmailDBsByGroupSince(db(), group_, "   ")->size(), 2u);
  EXPECT_EQ(ids(ListEmailDBsByGroupSince(db(), group_, "2024-01-15T00:00:00Z")), "second,first");
  // The lower bound is included and the upper is not: "first" lies exactly on the one, "second"
  // exactly on the other. Equal bounds therefore give an empty list.
  EXPECT_EQ(ids(ListEmailDBsByGroupBetween(db(), group_, "2024-02-01T00:00:00Z", "2024-03-01T00:00:00Z")), "first");
  EXPECT_TRUE(ListEmailDBsByGroupBetween(db(), group_, "2024-02-01T00:00:00Z", "2024-02-01T00:00:00Z")->empty());
  // Only "first" counts: "gone" is older but deleted, and "second" lies exactly on the limit.
  EXPECT_EQ(*CountEmailDBsByGroupOlderThan(db(), group_, "2024-03-01T00:00:00Z"), 1);

  // A NULL in a boolean column fails the read instead of reading as false.
  ASSERT_TRUE(db().Exec("UPDATE emails SET is_read = NULL WHERE id = 'second'"));
  // One such row fails the whole list, even though the other two could be read.
  EXPECT_FALSE(ListEmailDBsByAccount(db(), account_));
}

}  // namespace
}  // namespace kestiva::db
