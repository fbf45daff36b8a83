// A bulk chunk of new messages writes its full-text entries and its tab
// summary counts once per chunk instead of once per row: the index and the
// counts must come out exactly as the per-row triggers make them, through
// re-syncs, user actions and deletes, and a crash at any point of a chunk
// must leave neither its rows nor their entries.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/message_state.h"
#include "core/db/open.h"
#include "core/db/sqlite/database.h"
#include "core/db/sqlite/test_dir.h"
#include "core/db/views/tab_summary.h"
#include "testing/process.h"

namespace kestiva::db {
namespace {

// Ids the two stores of a comparison share: both are set up by the same
// calls in the same order.
struct Ids {
  int64_t a1 = 0, a2 = 0;
  int64_t a1_inbox = 0, a1_sent = 0, a1_archive = 0, a2_inbox = 0, a2_trash = 0;
};

int64_t AddFolder(Database& db, int64_t account, const std::string& name, const std::string& type) {
  auto r = db.Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, ?, ?)", {account, name, type});
  EXPECT_OK(r);
  return r ? r->last_insert_id : 0;
}

Ids SetUpAccounts(Database& db) {
  NewAccountGroup g;
  g.Name = "Personal";
  auto group = CreateAccountGroup(db, g);
  EXPECT_OK(group);
  Ids ids;
  for (int64_t* id : {&ids.a1, &ids.a2}) {
    NewAccount a;
    a.GroupID = group ? group->ID : 0;
    a.Email = id == &ids.a1 ? "me@example.com" : "me@work.example";
    a.Provider = "imap";
    a.IMAPHost = "imap.example.com";
    a.IMAPPort = 993;
    auto r = CreateAccount(db, a);
    EXPECT_OK(r);
    *id = r ? r->ID : 0;
  }
  ids.a1_inbox = AddFolder(db, ids.a1, "INBOX", "inbox");
  ids.a1_sent = AddFolder(db, ids.a1, "Sent", "sent");
  ids.a1_archive = AddFolder(db, ids.a1, "Archive", "archive");
  ids.a2_inbox = AddFolder(db, ids.a2, "INBOX", "inbox");
  ids.a2_trash = AddFolder(db, ids.a2, "Trash", "trash");
  return ids;
}

// Fetched mail of every shape the counts tell apart: two accounts, tab and
// non-tab folders, three tabs and none, read and unread, threads of one
// message and of many, threads shared by the accounts, threads that
// already have stored (read, done, snoozed) members, and no thread.
EmailDB Fetched(const Ids& ids, int n) {
  EmailDB e;
  bool second = n % 7 == 0;
  e.ID = "m" + std::to_string(n);
  e.AccountID = second ? ids.a2 : ids.a1;
  if (n % 11 == 0) {
    e.FolderID = second ? ids.a2_trash : ids.a1_sent;
  } else if (n % 23 == 0 && !second) {
    e.FolderID = ids.a1_archive;
  } else {
    e.FolderID = second ? ids.a2_inbox : ids.a1_inbox;
  }
  e.UID = 1000 + n;
  e.MessageID = "<m" + std::to_string(n) + "@example.com>";
  e.SenderName = "Sender " + std::to_string(n % 40);
  e.SenderEmail = "sender" + std::to_string(n % 40) + "@corp.example";
  static const char* kWords[] = {"invoice", "meeting", "lunch", "quarterly", "café", "report", "naïve", "ticket"};
  e.Subject = std::string(kWords[n % 8]) + " " + kWords[(n / 8) % 8] + " number " + std::to_string(n);
  e.Preview = "Preview of message " + std::to_string(n) + " about the " + kWords[(n / 3) % 8];
  e.Timestamp = "2024-03-" + std::string(n % 28 < 9 ? "0" : "") + std::to_string(n % 28 + 1) + "T10:00:00Z";
  e.IsRead = n % 3 == 0;
  if (n % 13 != 0) e.SplitInboxID = n % 5 == 0 ? "feed" : (n % 17 == 0 ? "paper_trail" : "imbox");
  if (n % 4 != 0) e.Labels = R"(["INBOX","Work"])";
  if (n % 2 == 0) e.ToAddrs = R"(["\"Me\" <me@example.com>","team@example.com"])";
  e.ProviderMessageID = "7:" + std::to_string(e.UID);
  if (n % 9 == 0) {
    // no thread
  } else if (n % 19 == 0) {
    e.ThreadID = "<stored-read@example.com>";
  } else if (n % 29 == 0) {
    e.ThreadID = "<stored-done@example.com>";
  } else if (n % 6 == 1) {
    e.ThreadID = "<shared" + std::to_string(n / 60) + "@example.com>";
  } else {
    e.ThreadID = "<t" + std::to_string(n / 4) + "@example.com>";
  }
  return e;
}

