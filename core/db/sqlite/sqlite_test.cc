/*
 * Exercises one SQLite connection against a table of 200 known rows: its bounded statement cache,
 * lists bound as a single JSON argument, and paging with bound values. Each test starts with its
 * own directory, file and connection, so cache counts begin afresh. Expected answers are computed
 * from the text's number and the row, and the cache's own count is compared with SQLite's list of
 * open statements, so a leak shows too.
 */
#include "core/db/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/db/sqlite/internal.h"
#include "core/db/sqlite/test_dir.h"

namespace kestiva::db {
namespace {

// The script in SetUp repeats this number as a literal, so the two must change together.
constexpr int kRows = 200;

// A connection on a file with table t holding x = 1..kRows.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Conn::Open("file:" + dir_.path() + "/t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_OK(c);
    conn_ = std::move(*c);
    // The recursion starts at 1 and adds one while x is below 200, so the last row is 200; row 7
    // holds 'v7'.
    ASSERT_FALSE(conn_->ExecScript(
        "CREATE TABLE t (x INTEGER PRIMARY KEY, s TEXT);"
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 200) "
        "INSERT INTO t (x, s) SELECT x, 'v' || x FROM n;"));
  }

  // Distinct statement texts, all answering x * 10 + i for the row x.
  static std::string Text(int i) { return "SELECT x * 10 + " + std::to_string(i) + " FROM t WHERE x = ?"; }

  int64_t Run(int i, int64_t x) {
    Row r = conn_->QueryRow(Text(i), {x});
    EXPECT_TRUE(r.ok()) << r.Err().Message();
    return r.Int64(0);
  }

  // The statements SQLite holds open on the connection.
  std::set<sqlite3_stmt*> Live() const {
    std::set<sqlite3_stmt*> out;
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn_->raw(), nullptr); s; s = sqlite3_next_stmt(conn_->raw(), s)) {
      out.insert(s);
    }
    return out;
  }

  sqlite3_stmt* CachedRaw(const std::string& sql) {
    auto st = conn_->Cached(sql);
    EXPECT_OK(st);
    return st ? st->raw() : nullptr;
  }

  TestDir dir_;
  // Declared after dir_ so that it is destroyed first: the connection closes before its file is
  // removed.
  std::unique_ptr<Conn> conn_;
};

TEST_F(ConnTest, StatementCacheStaysAtItsBoundAndAnswersRight) {
  // Three times the bound, visited in order, means a text has left the cache long before its turn
  // in the second round.
  const int n = 3 * static_cast<int>(kStmtCacheSize);
  for (int round = 0; round < 2; ++round) {  // the second round re-prepares evicted texts
    for (int i = 0; i < n; ++i) {
      // x stays within 1..200: text 30 in round 0 takes 1 + 210 % 200 = 11 and answers 140. The
      // round shifts x by one, so a binding kept from the first round would give a wrong answer.
      int64_t x = 1 + (i * 7 + round) % kRows;
      ASSERT_EQ(Run(i, x), x * 10 + i) << "text " << i << " round " << round;
      ASSERT_LE(conn_->CachedStatements(), kStmtCacheSize);
    }
  }
  EXPECT_EQ(conn_->CachedStatements(), kStmtCacheSize);
  // Evicted statements are finalised, not leaked.
  EXPECT_EQ(Live().size(), kStmtCacheSize);
}

TEST_F(ConnTest, StatementCacheEvictsTheLeastRecentlyUsed) {
  sqlite3_stmt* first = CachedRaw(Text(0));
  sqlite3_stmt* second = CachedRaw(Text(1));
  // Fills the cache exactly, leaving text 0 the oldest and text 1 next.
  for (int i = 2; i < static_cast<int>(kStmtCacheSize); ++i) Run(i, 1);
  ASSERT_EQ(conn_->CachedStatements(), kStmtCacheSize);
  EXPECT_EQ(CachedRaw(Text(0)), first);  // used again: now the most recent

  Run(static_cast<int>(kStmtCacheSize), 1);  // one text too many
  std::set<sqlite3_stmt*> live = Live();
  EXPECT_TRUE(live.count(first));
  EXPECT_FALSE(live.count(second));
  EXPECT_EQ(CachedRaw(Text(0)), first);
  EXPECT_EQ(Run(1, 5), 51);
}

TEST_F(ConnTest, StatementInUseOutlivesItsEviction) {
  auto rows = conn_->Query("SELECT x, s FROM t ORDER BY x");
  ASSERT_OK(rows);
  // Carried across both loops, so the second must resume at row 11 with none skipped or repeated.
  int64_t want = 1;
  for (; want <= 10; ++want) {
    ASSERT_TRUE(rows->Next());
    ASSERT_EQ(rows->Int64(0), want);
  }
  // Enough other texts to push the cursor's statement out many times over.
  for (int i = 0; i < 2 * static_cast<int>(kStmtCacheSize); ++i) ASSERT_EQ(Run(i, 3), 30 + i);
  EXPECT_EQ(conn_->CachedStatements(), kStmtCacheSize);
  for (; rows->Next(); ++want) {
    ASSERT_EQ(rows->Int64(0), want);
    ASSERT_EQ(rows->Text(1), "v" + std::to_string(want));
  }
  EXPECT_FALSE(rows->Err()) << rows->Err().Message();
  EXPECT_EQ(want, kRows + 1);
  // The cursor must let go of its statement here, or the open count below would exceed the bound.
  rows->Close();

  // Released, it becomes evictable like any other; nothing is left open.
  for (int i = 0; i < static_cast<int>(kStmtCacheSize); ++i) Run(1000 + i, 2);
  EXPECT_EQ(conn_->CachedStatements(), kStmtCacheSize);
  EXPECT_EQ(Live().size(), kStmtCacheSize);

  // The same text nested while its cached statement is in use still works.
  auto outer = conn_->Query("SELECT x FROM t WHERE x <= ? ORDER BY x", {3});
  ASSERT_TRUE(outer);
  int64_t sum = 0;
  while (outer->Next()) {
    auto inner = conn_->Query("SELECT x FROM t WHERE x <= ? ORDER BY x", {outer->Int64(0)});
    ASSERT_TRUE(inner);
    while (inner->Next()) sum += inner->Int64(0);
  }
  // Outer rows 1, 2 and 3 make the inner query sum 1, 1 + 2 and 1 + 2 + 3.
  EXPECT_EQ(sum, 1 + 3 + 6);
}

