// The index set of the mail database: a new file and a file upgraded from
// the older index layout (with the indexes retired since) end with the same
// indexes, the upgrade happens
// once, and no index on `emails` is a plain prefix of another (each one costs
// every insert a B-tree update).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/db/open.h"
#include "core/db/sqlite/database.h"
#include "core/db/sqlite/test_dir.h"

namespace kestiva::db {
namespace {

// name -> stored definition, for every index SQLite did not make itself.
using IndexSet = std::map<std::string, std::string>;

class IndexSetTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KESTIVA_ENCRYPTION_KEY", "store-test-master-key", 0); }

  std::shared_ptr<Database> Open(const TestDir& dir) {
    auto db = OpenMailDatabase(dir.path());
    EXPECT_OK(db);
    return db ? *db : nullptr;
  }

  static IndexSet Indexes(Database& db) {
    IndexSet out;
    auto rows = db.Query("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
    EXPECT_OK(rows);
    while (rows && rows->Next()) out[rows->Text(0)] = rows->Text(1);
    return out;
  }

  static int64_t SchemaVersion(Database& db) {
    Row r = db.QueryRow("PRAGMA schema_version");
    EXPECT_TRUE(r.ok()) << r.Err().Message();
    return r.ok() ? r.Int64(0) : -1;
  }

  static void Exec(Database& db, const std::string& sql) {
    auto r = db.Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
};

TEST_F(IndexSetTest, NewAndUpgradedFilesEndWithTheSameIndexes) {
  TestDir fresh_dir;
  auto fresh = Open(fresh_dir);
  ASSERT_TRUE(fresh);
  IndexSet want = Indexes(*fresh);
  ASSERT_OK(fresh->Close());

  // A file from before the change: the feed index on the sequence alone,
  // the indexes that are gone since, and neither lookup index of accounts
  // and aliases. It holds messages, so rebuilding an index has work to do.
  TestDir old_dir;
  {
    auto db = Open(old_dir);
    ASSERT_TRUE(db);
    Exec(*db, "INSERT INTO account_groups (name) VALUES ('g')");
    Exec(*db,
         "INSERT INTO accounts (group_id, email, provider, imap_host, imap_port) VALUES (1, 'me@x.example', 'imap', "
         "'imap.x.example', 993)");
    Exec(*db, "INSERT INTO folders (account_id, remote_name, folder_type) VALUES (1, 'INBOX', 'inbox')");
    for (int i = 1; i <= 50; ++i) {
      Exec(*db,
           "INSERT INTO emails (id, account_id, folder_id, uid, sender_name, sender_email, subject, preview, "
           "timestamp) VALUES ('m" +
               std::to_string(i) + "', 1, 1, " + std::to_string(i) +
               ", '', 'a@x.example', 's', '', '2024-01-01T00:00:00Z')");
    }
    for (const char* sql : {
             "DROP INDEX idx_emails_feed_seq",
             "CREATE INDEX idx_emails_feed_seq ON emails(feed_seq)",
             "CREATE INDEX idx_emails_folder ON emails(folder_id, timestamp DESC)",
             "CREATE INDEX idx_emails_split_inbox ON emails(split_inbox_id, timestamp DESC)",
             "CREATE INDEX idx_emails_effective_ts ON emails(account_id, effective_ts DESC)",
             "CREATE INDEX idx_emails_split_inbox_id ON emails(split_inbox_id)",
             "CREATE INDEX idx_emails_thread_id ON emails(thread_id)",
             "DROP INDEX idx_accounts_group_id",
             "DROP INDEX idx_account_aliases_address",
             "CREATE INDEX idx_emails_message_id ON emails(message_id)",
             "CREATE INDEX idx_emails_folder_name ON emails(folder_name)",
             "CREATE INDEX idx_emails_provider_message_id ON emails(provider_message_id)",
             "DROP INDEX idx_emails_folder_name_unset",
             "DROP INDEX idx_emails_provider_message_id_unset",
             "CREATE INDEX idx_emails_sender ON emails(sender_email)",
         }) {
      Exec(*db, sql);
    }
    ASSERT_OK(db->Close());
  }
  auto upgraded = Open(old_dir);
  ASSERT_TRUE(upgraded);
  EXPECT_EQ(Indexes(*upgraded), want);
  EXPECT_EQ(want["idx_emails_feed_seq"], "CREATE INDEX idx_emails_feed_seq ON emails(account_id, feed_seq)");
  // The open's fills keep an index of the rows they still have to fill.
  EXPECT_EQ(want.count("idx_emails_folder_name_unset"), 1u);
  EXPECT_EQ(want.count("idx_emails_provider_message_id_unset"), 1u);
  for (const char* gone : {"idx_emails_folder", "idx_emails_split_inbox", "idx_emails_effective_ts",
                           "idx_emails_split_inbox_id", "idx_emails_thread_id", "idx_emails_message_id",
                           "idx_emails_folder_name", "idx_emails_provider_message_id", "idx_emails_sender"}) {
    EXPECT_EQ(want.count(gone), 0u) << gone;
  }
  ASSERT_OK(upgraded->Close());

  // Once up to date, an open re-creates nothing.
  auto again = Open(old_dir);
  ASSERT_TRUE(again);
  int64_t version = SchemaVersion(*again);
  ASSERT_OK(again->Close());
  auto third = Open(old_dir);
  ASSERT_TRUE(third);
  EXPECT_EQ(SchemaVersion(*third), version);
  EXPECT_EQ(Indexes(*third), want);
  ASSERT_OK(third->Close());
}

// Every lookup index of accounts and aliases exists exactly once, and no
// plain index on `emails` is a leading part of another: a query served by
// the shorter one is served as well by the longer.
TEST_F(IndexSetTest, NoRedundantIndexes) {
  TestDir dir;
  auto db = Open(dir);
  ASSERT_TRUE(db);

  // table -> index name -> key columns as (column, descending), for the
  // indexes that are neither partial nor on expressions.
  auto columns_of = [&](const std::string& table) {
    std::map<std::string, std::vector<std::string>> out;
    auto list = db->Query("SELECT name, partial FROM pragma_index_list(?)", {table});
    EXPECT_OK(list);
    std::vector<std::string> names;
    while (list && list->Next()) {
      if (list->Int64(1) == 0) names.push_back(list->Text(0));
    }
    for (const std::string& name : names) {
      auto cols = db->Query("SELECT cid, name, desc FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno", {name});
      EXPECT_OK(cols);
      std::vector<std::string> key;
      bool expression = false;
      while (cols && cols->Next()) {
        if (cols->Int64(0) < 0) expression = true;
        key.push_back(cols->Text(1) + (cols->Int64(2) ? " DESC" : ""));
      }
      if (!expression) out[name] = key;
    }
    return out;
  };

  const struct {
    const char* table;
    std::vector<std::string> key;
  } kLookups[] = {{"accounts", {"group_id"}}, {"account_aliases", {"address"}}, {"emails", {"account_id", "feed_seq"}}};
  for (const auto& l : kLookups) {
    int found = 0;
    for (const auto& [name, key] : columns_of(l.table)) found += key == l.key;
    EXPECT_EQ(found, 1) << l.table << "(" << l.key[0] << ", ...)";
  }

  auto emails = columns_of("emails");
  for (const auto& [shorter, a] : emails) {
    for (const auto& [longer, b] : emails) {
      bool prefix = a.size() < b.size() && std::equal(a.begin(), a.end(), b.begin());
      EXPECT_FALSE(prefix) << shorter << " is a leading part of " << longer;
    }
  }
  ASSERT_OK(db->Close());
}

}  // namespace
}  // namespace kestiva::db
