// The drain of buffered per-message records over one database: every kind
// applied in one pass (runs of plain kinds share a transaction, folder
// records go alone), stale and failing records, the message a record is
// applied to, and the skip while nothing changed.
#include <gtest/gtest.h>

#include "core/base/log_capture.h"
#include "core/db/crossdevice/outbox.h"
#include "core/db/crossdevice/pending.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/crossdevice/dispatch.h"
#include "core/services/crossdevice/metasync.h"

namespace kestiva::services::crossdevice {
namespace {

constexpr const char* kAccount = "me@example.com";

class DrainTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // The folder case below joins folders and expects the type "trash", so a folder of that type
    // has to exist before the drain runs.
    AddFolder(account_, "Trash", "trash");
    // Keys carry the address lower-cased; the account keeps its own case.
    ASSERT_OK(db_->Exec("UPDATE accounts SET email = 'Me@Example.com' WHERE id = ?", {account_}));
  }

  // Passing false for body leaves the message without an email_bodies row, which is what sets the
  // two copies of one Message-ID apart further down.
  void Message(const std::string& id, const std::string& mid, bool body = true) {
    Insert({.id = id, .message_id = mid, .split_inbox_id = "imbox"});
    if (body) { ASSERT_OK(db_->Exec("INSERT INTO email_bodies (email_id, content) VALUES (?, 'Hi')", {id})); }
  }

  // The default clock is shared by all records buffered here. It is earlier than the 1900000000000
  // clock one test records as applied, and it is the value expected in metasync_applied_hlc after
  // a pass.
  void Buffer(const std::string& mid, const std::string& ns, const std::string& payload, bool deleted = false,
              const std::string& hlc = "1800000000000-0-a") {
    ASSERT_OK(db::PutPendingMetadata(*db_, kAccount, mid, ns, payload, hlc, deleted, laterClock()));
  }

  // A failed drain gives -1, which no count of applied records can equal, so the caller's
  // comparison fails as well as the check here.
  int64_t Drain() {
    auto n = DrainReadyPendingMetadataCtx(Context(), *db_);
    EXPECT_OK(n);
    return n ? *n : -1;
  }

  // A failed query, no row and a NULL all read as "". Checks for absence therefore count rows and
  // compare with "0", so that a broken query cannot pass for an empty table.
  std::string One(const std::string& sql, const db::Args& args = {}) {
    db::Row r = db_->QueryRow(sql, args);
    return r.ok() && r.size() > 0 && !r.IsNull(0) ? r.Text(0) : "";
  }
};

