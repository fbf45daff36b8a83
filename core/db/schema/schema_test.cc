/*
 * Runs the schema set-up of the mail database against real files in a temporary directory and
 * checks what an open leaves behind. The upgrade tests share one pattern: open once to get the
 * current layout, bend the file by hand into an older shape, drop the handle, then open again and
 * read the result. State passes between the opens through the file alone, so the first handle has
 * to be gone before the second open. Two further tests call the skip rule and the statement
 * shortener directly, without a database.
 */
#include "core/db/schema/schema.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>

#include "core/base/assert_ok.h"
#include "core/base/log.h"
#include "core/db/open.h"
#include "core/db/schema/internal.h"
#include "core/db/sqlite/database.h"
#include "core/db/sqlite/test_dir.h"

namespace kestiva::db {
namespace {

// Maps "type:name" to the creating SQL, so two catalogues can be compared with one ==. The type
// prefix keeps objects of different kinds apart, and COALESCE is needed because SQLite stores a
// NULL sql for the indexes it makes itself for UNIQUE and PRIMARY KEY.
std::map<std::string, std::string> Catalogue(Database& db) {
  std::map<std::string, std::string> out;
  auto rows = db.Query("SELECT type || ':' || name, COALESCE(sql, '') FROM sqlite_master");
  EXPECT_TRUE(rows);
  while (rows->Next()) out[rows->Text(0)] = rows->Text(1);
  // Checked after the loop, since a read that broke off early would otherwise pass for a shorter
  // catalogue.
  EXPECT_FALSE(rows->Err());
  return out;
}

// Reads the first column of a one-row query as an integer. A failing query is reported with its
// SQL, but does not end the calling test.
int64_t Scalar(Database& db, const std::string& sql) {
  Row r = db.QueryRow(sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << r.Err().Message();
  return r.Int64(0);
}

// Descriptors of this process still open on the database file.
int OpenHandlesOn(const std::string& file) {
  int n = 0;
  // Linux lists each open descriptor of the process here as a symbolic link to what it refers to.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code a link that cannot be read is passed over instead of throwing.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    // rfind at position 0 is a starts-with test, so SQLite's companions such as kestiva.db-wal and
    // kestiva.db-shm count as handles too.
    if (!ec && target.string().rfind(file, 0) == 0) ++n;
  }
  return n;
}

// Opens the same file four times: to create it, to let the repairs settle, to take the baseline,
// and to compare against that baseline.
TEST(SchemaTest, SecondOpenOfUpToDateFileChangesNothing) {
  TestDir dir;
  {
    auto db = OpenMailDatabase(dir.path());
    ASSERT_OK(db);
    // Leaves out SQLite's own tables and the shadow tables behind the full-text index. The index
    // itself is still counted: the pattern 'emails_fts_%' needs at least one character after
    // "emails_fts". A migration that adds or removes a table has to change the expected number.
    EXPECT_EQ(Scalar(**db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                           "AND name NOT LIKE 'emails_fts_%'"),
              107);
    // Columns that the list adds and drops again are gone on a new file.
    for (const char* col : {"content", "content_html", "manual_split_inbox_id", "is_set_aside", "set_aside_at"}) {
      Row r = (*db)->QueryRow("SELECT 1 FROM pragma_table_info('emails') WHERE name = ?", {col});
      // Asking for the no-rows error, not just any failure, tells a missing column from a query
      // that could not run.
      EXPECT_TRUE(Is(r.Err(), kErrNoRows)) << col;
    }
    // Rows that the data statements look at, so that a statement that still
    // matches on an up-to-date file shows up as a change.
    Database& d = **db;
    // The literal ids of 1 in the following inserts rest on these tables being empty: the first
    // row of each gets id 1.
    ASSERT_TRUE(d.Exec("INSERT INTO account_groups (name) VALUES ('Personal')"));
    ASSERT_TRUE(d.Exec("INSERT INTO accounts (group_id, email, provider, imap_host, imap_port, smtp_host) "
                       "VALUES (1, 'a@example.com', 'gmail', 'imap.gmail.com', 993, '')"));
    ASSERT_TRUE(d.Exec("INSERT INTO folders (account_id, remote_name, folder_type, is_excluded) "
                       "VALUES (1, 'INBOX', 'inbox', 0), (1, 'Drafts', 'drafts', 1)"));
    for (int i = 0; i < 3; ++i) {
      // Each pass binds its own id, uid and message id; i = 2 gives 'id2', uid 3 and '<m2@x>'.
      ASSERT_TRUE(d.Exec("INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, "
                         "subject, preview, timestamp, has_attachment, labels, split_inbox_id) "
                         "VALUES (?, 1, 1, ?, ?, 'Ann', 'Ann@Example.com', 'Hi', 'p', "
                         "strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), 1, '[\"x\"]', 'other')",
                         {"id" + std::to_string(i), i + 1, "<m" + std::to_string(i) + "@x>"}));
    }
    ASSERT_TRUE(d.Exec("INSERT INTO email_bodies (email_id, content) VALUES ('id0', 'hello')"));
    ASSERT_TRUE(d.Exec("INSERT INTO sender_profiles (group_id, email, name) VALUES (1, 'ann@example.com', 'Ann')"));
    ASSERT_TRUE(d.Close().ok());
  }
  // The next start fixes what the rows above invite once (the SMTP host,
  // the excluded Drafts folder), then has nothing left to do.
  { ASSERT_TRUE(OpenMailDatabase(dir.path())); }

  // The baseline comes from this third open, because the one before it was still allowed to change
  // rows.
  auto db = OpenMailDatabase(dir.path());
  ASSERT_TRUE(db);
  auto before = Catalogue(**db);
  // SQLite raises this number with each schema change, so it also reveals an object that was
  // dropped and re-created with identical text, which comparing catalogues would miss.
  int64_t schema_version = Scalar(**db, "PRAGMA schema_version");
  int64_t data_rows = Scalar(**db, "SELECT (SELECT count(*) FROM emails) + (SELECT count(*) FROM email_bodies)");
  // Joined into one string so that a move of either value fails the single comparison at the end.
  std::string feed = (*db)->QueryRow("SELECT next_seq || '|' || healed_at FROM email_feed_state").Text(0);
  ASSERT_TRUE((*db)->Close().ok());
  // Destroys the database object held inside the result, so the next open starts with no earlier
  // handle on the file.
  db->reset();

  auto again = OpenMailDatabase(dir.path());
  ASSERT_OK(again);
  const MigrationStats& stats = (*again)->migration_stats();
  // Counts rows changed by the data statements; one that still matched something on a settled file
  // would make it non-zero.
  EXPECT_EQ(stats.row_updates, 0);
  // Each listed statement must end up either run or skipped. The split between the two is left
  // open here.
  EXPECT_EQ(stats.ran + stats.skipped, static_cast<int>(Migrations().size()));
  // No DDL at all: no table rewritten, no trigger or view re-created.
  EXPECT_EQ(Scalar(**again, "PRAGMA schema_version"), schema_version);
  EXPECT_EQ(Catalogue(**again), before);
  EXPECT_EQ(Scalar(**again, "SELECT (SELECT count(*) FROM emails) + (SELECT count(*) FROM email_bodies)"),
            data_rows);
  EXPECT_EQ((*again)->QueryRow("SELECT next_seq || '|' || healed_at FROM email_feed_state").Text(0), feed);
}

// Puts old columns back on a current file, with values in them, and expects the next open to carry
// the values to their own tables before dropping the columns.
TEST(SchemaTest, LegacyColumnsAreMovedOutOnce) {
  TestDir dir;
  {
    auto db = OpenMailDatabase(dir.path());
    ASSERT_TRUE(db);
    Database& d = **db;
    ASSERT_TRUE(d.Exec("INSERT INTO account_groups (name) VALUES ('G')"));
    ASSERT_TRUE(d.Exec("INSERT INTO accounts (group_id, email, provider, imap_host, imap_port) "
                       "VALUES (1, 'a@x', 'imap', 'h', 993)"));
    ASSERT_TRUE(d.Exec("INSERT INTO folders (account_id, remote_name) VALUES (1, 'INBOX')"));
    // An older build's layout: bodies and flags still live on emails.
    ASSERT_TRUE(d.Exec("ALTER TABLE emails ADD COLUMN content TEXT"));
    ASSERT_TRUE(d.Exec("ALTER TABLE emails ADD COLUMN is_done BOOLEAN DEFAULT 0"));
    // The non-empty body and the set flag are what must survive: the first is looked for in
    // email_bodies, the second in email_marks_done.
    ASSERT_TRUE(d.Exec("INSERT INTO emails (id, account_id, folder_id, uid, sender_name, sender_email, subject, "
                       "preview, timestamp, content, is_done) VALUES ('e1', 1, 1, 1, 'A', 'a@y', 's', 'p', "
                       "'2024-01-01T00:00:00Z', 'old body', 1)"));
  }
  auto db = OpenMailDatabase(dir.path());
  ASSERT_OK(db);
  EXPECT_EQ((*db)->QueryRow("SELECT content FROM email_bodies WHERE email_id = 'e1'").Text(0), "old body");
  EXPECT_TRUE((*db)->QueryRow("SELECT 1 FROM email_marks_done WHERE email_id = 'e1'").ok());
  // content_html was not added by hand above; it is checked because the migration list itself adds
  // and drops it on the way.
  for (const char* col : {"content", "is_done", "content_html"}) {
    EXPECT_TRUE(Is((*db)->QueryRow("SELECT 1 FROM pragma_table_info('emails') WHERE name = ?", {col}).Err(),
                   kErrNoRows))
        << col;
  }
}

TEST(SchemaTest, LegacySelfContainedFullTextIndexIsReplacedOnce) {
  TestDir dir;
  {
    auto db = OpenMailDatabase(dir.path());
    ASSERT_OK(db);
    Database& d = **db;
    // An older build's index kept its own copy of the text.
    for (const char* sql : {"DROP TRIGGER emails_fts_ai", "DROP TRIGGER emails_fts_ad", "DROP TRIGGER emails_fts_au",
                            "DROP TRIGGER emails_fts_body_ai", "DROP TRIGGER emails_fts_body_au", "DROP TRIGGER emails_fts_body_ad",
                            "DROP TABLE emails_fts", "CREATE VIRTUAL TABLE emails_fts USING fts5(subject, body)"}) {
      // The triggers go before the table they feed. Left in place, they would fire on the message
      // insert below against an index of a different shape.
      ASSERT_TRUE(d.Exec(sql)) << sql;
    }
    ASSERT_TRUE(d.Exec("INSERT INTO account_groups (name) VALUES ('G')"));
    ASSERT_TRUE(d.Exec("INSERT INTO accounts (group_id, email, provider, imap_host, imap_port) "
                       "VALUES (1, 'a@x', 'imap', 'h', 993)"));
    ASSERT_TRUE(d.Exec("INSERT INTO folders (account_id, remote_name) VALUES (1, 'INBOX')"));
    // With the triggers gone this message never enters the old index, so a later match on 'zebra'
    // can only come from an index filled again from the stored messages.
    ASSERT_TRUE(d.Exec("INSERT INTO emails (id, account_id, folder_id, uid, sender_name, sender_email, subject, "
                       "preview, timestamp) VALUES ('e1', 1, 1, 1, 'A', 'a@y', 'zebra crossing', 'p', "
                       "'2024-01-01T00:00:00Z')"));
  }
  // Has to match the logged text exactly. A changed wording would fail the first search below and
  // make the second, which expects no match, pass for nothing.
  const std::string kReshaped = "db: migrating legacy emails_fts to external-content shape (one-time)";
  std::string logged;
  SetLogWriter([&](std::string_view line) { logged += line; });
  auto db = OpenMailDatabase(dir.path());
  // Removed before the first ASSERT: that macro returns from the test on failure, and the writer
  // holds a reference to the local string.
  SetLogWriter(nullptr);
  ASSERT_OK(db);
  EXPECT_NE(logged.find(kReshaped), std::string::npos);
  Row def = (*db)->QueryRow("SELECT sql FROM sqlite_master WHERE name = 'emails_fts'");
  ASSERT_TRUE(def.ok());
  // The hand-made definition above does not contain this name, so finding it shows that the table
  // was replaced.
  EXPECT_NE(def.Text(0).find("emails_fts_src"), std::string::npos) << def.Text(0);
  EXPECT_EQ(Scalar(**db, "SELECT count(*) FROM emails_fts WHERE emails_fts MATCH 'zebra'"), 1);
  ASSERT_TRUE((*db)->Close().ok());
  db->reset();

  // Without this the line from the first open would still be found below.
  logged.clear();
  SetLogWriter([&](std::string_view line) { logged += line; });
  auto again = OpenMailDatabase(dir.path());
  SetLogWriter(nullptr);
  ASSERT_OK(again);
  EXPECT_EQ(logged.find(kReshaped), std::string::npos);
  EXPECT_EQ(Scalar(**again, "SELECT count(*) FROM emails_fts WHERE emails_fts MATCH 'zebra'"), 1);
}

// Runs a private migration list with one broken statement, then repeats the open on the same file
// with that statement removed.
TEST(SchemaTest, FatalMigrationFailsOpenAndLeavesNoConnection) {
  TestDir dir;
  std::vector<std::string> list = {
      "CREATE TABLE IF NOT EXISTS t (x INTEGER)",
      "ALTER TABLE t ADD COLUMN x INTEGER",  // skipped: duplicate column
      "CREATE TABLE oops (",                 // fatal
      "CREATE TABLE IF NOT EXISTS never_made (x INTEGER)",
  };
  OpenOptions opts;
  // The options hold a pointer, so the list must outlive both opens, and the erase further down
  // reaches the second open without setting it again.
  opts.migrations = &list;
  auto db = OpenMailDatabase(dir.path(), opts);
  ASSERT_FALSE(db);
  // Compares only the beginning: the statement's text is fixed, while the SQLite message after the
  // colon may vary.
  EXPECT_EQ(db.error().Message().rfind("migration failed (CREATE TABLE oops (): ", 0), 0) << db.error().Message();
  EXPECT_EQ(OpenHandlesOn(dir.path() + "/kestiva.db"), 0);

  // Index 2 is the broken CREATE. Of the three left, only the duplicate ADD COLUMN is skipped, and
  // the last one now gets its turn.
  list.erase(list.begin() + 2);
  auto ok = OpenMailDatabase(dir.path(), opts);
  ASSERT_OK(ok);
  EXPECT_EQ((*ok)->migration_stats().skipped, 1);
  EXPECT_TRUE((*ok)->QueryRow("SELECT 1 FROM sqlite_master WHERE name = 'never_made'").ok());
}

// A data statement stopped by a latch that is set is not run at all (a
// latched statement would otherwise walk its whole table at every open);
// any other statement runs as written.
TEST(SchemaTest, LatchedDataStatementsAreSkippedOnlyWhenTheLatchStopsThem) {
  // Serves both as the whole list of the first open and as the head of the second, where IF NOT
  // EXISTS makes it harmless to repeat.
  const std::vector<std::string> setup = {
      "CREATE TABLE IF NOT EXISTS migration_latches (id TEXT PRIMARY KEY, done_at TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v TEXT)",
  };
  struct Case {
    const char* stmt;
    bool skipped;
  };
  const Case cases[] = {
      {"UPDATE t SET v = 'x' WHERE NOT EXISTS (SELECT 1 FROM migration_latches WHERE id = 'done') AND v = 'a'", true},
      {"UPDATE t SET v = 'x' WHERE v = 'a'\n  AND (SELECT done_at FROM migration_latches WHERE id = 'done') IS NULL",
       true},
      {"DELETE FROM t WHERE NOT EXISTS (SELECT 1 FROM migration_latches WHERE id = 'done')", true},
      {"UPDATE t SET v = 'x' WHERE NOT EXISTS (SELECT 1 FROM migration_latches WHERE id = 'todo') AND v = 'a'", false},
      // Inside an OR the latch does not stop the statement.
      {"UPDATE t SET v = 'x' WHERE v = 'a' OR NOT EXISTS (SELECT 1 FROM migration_latches WHERE id = 'done')", false},
      // A term that looks at the row is no latch.
      {"UPDATE t SET v = 'x' WHERE NOT EXISTS (SELECT 1 FROM migration_latches WHERE id = t.v)", false},
      // A latch word inside a quoted text is no clause.
      {"UPDATE t SET v = 'x' WHERE v = 'a' AND 'WHERE NOT EXISTS (SELECT 1 FROM migration_latches)' <> ''", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stmt);
    // A new directory for each case, so no case sees the row or the latch of another.
    TestDir dir;
    OpenOptions opts;
    opts.migrations = &setup;
    {
      auto db = OpenMailDatabase(dir.path(), opts);
      ASSERT_OK(db);
      ASSERT_TRUE((*db)->Exec("INSERT INTO t (v) VALUES ('a')"));
      ASSERT_TRUE((*db)->Exec("INSERT INTO migration_latches (id, done_at) VALUES ('done', '2024-01-01T00:00:00Z')"));
    }
    std::vector<std::string> list = setup;
    list.push_back(c.stmt);
    opts.migrations = &list;
    auto db = OpenMailDatabase(dir.path(), opts);
    ASSERT_OK(db);
    Row r = (*db)->QueryRow("SELECT v FROM t");
    // An unchanged row alone would not prove a skip, as a latched statement that ran would match
    // nothing either. The counter tells the two apart.
    if (c.skipped) {
      EXPECT_EQ(r.Text(0), "a");
      EXPECT_EQ((*db)->migration_stats().skipped, 1);
    } else {
      EXPECT_TRUE(!r.ok() || r.Text(0) == "x") << r.Text(0);
      // The two set-up statements and the one under test; this also shows that a CREATE ... IF NOT
      // EXISTS on an existing table counts as run.
      EXPECT_EQ((*db)->migration_stats().ran, 3);
    }
  }
}

// The feed sequence fill runs until it has run once; the store gives every
// later row its sequence, so the latch keeps later opens off the table.
TEST(SchemaTest, FeedSequenceFillRunsUntilLatched) {
  TestDir dir;
  {
    auto db = OpenMailDatabase(dir.path());
    ASSERT_OK(db);
    // Even a new file without messages is latched at its first open.
    EXPECT_EQ(Scalar(**db, "SELECT count(*) FROM migration_latches WHERE id = 'emails_feed_seq_fill'"), 1);
    ASSERT_TRUE((*db)->Exec("INSERT INTO account_groups (name) VALUES ('P')"));
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO accounts (group_id, email, provider, imap_host, imap_port) "
                    "VALUES (1, 'a@example.com', 'imap', 'imap.example.com', 993)"));
    ASSERT_TRUE((*db)->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (1, 'INBOX', 'inbox')"));
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO emails (id, account_id, folder_id, uid, sender_name, sender_email, subject, "
                    "preview, timestamp, thread_id, provider_message_id, folder_name) VALUES ('old', 1, 1, 1, "
                    "'', 'a@b', 's', '', '2024-01-01T00:00:00Z', 'old', '0:1', 'INBOX')"));
    // A row from before the feed sequence existed.
    ASSERT_TRUE((*db)->Exec("UPDATE emails SET feed_seq = NULL"));
    // Both halves are needed to imitate an old file: with the latch still there, the open below
    // would leave the NULL alone.
    ASSERT_TRUE((*db)->Exec("DELETE FROM migration_latches WHERE id = 'emails_feed_seq_fill'"));
  }
  auto db = OpenMailDatabase(dir.path());
  ASSERT_OK(db);
  // The fill takes the row id as the sequence number.
  EXPECT_EQ(Scalar(**db, "SELECT feed_seq = rowid FROM emails WHERE id = 'old'"), 1);
  EXPECT_EQ(Scalar(**db, "SELECT count(*) FROM migration_latches WHERE id = 'emails_feed_seq_fill'"), 1);
}

