// Reading a running program's database from a test or a benchmark: one
// value at a time, through a connection of the reader's own that is closed
// at once, so that it never holds the program's writer up. Header-only,
// like program_env.h; the includer links SQLite.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestiva::e2e {

// Runs sql and hands its first row to `read`; false while the file or what
// the query reads is not there (or the query fails). The connection may
// write so that it can open a log a killed program left behind.
template <class Read>
bool QueryProgramRow(const std::string& db_path, const std::string& sql, Read read) {
  if (!std::filesystem::exists(db_path)) return false;
  sqlite3* db = nullptr;
  bool got = false;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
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

// The first column of the first row as text; "" while there is none (no
// file yet, no such table, no row, NULL).
inline std::string QueryOne(const std::string& db_path, const std::string& sql) {
  std::string out;
  QueryProgramRow(db_path, sql, [&](sqlite3_stmt* st) {
    if (const unsigned char* t = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(t);
  });
  return out;
}

// The same as a number; -1 when there is none.
inline int64_t QueryProgramNumber(const std::string& db_path, const std::string& sql) {
  int64_t out = -1;
  QueryProgramRow(db_path, sql, [&](sqlite3_stmt* st) { out = sqlite3_column_int64(st, 0); });
  return out;
}

// A text as an SQL string literal, for the queries above.
inline std::string SqlQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace kestiva::e2e