TEST_F(ConnTest, JSONListRoundTripsThroughJSONEach) {
  const std::vector<std::string> strings = {
      "",
      "plain",
      "<id@example.com>",
      "quote \" and backslash \\ and slash /",
      "controls \x01\x1f\t\n\r",
      "\x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7",
      "invalid \xff\xfe \xc3 utf-8",
      "\\u0041 stays text",
      "[\"not\", \"a\", \"list\"]",
  };
  // The key of an array element is its index, so this order restores the list's. typeof shows that
  // a string which looks like JSON arrives as text.
  auto rows = conn_->Query("SELECT value, typeof(value) FROM json_each(?) ORDER BY key", {JSONList(strings)});
  ASSERT_OK(rows);
  std::vector<std::string> got;
  while (rows->Next()) {
    EXPECT_EQ(rows->Text(1), "text");
    got.push_back(rows->Text(0));
  }
  ASSERT_FALSE(rows->Err()) << rows->Err().Message();
  EXPECT_EQ(got, strings);

  // The extremes catch a detour through floating point: a double cannot hold the largest int64
  // exactly.
  const std::vector<int64_t> ints = {0, -1, 42, std::numeric_limits<int64_t>::min(),
                                     std::numeric_limits<int64_t>::max()};
  auto irows = conn_->Query("SELECT value, typeof(value) FROM json_each(?) ORDER BY key", {JSONList(ints)});
  ASSERT_OK(irows);
  std::vector<int64_t> igot;
  while (irows->Next()) {
    EXPECT_EQ(irows->Text(1), "integer");
    igot.push_back(irows->Int64(0));
  }
  ASSERT_FALSE(irows->Err()) << irows->Err().Message();
  EXPECT_EQ(igot, ints);
}

TEST_F(ConnTest, BoundListsSelectTheirRowsWhateverTheirLength) {
  const std::string by_x = "SELECT x FROM t WHERE x IN (SELECT value FROM json_each(?)) ORDER BY x";
  const std::string by_s = "SELECT x FROM t WHERE s IN (SELECT value FROM json_each(?)) ORDER BY x";
  struct Case {
    std::vector<int64_t> xs;
    std::vector<std::string> ss;
    std::vector<int64_t> want;
  };
  // An empty list selects nothing, the doubled 2 yields one row, 999 is past the last row, and
  // 'V1' misses because text compares case-sensitively by default.
  const Case cases[] = {
      {{}, {}, {}},
      {{7}, {"v7"}, {7}},
      {{3, 1, 2, 2, 999}, {"v3", "v1", "v2", "v2", "v999", "V1"}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    for (const auto& [sql, list] : {std::pair{by_x, JSONList(c.xs)}, std::pair{by_s, JSONList(c.ss)}}) {
      auto rows = conn_->Query(sql, {list});
      ASSERT_OK(rows);
      std::vector<int64_t> got;
      while (rows->Next()) got.push_back(rows->Int64(0));
      EXPECT_EQ(got, c.want) << sql << " with " << list;
    }
  }
  // One statement text served every length.
  EXPECT_EQ(conn_->CachedStatements(), 2u);
}

TEST_F(ConnTest, PageClauseBindsLimitAndOffset) {
  struct Case {
    int64_t limit, offset;
    int64_t first, count;  // the rows of x = 1..kRows the page holds
  };
  // A limit of zero or below means no limit, yet the offset still applies: {-1, 195} leaves rows
  // 196 to 200, five of them. {50, 180} runs short with 20, and an offset of 200 leaves none.
  const Case cases[] = {
      {0, 0, 1, kRows},   {-5, 0, 1, kRows},    {10, 0, 1, 10},  {10, 25, 26, 10},
      {0, 190, 191, 10},  {-1, 195, 196, 5},    {50, 180, 181, 20}, {5, kRows, 0, 0},
  };
  std::set<std::string> texts;
  for (const Case& c : cases) {
    Args args;
    std::string sql = "SELECT x FROM t ORDER BY x" + PageClause(c.limit, c.offset, args);
    texts.insert(sql);
    auto rows = conn_->Query(sql, args);
    ASSERT_OK(rows);
    std::vector<int64_t> got;
    while (rows->Next()) got.push_back(rows->Int64(0));
    std::vector<int64_t> want;
    for (int64_t i = 0; i < c.count; ++i) want.push_back(c.first + i);
    EXPECT_EQ(got, want) << "limit " << c.limit << " offset " << c.offset;
  }
  EXPECT_EQ(texts.size(), 2u);  // unpaged, and paged with bound values
}

}  // namespace
}  // namespace kestiva::db
