/*
 * Runs the header backfill on stored messages and checks the rewritten columns, the count and the
 * search index. Rows are inserted through the fixture, then single columns are overwritten with
 * encoded text before the repair runs.
 */
#include "core/db/schema/header_repair.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

class HeaderRepairTest : public MailStoreTest {
 protected:
  // Passing nullopt stores NULL. A failed assertion here leaves only this helper, not the calling
  // test.
  void Set(const std::string& id, const std::string& column, const std::optional<std::string>& v) {
    // Column names are the test's own literals.
    auto r = db().Exec("UPDATE emails SET " + column + " = ? WHERE id = ?", {v, id});
    ASSERT_OK(r);
  }
};

TEST_F(HeaderRepairTest, DecodesStoredHeadersOnce) {
  // The space between two adjacent encoded words is dropped, so "menu" and "!" join.
  Insert({.id = "m1", .subject = "=?UTF-8?Q?Caf=C3=A9_menu?= =?UTF-8?B?IQ==?="});
  Set("m1", "sender_name", "=?ISO-8859-1?Q?Andr=E9?=");
  Set("m1", "to_addrs", R"(["=?UTF-8?Q?Z=C3=BCrich?= <z@example.com>","plain@example.com"])");
  Insert({.id = "bad_to", .subject = "=?UTF-8?Q?ok?="});
  Set("bad_to", "to_addrs", "=?UTF-8?Q?not-json?=");
  Insert({.id = "literal", .subject = "why =? here"});
  Insert({.id = "clean", .subject = "plain"});

  auto n = BackfillHeaderDecode(db());
  ASSERT_OK(n);
  // Counts m1 and bad_to, whose subject changes though its recipient text can't be parsed.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Col("m1", "subject"), "Café menu!");
  EXPECT_EQ(Col("m1", "sender_name"), "André");
  EXPECT_EQ(Col("m1", "to_addrs"), R"(["\"Zürich\" <z@example.com>","plain@example.com"])");
  EXPECT_EQ(Col("bad_to", "subject"), "ok");
  EXPECT_EQ(Col("bad_to", "to_addrs"), "=?UTF-8?Q?not-json?=");
  EXPECT_EQ(Col("literal", "subject"), "why =? here");

  // The rewrite goes through the search index's triggers.
  auto r = db().Exec("INSERT INTO emails_fts(emails_fts, rank) VALUES ('integrity-check', 1)");
  // With rank 1, FTS5 also compares the index with its content table.
  EXPECT_OK(r);
  auto again = BackfillHeaderDecode(db());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

}  // namespace
}  // namespace kestiva::db
