// Reading the running program's database from a test: one number per
// query, through a connection of the test's own that is closed at once, so
// that it never holds the program's writer up. Header-only, for the program
// tests that read the moments they act at from the store.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestiva::e2e {

// The first column of the first row of sql; -1 while the file or what the
// query reads is not there (or the query fails).
inline int64_t QueryProgramNumber(const std::string& db_path, const std::string& sql) {
  if (!std::filesystem::exists(db_path)) return -1;
  sqlite3* db = nullptr;
  int64_t out = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      out = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace kestiva::e2e