// Each case gets a message of its own, e1 to e9, so no record can hide the effect of another.
// Listed as buffered, the first seven form one run, the folder record forces that run to be
// flushed, and the deleted note goes out with the flush after the loop.
TEST_F(DrainTest, EveryKindAppliesInOnePassInItsOrder) {
  struct Case {
    const char* ns;
    const char* payload;
    bool deleted;
    const char* check;  // one value read for the message "?"
    const char* want;
  };
  const Case cases[] = {
      {"email_read", R"({"value":true})", false, "SELECT is_read FROM emails WHERE id = ?", "1"},
      {"email_flagged", R"({"value":true})", false, "SELECT is_important FROM emails WHERE id = ?", "1"},
      {"email_notes", R"({"note":"call back"})", false, "SELECT note FROM email_notes WHERE email_id = ?",
       "call back"},
      {"email_snooze", R"({"snooze_until":"2027-01-01T09:00:00Z","condition":"always"})", false,
       "SELECT snooze_until FROM email_snooze WHERE email_id = ?", "2027-01-01T09:00:00Z"},
      {"email_set_aside", R"({"set_aside_at":"2026-12-02T08:00:00Z"})", false,
       "SELECT set_aside_at FROM email_set_aside WHERE email_id = ?", "2026-12-02T08:00:00Z"},
      {"email_marks_done", "{}", false, "SELECT COUNT(*) FROM email_marks_done WHERE email_id = ?", "1"},
      {"email_split_override", R"({"split_inbox_id":"news"})", false,
       "SELECT split_inbox_id FROM emails WHERE id = ?", "news"},
      {"email_folder", R"({"folder_type":"trash"})", false,
       "SELECT f.folder_type FROM emails e JOIN folders f ON f.id = e.folder_id WHERE e.id = ?", "trash"},
      {"email_notes", "", true, "SELECT COUNT(*) FROM email_notes WHERE email_id = ?", "0"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string id = "e" + std::to_string(++i), mid = "<" + id + "@example.com>";
    Message(id, mid);
    // The tombstone needs a note to remove; without this row the expected count of 0 would hold
    // even if nothing had been applied.
    if (c.deleted) {
      ASSERT_OK(db_->Exec("INSERT INTO email_notes (email_id, note, updated_at) VALUES (?, 'x', '')", {id}));
    }
    Buffer(mid, c.ns, c.payload, c.deleted);
  }
  // The folder record sits between runs of plain kinds.
  EXPECT_EQ(Drain(), static_cast<int64_t>(std::size(cases)));
  // The counter restarts so that each case finds the id it was given in the first loop.
  i = 0;
  for (const auto& c : cases) {
    const std::string id = "e" + std::to_string(++i);
    EXPECT_EQ(One(c.check, {id}), c.want) << c.ns;
    // An applied record leaves its clock under the same account and Message-ID key, tombstones
    // included; later records for that key are measured against it.
    EXPECT_EQ(One("SELECT hlc FROM metasync_applied_hlc WHERE namespace = ? AND logical_key = ?",
                  {c.ns, LogicalKey(kAccount, "<" + id + "@example.com>")}),
              "1800000000000-0-a")
        << c.ns;
  }
  EXPECT_EQ(One("SELECT COUNT(*) FROM pending_metadata"), "0");
}

TEST_F(DrainTest, AFailingRecordStaysUntilItsTenthFailureAndSparesItsNeighbours) {
  // RAISE(ABORT) undoes the failing statement but keeps the transaction open, so the records
  // before and after it in the same run can still commit.
  ASSERT_OK(db_->Exec(
      "CREATE TRIGGER refuse_note BEFORE INSERT ON email_notes WHEN NEW.note = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'note refused'); END"));
  Message("e1", "<e1@example.com>");
  Message("e2", "<e2@example.com>");
  Message("e3", "<e3@example.com>");
  Buffer("<e1@example.com>", "email_read", R"({"value":true})");
  Buffer("<e2@example.com>", "email_notes", R"({"note":"refused"})");
  Buffer("<e3@example.com>", "email_read", R"({"value":true})");
  // A record whose clock lost to one applied since: dropped unapplied.
  ASSERT_OK(db::RecordAppliedHLC(*db_, "email_flagged", LogicalKey(kAccount, "<e3@example.com>"), "1900000000000-0-b"));
  // Its clock, 1800000000000, is not later than the stored 1900000000000, so the drain deletes it
  // without applying it or counting an attempt.
  Buffer("<e3@example.com>", "email_flagged", R"({"value":true})");

  // Only the two read records count; the stale flag and the refused note do not.
  EXPECT_EQ(Drain(), 2);
  EXPECT_EQ(One("SELECT COUNT(*) FROM emails WHERE is_read = 1"), "2");
  EXPECT_EQ(One("SELECT is_important FROM emails WHERE id = 'e3'"), "0");
  // The attempt count is raised inside the run's transaction and commits together with the
  // neighbours' changes.
  EXPECT_EQ(One("SELECT namespace || ':' || attempts FROM pending_metadata"), "email_notes:1");

  LogCapture log;
  // Attempts go from 1 to 10 over these nine passes. At 9 the record is still kept; at 10 it is no
  // longer below kMaxAttempts and is logged and deleted.
  for (int pass = 2; pass <= 10; ++pass) {
    // A pass that left work behind is never skipped.
    EXPECT_EQ(Drain(), 0);
  }
  EXPECT_EQ(One("SELECT COUNT(*) FROM pending_metadata"), "0");
  EXPECT_NE(log.Text().find("db: dropping buffered email_notes for me@example.com|<e2@example.com> after 10 failed "
                            "applies"),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(One("SELECT COUNT(*) FROM email_notes"), "0");
}

TEST_F(DrainTest, ARecordAppliesOnceToTheBestCopyOfItsMessage) {
  // Known here under a newer Message-ID only: through the alias.
  Message("renamed", "<new@example.com>");
  ASSERT_OK(db_->Exec("INSERT INTO message_id_aliases (account_id, old_message_id, new_message_id, created_at) "
                      "VALUES (?, '<old@example.com>', '<new@example.com>', 0)",
                      {account_}));
  Buffer("<old@example.com>", "email_read", R"({"value":true})");
  // Two copies, the one with a body first; an exact match before an alias.
  Message("bare", "<two@example.com>", false);
  // The bare copy is stored first, so simply taking the first stored one would flag the wrong
  // message.
  Message("full", "<two@example.com>");
  Buffer("<two@example.com>", "email_flagged", R"({"value":true})");
  Message("exact", "<both@example.com>");
  Message("aliased", "<both-new@example.com>");
  ASSERT_OK(db_->Exec("INSERT INTO message_id_aliases (account_id, old_message_id, new_message_id, created_at) "
                      "VALUES (?, '<both@example.com>', '<both-new@example.com>', 0)",
                      {account_}));
  // Both candidates are stored: "exact" carries this Message-ID itself, "aliased" is reachable
  // only through the alias.
  Buffer("<both@example.com>", "email_notes", R"({"note":"n"})");
  // A record of an account that is not here waits.
  ASSERT_OK(db::PutPendingMetadata(*db_, "other@example.com", "<two@example.com>", "email_read", R"({"value":true})",
                                   "1800000000000-0-a", false, laterClock()));

  EXPECT_EQ(Drain(), 3);
  EXPECT_EQ(One("SELECT is_read FROM emails WHERE id = 'renamed'"), "1");
  // group_concat would list a second id if the record had been applied to both copies.
  EXPECT_EQ(One("SELECT group_concat(id) FROM emails WHERE is_important = 1"), "full");
  EXPECT_EQ(One("SELECT group_concat(email_id) FROM email_notes"), "exact");
  EXPECT_EQ(One("SELECT account_email FROM pending_metadata"), "other@example.com");

  // The pass's own changes count as a change once; then nothing changed
  // and the drain is a skip, until a new message is stored.
  EXPECT_EQ(Drain(), 0);
  const uint64_t passes = db_->pendingDrain.passes.load();
  EXPECT_EQ(Drain(), 0);
  EXPECT_EQ(db_->pendingDrain.passes.load(), passes);
  Message("later", "<later@example.com>");
  EXPECT_EQ(Drain(), 0);
  // The new message matches no waiting record, yet its arrival alone is enough to end the
  // skipping.
  EXPECT_EQ(db_->pendingDrain.passes.load(), passes + 1);
}

// Five records are buffered and each of the four that survive differs from the expired one in what
// spares it: its kind, a message found through an alias, an account that is not here, or its age.
// No drain runs, so the aliased record is still in the buffer when expiry looks at it.
TEST_F(DrainTest, ExpiryDropsOnlyOldUnmatchedReadFlagAndFolderRecordsOfLocalAccounts) {
  Message("renamed", "<new@example.com>");
  ASSERT_OK(db_->Exec("INSERT INTO message_id_aliases (account_id, old_message_id, new_message_id, created_at) "
                      "VALUES (?, '<old@example.com>', '<new@example.com>', 0)",
                      {account_}));
  Buffer("<never@example.com>", "email_read", R"({"value":true})");
  Buffer("<never@example.com>", "email_notes", R"({"note":"n"})");
  Buffer("<old@example.com>", "email_flagged", R"({"value":true})");
  ASSERT_OK(db::PutPendingMetadata(*db_, "other@example.com", "<never@example.com>", "email_read", "{}",
                                   "1800000000000-0-a", false, laterClock()));
  Buffer("<recent@example.com>", "email_folder", "{}");
  const TimePoint now = db_->clock().Now();
  // Everything but the recent folder record is moved back 31 days, so age is the only thing
  // protecting that one.
  ASSERT_OK(db_->Exec("UPDATE pending_metadata SET received_at = ? WHERE message_id <> '<recent@example.com>'",
                      {UnixMillis(now - std::chrono::hours(24 * 31))}));

  auto n = db::ExpireUnmatchedPendingMetadata(*db_, Context(), now);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(One("SELECT COUNT(*) FROM pending_metadata WHERE namespace = 'email_read' AND account_email = ?",
                {kAccount}),
            "0");
  EXPECT_EQ(One("SELECT COUNT(*) FROM pending_metadata"), "4");
}

}  // namespace
}  // namespace kestiva::services::crossdevice
