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

// Runs sql and hands its first row to `read`; false while the file or what
// the query reads is not there (or the query fails).
template <class Read>
bool QueryProgramRow(const std::string& db_path, const std::string& sql, Read read) {
  if (!std::filesystem::exists(db_path)) return false;
  sqlite3* db = nullptr;
  bool got = false;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      read(st);
      got = true;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return got;
}

// The first column of the first row of sql as a number; -1 when there is
// none.
inline int64_t QueryProgramNumber(const std::string& db_path, const std::string& sql) {
  int64_t out = -1;
  QueryProgramRow(db_path, sql, [&](sqlite3_stmt* st) { out = sqlite3_column_int64(st, 0); });
  return out;
}

// The same as text; "" when there is none (or it is NULL).
inline std::string QueryProgramText(const std::string& db_path, const std::string& sql) {
  std::string out;
  QueryProgramRow(db_path, sql, [&](sqlite3_stmt* st) {
    if (const unsigned char* t = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(t);
  });
  return out;
}

}  // namespace kestiva::e2e
