/*
 * Checks the startup repairs mostly by reopening a mail database and reading both the repaired
 * rows and the lines the open prints on standard error. The fixture closes its handle, opens the
 * same directory again with the output captured, and cuts the report down to its "===" lines so
 * that a test can compare all of it. Two tests use that path to show that a pass which found work
 * is followed by a quiet one, until new mail or a new sender preference arrives. The other two
 * build old rows by hand and call one repair directly, without a reopen.
 */
#include "core/db/schema/startup_repairs.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/open.h"
#include "core/db/checklist/checklist.h"
#include "core/db/schema/internal.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

class StartupRepairsTest : public MailStoreTest {
 protected:
  // A failed ASSERT leaves only this helper, so the test is marked as failed but its body carries
  // on with the next statement.
  void Exec(const std::string& sql, const Args& args = {}) {
    auto r = db().Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // The open's standard-error report.
  std::string ReopenReport() {
    // The old handle must be closed and released before the directory is opened again. If the open
    // then fails, db_ stays empty and the test has no database to go on with.
    EXPECT_FALSE(db_->Close());
    db_.reset();
    ::testing::internal::CaptureStderr();
    auto opened = OpenMailDatabase(dir_.path());
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_OK(opened);
    if (opened) db_ = *opened;
    return out;
  }
  // Keeps the text from each "=== " to the end of its line. The search resumes at the newline, and
  // the closing "===" is followed by that newline rather than a space, so it does not start a
  // second match.
  static std::string Lines(const std::string& report) {
    std::string out;
    size_t at = 0;
    while ((at = report.find("=== ", at)) != std::string::npos) {
      size_t end = report.find('\n', at);
      out += report.substr(at, end - at) + "\n";
      at = end;
    }
    return out;
  }
};

TEST_F(StartupRepairsTest, RepairsRunOnceThenReportNothingToDo) {
  // The encoded bytes C3 BC and C3 9F are the UTF-8 forms of ü and ß, which gives the "Grüße"
  // checked below.
  Insert({.id = "m1", .subject = "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?="});
  Exec("UPDATE emails SET to_addrs = '[]', attachment_metadata = ?, attachment_count = 1 WHERE id = 'm1'",
       {R"([{"filename":"a.pdf","mime_type":"application/pdf","size":1,"part_num":"1"}])"});
  Insert({.id = "m2", .in_reply_to = "<x@y>"});
  Exec("UPDATE emails SET to_addrs = '[]' WHERE id = 'm2'");

  std::string first = Lines(ReopenReport());
  EXPECT_NE(first.find("=== header-decode backfill: decoded 1 emails ==="), std::string::npos) << first;
  EXPECT_NE(first.find("=== attachments backfill: exploded 1 emails into rows ==="), std::string::npos) << first;
  EXPECT_NE(first.find("=== envelope-sentinel backfill: cc_addrs=2 rows, email_references=1 rows ==="),
            std::string::npos)
      << first;
  EXPECT_EQ(Col("m1", "subject"), "Grüße");
  EXPECT_EQ(Col("m2", "email_references"), "<null>");

  // Comparing the whole report, not searching in it, also proves that none of the single backfill
  // lines came out again.
  std::string second = Lines(ReopenReport());
  EXPECT_EQ(second, "=== message repairs: nothing changed since the last clean pass ===\n");
}

// An open with nothing to repair writes nothing, and a message stored after
// the last clean pass still gets every repair at the next open.
TEST_F(StartupRepairsTest, QuietOpenWritesNothingAndLaterMailIsStillRepaired) {
  Insert({.id = "m1"});
  Exec("UPDATE emails SET to_addrs = '[]' WHERE id = 'm1'");
  // This open does the repairs, so its report is dropped; only the one after it has to be quiet.
  ReopenReport();
  const std::string quiet = "=== message repairs: nothing changed since the last clean pass ===\n";
  ASSERT_EQ(Lines(ReopenReport()), quiet);
  int64_t changes = -1;
  // SQLite counts total changes per connection from the moment it was opened, so zero here means
  // the reopen changed no row through the write connection. Starting at -1 keeps a callback that
  // never ran from passing as zero.
  ASSERT_FALSE(db().WithWriteConn(Context::Background(), [&](Conn& conn) {
    changes = conn.TotalChanges();
    return Error();
  }));
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(db().migration_stats().row_updates, 0);

  Insert({.id = "m2", .subject = "=?UTF-8?Q?caf=C3=A9?="});
  Exec("UPDATE emails SET to_addrs = '[]' WHERE id = 'm2'");
  std::string report = Lines(ReopenReport());
  EXPECT_NE(report.find("=== header-decode backfill: decoded 1 emails ==="), std::string::npos) << report;
  EXPECT_EQ(Col("m2", "subject"), "café");
  EXPECT_EQ(Col("m2", "cc_addrs"), "[]");
  EXPECT_EQ(Lines(ReopenReport()), quiet);

  // A sender's opt-out from subject threading also brings the passes back.
  Exec(
      "INSERT INTO sender_preferences (account_id, sender_email, decision, source, decided_at, "
      "disable_subject_threading) VALUES (?, 'x@example.com', 'feed', 'auto_threading', '2024-01-01T00:00:00Z', 1)",
      {account_});
  EXPECT_NE(Lines(ReopenReport()), quiet);
}

// Ann has mail in two groups and ends with two rows, Bob has one, and the address whose only
// message is deleted has none, which makes three. The differing letter case of Ann's address must
// not split or lose her profile.
TEST_F(StartupRepairsTest, SenderProfilesBecomePerGroup) {
  NewAccountGroup ng;
  ng.Name = "Work";
  auto g2 = CreateAccountGroup(db(), ng);
  ASSERT_TRUE(g2);
  int64_t work = AddAccount("me@work.example", g2->ID);
  int64_t work_inbox = AddFolder(work, "INBOX", "inbox");
  // The table is rebuilt with the email as its whole primary key, a layout that can hold only one
  // profile per address.
  Exec("DROP TABLE sender_profiles");
  Exec("CREATE TABLE sender_profiles (email TEXT PRIMARY KEY, name TEXT NOT NULL, avatar TEXT, title TEXT, "
       "company TEXT, location TEXT, bio TEXT, social_links TEXT, recent_interactions TEXT, notifications TEXT, "
       "last_updated TIMESTAMP)");
  Exec("INSERT INTO sender_profiles (email, name) VALUES ('Ann@Example.com', 'Ann'), ('bob@example.com', 'Bob'), "
       "('gone@example.com', 'Gone')");
  Insert({.id = "a1", .sender = "ann@example.com"});
  Insert({.id = "a2", .account = work, .folder = work_inbox, .sender = "ANN@example.com"});
  Insert({.id = "b1", .sender = "bob@example.com"});
  Insert({.id = "g1", .sender = "gone@example.com", .deleted = true});

  ASSERT_FALSE(migrateSenderProfilesToPerGroup(db()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sender_profiles"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sender_profiles WHERE email = 'ann@example.com'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sender_profiles WHERE email = 'gone@example.com'"), 0);
  ASSERT_FALSE(migrateSenderProfilesToPerGroup(db()));  // already keyed by group
}

// The expected uids are literals, so a uid has to be reproducible from the row's content. The
// message id loses its outer spaces but keeps its case, a source message that does not exist
// leaves it empty, and a uid already present is kept.
TEST_F(StartupRepairsTest, ChecklistItemsGetTheirCrossDeviceUID) {
  Insert({.id = "m1", .message_id = " <A@X> "});
  Exec("INSERT INTO checklist_items (group_id, dedupe_key, text, source_email_id, created_at, updated_at) VALUES "
       "(?, 'k1', ' Buy Milk ', 'm1', 'now', 'now'), (?, 'k2', 'call bob', 'gone', 'now', 'now')",
       {group_, group_});
  Exec("INSERT INTO checklist_items (group_id, dedupe_key, text, uid, created_at, updated_at) VALUES "
       "(?, 'k3', 'kept', 'already', 'now', 'now')",
       {group_});
  BackfillChecklistUIDs(db());
  auto uid = [&](const char* key) {
    // In SQL, joining with || gives NULL if either side is NULL, so the trailing "/" expected for
    // k2 also requires an empty text, not NULL, in message_id.
    Row r = db().QueryRow("SELECT uid || '/' || message_id FROM checklist_items WHERE dedupe_key = ?", {key});
    return r.ok() ? r.Text(0) : r.Err().Message();
  };
  EXPECT_EQ(uid("k1"), "a3329e701372badf5553d63e4a4408a7/<A@X>");
  EXPECT_EQ(uid("k2"), "fde7a42ee83f8bba65f93db7ef9b3317/");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM checklist_items WHERE uid = 'already'"), 1);
}

}  // namespace
}  // namespace kestiva::db
