/*
 * Checks that Database::New rejects an empty base path with a fixed message, and that both
 * single-row read calls fail on an INSERT and leave the table unchanged.
 */
#include "core/db/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <thread>

#include "core/base/sync.h"
#include "core/db/test_dir.h"

namespace kestiva::db {
namespace {

TEST(DatabaseTest, NewWithEmptyPathFails) {
  auto db = Database::New("");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message(), "db.New: basePath required");
}

TEST(DatabaseTest, ReadConnectionsRefuseWrites) {
  TestDir dir;
  auto db = Database::New(dir.path());
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE((*db)->Exec("CREATE TABLE IF NOT EXISTS probe (x INTEGER)"));
  ASSERT_TRUE((*db)->Exec("INSERT INTO probe (x) VALUES (?)", {7}));

  // The unary plus turns each captureless lambda into a plain function pointer, so both list
  // elements have the same type and the loop can deduce it.
  for (auto* read : {+[](Database& d) { return d.QueryRow("INSERT INTO probe (x) VALUES (1) RETURNING x"); },
                     +[](Database& d) { return d.pointQueryRow("INSERT INTO probe (x) VALUES (1) RETURNING x"); }}) {
    Row r = read(**db);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.Err().Message().find("readonly"), std::string::npos) << r.Err().Message();
  }
  Row n = (*db)->QueryRow("SELECT count(*) FROM probe");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.Int64(0), 1);
}

}  // namespace
}  // namespace kestiva::db
