// Small pieces shared by the message-state, threading and note stores.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/sqlite/database.h"

namespace kestiva::db {

// RAII bracket for a user-facing write: background bulk writers yield while
// it is open, and it is closed on every way out of the caller.
class ForegroundWriteScope {
 public:
  explicit ForegroundWriteScope(Database& db) : db_(db) { db_.BeginForegroundWrite(); }
  ~ForegroundWriteScope() { db_.EndForegroundWrite(); }
  ForegroundWriteScope(const ForegroundWriteScope&) = delete;
  ForegroundWriteScope& operator=(const ForegroundWriteScope&) = delete;

 private:
  Database& db_;
};

// The error of a statement's result, dropping its counts.
inline Error ExecError(const Result<ExecResult>& r) { return r ? Error() : r.error(); }

// One statement as a user-facing write (see ForegroundWriteScope).
inline Error ForegroundExec(Database& db, std::string_view sql, const Args& args) {
  ForegroundWriteScope fg(db);
  return ExecError(db.Exec(sql, args));
}

// A count of rows written together with the error that stopped the work:
// passes that write row by row keep what they wrote before a failure, and
// the caller learns both.
struct CountResult {
  int64_t count = 0;
  Error err;
};

// "?" per id joined by ",", and the ids as arguments, duplicates kept.
inline std::pair<std::string, Args> int64Placeholders(const std::vector<int64_t>& ids) {
  std::string marks;
  Args args;
  args.reserve(ids.size());
  for (int64_t id : ids) {
    if (!marks.empty()) marks += ",";
    marks += "?";
    args.emplace_back(id);
  }
  return {marks, args};
}

}  // namespace kestiva::db