// A snooze that has not fired: the message leaves its tab until it wakes.
Error Snooze(Database& db, const std::string& id) {
  auto r = db.Exec(
      "INSERT INTO email_snooze (email_id, snooze_until, created_at) VALUES (?, '2030-01-01T00:00:00Z', "
      "'2024-03-01T00:00:00Z')",
      {id});
  return r ? Error() : r.error();
}

std::vector<EmailDB> FetchedRange(const Ids& ids, int from, int to) {
  std::vector<EmailDB> out;
  for (int n = from; n < to; ++n) out.push_back(Fetched(ids, n));
  return out;
}

// Lines of a query's rows, columns joined by "|".
std::vector<std::string> Dump(Conn& c, const std::string& sql) {
  std::vector<std::string> out;
  auto rows = c.Query(sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
  if (!rows) return out;
  while (rows->Next()) {
    std::string line;
    for (int i = 0; i < rows->ColumnCount(); ++i) line += (i ? "|" : "") + (rows->IsNull(i) ? "∅" : rows->Text(i));
    out.push_back(std::move(line));
  }
  EXPECT_OK(rows->Err());
  return out;
}

// Everything the derived tables hold: every posting of the full-text index
// (term, message, column, position) and every summary row, with the
// message rows they derive from.
std::vector<std::string> Derived(Conn& c) {
  EXPECT_OK(c.ExecScript("CREATE VIRTUAL TABLE IF NOT EXISTS temp.fts_instances USING "
                         "fts5vocab(main, 'emails_fts', 'instance')"));
  std::vector<std::string> out;
  auto add = [&](const std::string& name, const std::string& sql) {
    for (std::string& line : Dump(c, sql)) out.push_back(name + ": " + line);
  };
  add("emails", "SELECT rowid, id, account_id, folder_id, split_inbox_id, thread_id, is_read, is_deleted, feed_seq "
                "FROM emails ORDER BY rowid");
  add("fts", "SELECT term, doc, col, offset FROM temp.fts_instances ORDER BY doc, col, offset, term");
  add("rows", "SELECT * FROM tab_summary_rows ORDER BY email_id");
  add("threads", "SELECT * FROM tab_summary_threads ORDER BY tab, thread_id, account_id");
  add("accounts", "SELECT * FROM tab_summary_accounts ORDER BY account_id, tab");
  add("shared", "SELECT * FROM tab_summary_shared ORDER BY tab, thread_id");
  return out;
}

std::vector<std::string> Derived(Database& db) {
  std::vector<std::string> out;
  EXPECT_OK(db.WithWriteConn(Context::Background(), [&](Conn& c) -> Error {
    out = Derived(c);
    return {};
  }));
  return out;
}

// The first line where two dumps part, for a readable failure.
std::string FirstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    std::string x = i < a.size() ? a[i] : "(end)", y = i < b.size() ? b[i] : "(end)";
    if (x != y) return "line " + std::to_string(i) + ":\n  " + x + "\n  " + y;
  }
  return "";
}

