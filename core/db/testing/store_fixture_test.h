// A database in a temporary directory for the store tests, with the tables
// that later migrations add created when the schema does not have them yet.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "core/base/assert_ok.h"
#include "core/db/open.h"
#include "core/db/sqlite/database.h"
#include "core/db/sqlite/test_dir.h"

namespace kestiva::db {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No key source in tests: the master key comes from the environment.
    ::setenv("KESTIVA_ENCRYPTION_KEY", "store-test-master-key", 0);
    auto opened = OpenMailDatabase(dir_.path());
    ASSERT_OK(opened);
    db_ = *opened;
    for (const char* sql : {
             "CREATE TABLE IF NOT EXISTS account_signatures (account_id INTEGER PRIMARY KEY, "
             "text TEXT NOT NULL DEFAULT '', html TEXT NOT NULL DEFAULT '', on_new INTEGER NOT NULL "
             "DEFAULT 1, on_reply INTEGER NOT NULL DEFAULT 1, updated_at TEXT)",
             "CREATE TABLE IF NOT EXISTS group_default_from (group_id INTEGER PRIMARY KEY, "
             "account_id INTEGER NOT NULL, updated_at TEXT)",
         }) {
      auto r = db_->Exec(sql);
      ASSERT_OK(r);
    }
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
  }

  Database& db() { return *db_; }
  int64_t Count(const std::string& sql, const Args& args = {}) {
    Row r = db_->QueryRow(sql, args);
    EXPECT_TRUE(r.ok()) << r.Err().Message();
    return r.ok() ? r.Int64(0) : -1;
  }

  TestDir dir_;
  std::shared_ptr<Database> db_;
};

}  // namespace kestiva::db
