// Reading a running program's database from a test or a benchmark: one
// value at a time, on a read-only connection of its own that is closed at
// once, so that it never holds the program's writer up. Header-only, like
// program_env.h; the includer links SQLite.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace kestiva::e2e {

// The first column of the first row as text; "" while there is none (no
// file yet, no such table, no row, NULL).
inline std::string QueryOne(const std::string& path, const std::string& sql) {
  if (!std::filesystem::exists(path)) return "";
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      if (const unsigned char* t = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(t);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// A text as an SQL string literal, for the queries above.
inline std::string SqlQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace kestiva::e2e