// The derived tables of a copy of the file rebuilt from the messages alone:
// the full-text index by its 'rebuild' command, the summary as the open of
// a file whose summary is stale rebuilds it (without the rest of the open,
// whose repairs would change the messages themselves).
std::vector<std::string> Rebuilt(Database& db) {
  TestDir copy;
  EXPECT_OK(db.WithWriteConn(Context::Background(), [&](Conn& c) -> Error {
    auto r = c.Exec("VACUUM INTO ?", {copy.path() + "/kestiva.db"});
    return r ? Error() : r.error();
  }));
  auto raw = Conn::Open("file://" + copy.path() + "/kestiva.db", SQLITE_OPEN_READWRITE);
  EXPECT_OK(raw);
  if (!raw) return {};
  EXPECT_OK((*raw)->ExecScript("INSERT INTO emails_fts(emails_fts) VALUES ('rebuild');"
                               "UPDATE tab_summary_state SET stale = 1;"));
  EXPECT_OK(EnsureTabSummary(**raw));
  return Derived(**raw);
}

void ExpectIntact(Conn& c) {
  EXPECT_OK(c.ExecScript("INSERT INTO emails_fts(emails_fts) VALUES ('integrity-check')"));
  Row guard = c.QueryRow("SELECT COUNT(*) FROM emails_bulk_chunk");
  ASSERT_TRUE(guard.ok()) << guard.Err().Message();
  EXPECT_EQ(guard.Int64(0), 0) << "a guard row outlived its chunk";
}

// Two stores fed the same mail: one through the bulk write (chunks of new
// messages take the once-per-chunk path), one a message at a time through
// the single upsert, where every entry comes from the per-row triggers.
class BulkChunkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "store-test-master-key", 0);
    for (auto* side : {&bulk_, &per_row_}) {
      auto opened = OpenMailDatabase(side->dir.path());
      ASSERT_OK(opened);
      side->db = *opened;
      side->ids = SetUpAccounts(*side->db);
    }
    ASSERT_EQ(bulk_.ids.a2_trash, per_row_.ids.a2_trash);
  }
  void TearDown() override {
    for (auto* side : {&bulk_, &per_row_}) {
      if (side->db) {
        EXPECT_OK(side->db->Close());
      }
    }
  }

  const Ids& ids() const { return bulk_.ids; }

  void Store(const std::vector<EmailDB>& rows) {
    ASSERT_OK(BulkUpsertEmails(*bulk_.db, rows));
    for (const EmailDB& e : rows) ASSERT_OK(UpsertEmail(*per_row_.db, e));
  }
  // The same user action on both stores.
  void Both(const std::function<Error(Database&)>& action) {
    for (auto* side : {&bulk_, &per_row_}) ASSERT_OK(action(*side->db));
  }

  void ExpectSame(const std::string& step) {
    SCOPED_TRACE(step);
    std::vector<std::string> bulk = Derived(*bulk_.db), per_row = Derived(*per_row_.db);
    EXPECT_FALSE(bulk.empty());
    EXPECT_TRUE(bulk == per_row) << "bulk vs per-row triggers, " << FirstDifference(bulk, per_row);
    std::vector<std::string> rebuilt = Rebuilt(*bulk_.db);
    EXPECT_TRUE(bulk == rebuilt) << "bulk vs rebuilt from the messages, " << FirstDifference(bulk, rebuilt);
    EXPECT_OK(bulk_.db->WithWriteConn(Context::Background(), [](Conn& c) -> Error {
      ExpectIntact(c);
      return {};
    }));
  }

  struct Side {
    TestDir dir;
    std::shared_ptr<Database> db;
    Ids ids;
  };
  Side bulk_, per_row_;
};