// Rows an older build filed by the server's report of their folder kept
// the name of the folder they had left: one open gives each the name of
// the folder it is in.
TEST(SchemaTest, FolderNamesAreTakenFromTheRowsFoldersOnce) {
  TestDir dir;
  {
    auto db = OpenMailDatabase(dir.path());
    ASSERT_OK(db);
    ASSERT_TRUE((*db)->Exec("INSERT INTO account_groups (name) VALUES ('P')"));
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO accounts (group_id, email, provider, imap_host, imap_port) "
                    "VALUES (1, 'a@example.com', 'imap', 'imap.example.com', 993)"));
    ASSERT_TRUE((*db)->Exec("INSERT INTO folders (id, account_id, remote_name, folder_type) VALUES "
                            "(1, 1, 'INBOX', 'inbox'), (2, 1, 'Archive', 'archive'), (3, 1, 'Clients/Acme', 'custom')"));
    // Hides the database's own Row type until the end of this block.
    struct Row {
      const char* id;
      int64_t folder;
      std::optional<std::string> name;
    };
    int64_t uid = 0;
    // "moved" and "filed" carry a stale name, "right" is already correct and must stay so, and
    // "unnamed" has no name at all. For example "moved" sits in folder 2, so INBOX has to become
    // Archive.
    for (const Row& r : {Row{"moved", 2, "INBOX"}, Row{"filed", 3, "INBOX"}, Row{"right", 1, "INBOX"},
                         Row{"unnamed", 2, std::nullopt}}) {
      ASSERT_OK((*db)->Exec("INSERT INTO emails (id, account_id, folder_id, uid, sender_name, sender_email, subject, "
                            "preview, timestamp, thread_id, provider_message_id, folder_name) VALUES (?, 1, ?, ?, "
                            "'', 'a@b', 's', '', '2024-01-01T00:00:00Z', ?, '', ?)",
                            {std::string(r.id), r.folder, ++uid, std::string(r.id), r.name}));
    }
    // A latch set by the open above, when there were no messages yet, would keep the repair from
    // running on these rows.
    ASSERT_TRUE((*db)->Exec("DELETE FROM migration_latches WHERE id = 'folder_name_of_folder_id'"));
  }
  auto db = OpenMailDatabase(dir.path());
  ASSERT_OK(db);
  // Gives a name that is still NULL a visible text, so it shows up in the comparison.
  auto rows = (*db)->Query("SELECT id, COALESCE(folder_name, '<null>') FROM emails ORDER BY id");
  ASSERT_OK(rows);
  std::map<std::string, std::string> names;
  while (rows->Next()) names[rows->Text(0)] = rows->Text(1);
  EXPECT_EQ(names, (std::map<std::string, std::string>{
                       {"filed", "Clients/Acme"}, {"moved", "Archive"}, {"right", "INBOX"}, {"unnamed", "Archive"}}));
  EXPECT_EQ(Scalar(**db, "SELECT count(*) FROM migration_latches WHERE id = 'folder_name_of_folder_id'"), 1);
}