TEST_F(BulkChunkTest, IndexAndCountsMatchThePerRowTriggers) {
  // Stored before the download: a read thread, a thread with a done
  // member, a snoozed message.
  std::vector<EmailDB> before;
  for (const char* id : {"read-root", "done-root", "snoozed"}) {
    EmailDB e = Fetched(ids(), 1);
    e.ID = id;
    e.UID = 10 + static_cast<int64_t>(before.size());
    e.MessageID = std::string("<") + id + "@example.com>";
    e.ThreadID = std::string(id) == "read-root" ? "<stored-read@example.com>" : "<stored-done@example.com>";
    e.IsRead = std::string(id) == "read-root";
    before.push_back(e);
  }
  for (const EmailDB& e : before) {
    ASSERT_OK(UpsertEmail(*bulk_.db, e));
    ASSERT_OK(UpsertEmail(*per_row_.db, e));
  }
  Both([](Database& db) { return MarkEmailDone(db, "done-root"); });
  Both([](Database& db) { return Snooze(db, "snoozed"); });
  ExpectSame("stored before the download");

  // New mail only: every chunk takes the once-per-chunk path.
  Store(FetchedRange(ids(), 1, 1300));
  ExpectSame("first download");

  // A re-sync of stored rows (new flags, subjects, labels, tabs kept)
  // mixed with new ones: these chunks go through the upsert and its
  // triggers, on top of what the bulk path wrote.
  std::vector<EmailDB> resync;
  for (int n = 1; n < 1300; n += 4) {
    EmailDB e = Fetched(ids(), n);
    e.ID = "other-id-" + std::to_string(n);
    e.IsRead = !e.IsRead;
    if (n % 3 == 0) e.Subject = "renamed " + e.Subject;
    if (n % 5 == 0) e.Labels = R"(["INBOX","Moved"])";
    resync.push_back(e);
  }
  for (EmailDB& e : FetchedRange(ids(), 1300, 1500)) resync.push_back(std::move(e));
  Store(resync);
  ExpectSame("re-sync with new mail");

  // The user acts, messages go, and more new mail joins the threads they
  // touched.
  for (int n : {2, 3, 38, 76, 95, 114, 133, 1306, 1311}) {
    std::string id = "m" + std::to_string(n);
    Both([&](Database& db) { return MarkEmailDone(db, id); });
  }
  for (int n : {4, 20, 57, 1318}) {
    std::string id = "m" + std::to_string(n);
    Both([&](Database& db) { return Snooze(db, id); });
  }
  for (int n : {5, 19, 29, 58, 1304}) {
    std::string id = "m" + std::to_string(n);
    Both([&](Database& db) { return DeleteEmail(db, id); });
  }
  Both([](Database& db) { return MarkEmailDeleted(db, "m6"); });
  Store(FetchedRange(ids(), 1500, 2300));
  ExpectSame("after user actions and deletes");
}

// ---- A crash in the middle of a chunk.

// The child: opens the prepared store, stops itself for good at the named
// moment of its second chunk (telling the parent on its standard output),
// and is killed there.
constexpr const char* kChildDirEnv = "KESTIVA_BULK_CHUNK_CHILD_DIR";
constexpr const char* kChildMomentEnv = "KESTIVA_BULK_CHUNK_CHILD_MOMENT";
constexpr const char* kPausedLine = "bulk-chunk-child: paused";

void PauseForever(sqlite3_context* ctx, int, sqlite3_value**) {
  std::string line = std::string("\n") + kPausedLine + "\n";
  (void)!::write(1, line.data(), line.size());
  for (;;) ::pause();
  sqlite3_result_null(ctx);
}

TEST(BulkChunkChild, DISABLED_StopsMidChunk) {
  const char* dir = std::getenv(kChildDirEnv);
  const char* moment = std::getenv(kChildMomentEnv);
  if (!dir || !moment) GTEST_SKIP() << "run by BulkChunkCrashTest only";
  auto opened = OpenMailDatabase(dir);
  ASSERT_OK(opened);
  Database& db = **opened;
  Ids ids;
  ids.a1 = 1;
  ids.a2 = 2;
  ids.a1_inbox = 1;
  ids.a1_sent = 2;
  ids.a1_archive = 3;
  ids.a2_inbox = 4;
  ids.a2_trash = 5;
  // The second chunk of the write below (uids 2000 to 2499) is the one
  // stopped.
  const std::string when = std::string(moment);
  std::string trigger;
  if (when == "guard-taken") {
    trigger = "AFTER INSERT ON main.emails_bulk_chunk WHEN (SELECT COUNT(*) FROM main.emails) >= 1000";
  } else if (when == "mid-insert") {
    trigger = "AFTER INSERT ON main.emails WHEN new.uid = 2250";
  } else {
    trigger = "AFTER DELETE ON main.emails_bulk_chunk WHEN (SELECT COUNT(*) FROM main.emails) >= 1500";
  }
  ASSERT_OK(db.WithWriteConn(Context::Background(), [&](Conn& c) -> Error {
    if (sqlite3_create_function(c.raw(), "pause_forever", 0, SQLITE_UTF8, nullptr, PauseForever, nullptr, nullptr) !=
        SQLITE_OK) {
      return c.LastError();
    }
    return c.ExecScript("CREATE TEMP TRIGGER stop_here " + trigger + " BEGIN SELECT pause_forever(); END;");
  }));
  ASSERT_OK(BulkUpsertEmails(db, FetchedRange(ids, 500, 1500)));
  FAIL() << "the chunk was not stopped at " << when;
}

TEST(BulkChunkCrashTest, KillMidChunkLeavesNeitherRowsNorEntries) {
  ::setenv("KESTIVA_ENCRYPTION_KEY", "store-test-master-key", 0);
  for (const char* moment : {"guard-taken", "mid-insert", "entries-written"}) {
    SCOPED_TRACE(moment);
    TestDir dir;
    Ids ids;
    {
      auto opened = OpenMailDatabase(dir.path());
      ASSERT_OK(opened);
      ids = SetUpAccounts(**opened);
      ASSERT_EQ(ids.a2_trash, 5);
      ASSERT_OK(BulkUpsertEmails(**opened, FetchedRange(ids, 0, 500)));
      ASSERT_OK((*opened)->Close());
    }
    ::setenv(kChildDirEnv, dir.path().c_str(), 1);
    ::setenv(kChildMomentEnv, moment, 1);
    testing::ProcessIO io;
    io.pipe_stdout = true;
    auto child = testing::Process::Start({std::filesystem::read_symlink("/proc/self/exe").string(),
                                          "--gtest_filter=BulkChunkChild.DISABLED_StopsMidChunk",
                                          "--gtest_also_run_disabled_tests"},
                                         io);
    ::unsetenv(kChildDirEnv);
    ::unsetenv(kChildMomentEnv);
    ASSERT_OK(child);
    std::string out;
    char buf[4096];
    while (out.find(kPausedLine) == std::string::npos) {
      ssize_t n = ::read((*child)->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(out.find(kPausedLine), std::string::npos) << "the child ended without stopping:\n" << out;
    ASSERT_EQ(::kill((*child)->pid(), SIGKILL), 0);
    int status = (*child)->Stop();
    ASSERT_TRUE(WIFSIGNALED(status));

    // The file as the crash left it, before any start-up repair: the first
    // chunk with its entries, nothing of the second, and no guard.
    {
      auto raw = Conn::Open("file://" + dir.path() + "/kestiva.db", SQLITE_OPEN_READWRITE);
      ASSERT_OK(raw);
      Row n = (*raw)->QueryRow("SELECT COUNT(*) FROM emails");
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(n.Int64(0), 1000);
      ExpectIntact(**raw);
      Row indexed = (*raw)->QueryRow("SELECT COUNT(*) FROM emails_fts_docsize");
      ASSERT_TRUE(indexed.ok());
      EXPECT_EQ(indexed.Int64(0), 1000);
    }
    // The next start downloads the chunk again; everything is stored once.
    auto opened = OpenMailDatabase(dir.path());
    ASSERT_OK(opened);
    std::vector<std::string> after = Derived(**opened);
    std::vector<std::string> rebuilt = Rebuilt(**opened);
    EXPECT_TRUE(after == rebuilt) << "after the crash, " << FirstDifference(after, rebuilt);
    ASSERT_OK(BulkUpsertEmails(**opened, FetchedRange(ids, 500, 1500)));
    after = Derived(**opened);
    rebuilt = Rebuilt(**opened);
    EXPECT_TRUE(after == rebuilt) << "after the download again, " << FirstDifference(after, rebuilt);
    Row n = (*opened)->QueryRow("SELECT COUNT(*) FROM emails");
    EXPECT_EQ(n.Int64(0), 1500);
    ASSERT_OK((*opened)->Close());
  }
}

// ---- A file from before the guard.

// Puts back the insert triggers of a file written before bulk chunks were
// counted at once: no guard table, no chunk triggers, unguarded texts.
void MakeEarlierFile(Conn& c, bool drop_a_summary_trigger) {
  std::vector<std::string> texts;
  {
    auto rows = c.Query(
        "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND sql LIKE '%NOT EXISTS (SELECT 1 FROM "
        "emails_bulk_chunk)%'");
    ASSERT_TRUE(rows);
    while (rows->Next()) texts.push_back(rows->Text(0));
  }
  ASSERT_EQ(texts.size(), 6u);
  std::string script =
      "DROP TRIGGER tab_summary_bulk_chunk_bd; DROP TRIGGER emails_fts_bulk_chunk_bd; DROP TABLE emails_bulk_chunk;";
  for (std::string text : texts) {
    std::string name = text.substr(15, text.find(' ', 15) - 15);
    for (const std::string guard : {"NOT EXISTS (SELECT 1 FROM emails_bulk_chunk) AND ",
                                    " WHEN NOT EXISTS (SELECT 1 FROM emails_bulk_chunk)"}) {
      if (size_t at = text.find(guard); at != std::string::npos) text.erase(at, guard.size());
    }
    script += "DROP TRIGGER " + name + "; ";
    if (!(drop_a_summary_trigger && name == "tab_summary_rows_ai")) script += text + "; ";
  }
  ASSERT_OK(c.ExecScript(script));
}

TEST(BulkChunkUpgradeTest, EarlierFileTakesTheNewTriggersOnce) {
  ::setenv("KESTIVA_ENCRYPTION_KEY", "store-test-master-key", 0);
  struct Case {
    const char* name;
    bool drop_a_summary_trigger;
    bool summary_kept;  // the planted count survives: no rebuild
  };
  for (const Case& tc : {Case{"triggers of the earlier text", false, true},
                         Case{"a summary trigger missing", true, false}}) {
    SCOPED_TRACE(tc.name);
    TestDir dir;
    Ids ids;
    {
      auto opened = OpenMailDatabase(dir.path());
      ASSERT_OK(opened);
      ids = SetUpAccounts(**opened);
      ASSERT_OK(BulkUpsertEmails(**opened, FetchedRange(ids, 0, 300)));
      ASSERT_OK((*opened)->WithWriteConn(Context::Background(), [&](Conn& c) -> Error {
        MakeEarlierFile(c, tc.drop_a_summary_trigger);
        // A mark that only a rebuild of the summary would wipe.
        return c.ExecScript("UPDATE tab_summary_accounts SET n_rows = n_rows + 100000");
      }));
      ASSERT_OK((*opened)->Close());
    }
    int64_t fts_rows = 0;
    {
      auto raw = Conn::Open("file://" + dir.path() + "/kestiva.db", SQLITE_OPEN_READWRITE);
      ASSERT_OK(raw);
      fts_rows = (*raw)->QueryRow("SELECT COUNT(*) FROM emails_fts_docsize").Int64(0);
    }
    auto opened = OpenMailDatabase(dir.path());
    ASSERT_OK(opened);
    Database& db = **opened;
    Row planted = db.QueryRow("SELECT MAX(n_rows) > 100000 FROM tab_summary_accounts");
    ASSERT_TRUE(planted.ok());
    EXPECT_EQ(planted.Bool(0), tc.summary_kept);
    EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM emails_fts_docsize").Int64(0), fts_rows);
    if (tc.summary_kept) {
      ASSERT_OK(db.Exec("UPDATE tab_summary_accounts SET n_rows = n_rows - 100000"));
    }
    // A second open finds nothing to do.
    int64_t schema = db.QueryRow("PRAGMA schema_version").Int64(0);
    ASSERT_OK(db.Close());
    auto again = OpenMailDatabase(dir.path());
    ASSERT_OK(again);
    EXPECT_EQ((*again)->QueryRow("PRAGMA schema_version").Int64(0), schema);
    // And the next download counts through the new triggers.
    ASSERT_OK(BulkUpsertEmails(**again, FetchedRange(ids, 300, 900)));
    std::vector<std::string> after = Derived(**again), rebuilt = Rebuilt(**again);
    EXPECT_TRUE(after == rebuilt) << FirstDifference(after, rebuilt);
    ASSERT_OK((*again)->Close());
  }
}

}  // namespace
}  // namespace kestiva::db