// Shows that skipping depends on statement and error together, while the reason depends on the
// error alone. The same UNIQUE failure is skippable for a CREATE UNIQUE INDEX, in any case and
// after leading blanks, but fatal for an INSERT or a plain CREATE INDEX.
TEST(SchemaTest, SkipRule) {
  struct Case {
    const char* stmt;
    const char* error;
    bool skipped;
    // Filled in for fatal cases too, since the reason is worked out without knowing the verdict.
    const char* reason;
  };
  const Case cases[] = {
      {"ALTER TABLE emails ADD COLUMN labels TEXT", "duplicate column name: labels", true, "duplicate column"},
      {"CREATE TABLE x (a)", "table x already exists", true, "already exists"},
      {"ALTER TABLE emails DROP COLUMN is_done", "no such column: \"is_done\"", true, "no such column"},
      {"  create unique index idx ON t(a)", "UNIQUE constraint failed: t.a", true,
       "index blocked by existing duplicates"},
      {"INSERT INTO t (a) SELECT a FROM s", "UNIQUE constraint failed: t.a", false,
       "index blocked by existing duplicates"},
      {"CREATE INDEX idx ON t(a)", "UNIQUE constraint failed: t.a", false, "index blocked by existing duplicates"},
      {"CREATE TABLE oops (", "incomplete input", false, "unknown"},
      {"UPDATE t SET a = 1", "database is locked", false, "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(migrationSkippable(c.stmt, c.error), c.skipped) << c.stmt << " / " << c.error;
    EXPECT_EQ(swallowedReason(c.error), c.reason) << c.error;
  }
}

TEST(SchemaTest, FirstLine) {
  // Blank lines before the statement are passed over and the indent of the chosen line is dropped.
  EXPECT_EQ(firstLine("\n   \n  CREATE TABLE t (\n a)"), "CREATE TABLE t (");
  // Text with nothing but blanks comes back unchanged, not empty.
  EXPECT_EQ(firstLine(" \n \n"), " \n \n");
  std::string longer(130, 'x');
  // A line of 130 characters is cut to 120, and the ellipsis is added on top of those.
  EXPECT_EQ(firstLine(longer), std::string(120, 'x') + "…");
}

// Swaps in a classifications table without family and source, and expects the next open to derive
// both for the old rows.
TEST(SchemaTest, ClassificationsWithoutFamilyAreRebuilt) {
  TestDir dir;
  {
    auto db = OpenMailDatabase(dir.path());
    ASSERT_TRUE(db);
    Database& d = **db;
    ASSERT_TRUE(d.Exec("INSERT INTO account_groups (name) VALUES ('G')"));
    ASSERT_TRUE(d.Exec("INSERT INTO accounts (group_id, email, provider, imap_host, imap_port) "
                       "VALUES (1, 'a@x', 'imap', 'h', 993)"));
    ASSERT_TRUE(d.Exec("INSERT INTO folders (account_id, remote_name) VALUES (1, 'INBOX')"));
    ASSERT_TRUE(d.Exec("INSERT INTO emails (id, account_id, folder_id, uid, sender_name, sender_email, subject, "
                       "preview, timestamp) VALUES ('e1', 1, 1, 1, 'A', 'a@y', 's', 'p', '2024-01-01T00:00:00Z')"));
    ASSERT_TRUE(d.Exec("DROP TABLE classifications"));
    // This layout has no reference to emails, which lets the row for the unknown message 'gone' be
    // inserted below.
    ASSERT_TRUE(d.Exec("CREATE TABLE classifications (email_id TEXT NOT NULL, tag TEXT NOT NULL, "
                       "classifier_version INTEGER NOT NULL DEFAULT 1, confidence REAL NOT NULL DEFAULT 1.0, "
                       "classified_at TEXT NOT NULL, PRIMARY KEY (email_id, tag))"));
    // The family is the part of the tag before the colon, so 'due:2024-02-01' gives 'due'. A tag
    // without a colon, or with nothing before it as in ':odd', falls back to 'rule'. The row of
    // 'gone' has no message and must not be carried over.
    ASSERT_TRUE(d.Exec("INSERT INTO classifications (email_id, tag, classified_at) VALUES "
                       "('e1', 'due:2024-02-01', 't'), ('e1', 'plain', 't'), ('e1', ':odd', 't'), "
                       "('gone', 'due:x', 't')"));
  }
  auto db = OpenMailDatabase(dir.path());
  ASSERT_TRUE(db);
  auto rows = (*db)->Query("SELECT tag, family, source FROM classifications ORDER BY tag");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  while (rows->Next()) got.push_back(rows->Text(0) + "=" + rows->Text(1) + "/" + rows->Text(2));
  // ':odd' comes first because a colon sorts before the letters.
  EXPECT_EQ(got, (std::vector<std::string>{":odd=rule/rules", "due:2024-02-01=due/rules", "plain=rule/rules"}));
}

}  // namespace
}  // namespace kestiva::db
