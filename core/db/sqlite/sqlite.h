// A thin RAII layer over the SQLite C API.
//
// Conn owns one sqlite3 connection and a bounded cache of its prepared
// statements; Stmt is a prepared statement (owned, or borrowed from a
// connection's cache and reset when dropped); Rows is a cursor that may also
// keep the pooled connection it runs on; Row is one materialised result row;
// Tx is a transaction on a connection.
//
// Values always reach SQL as bound parameters (Value / Args); SQL text is
// built only from fixed fragments by callers. A list of values is one
// parameter too: its JSON text (JSONList), read back through json_each, so
// that a list of any length keeps one statement text.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kestiva::db {

using Blob = std::vector<uint8_t>;

// One bound parameter or one column value. Booleans are stored as 0/1;
// time points as the layer's own text form "YYYY-MM-DD HH:MM:SS[.fffffffff]+00:00"
// (UTC); an empty optional binds NULL.
class Value {
 public:
  using Storage = std::variant<std::monostate, int64_t, double, std::string, Blob>;
  Value() = default;
  // Out of line on purpose: g++ 12 inlines the variant's move and then
  // warns that the inactive string and blob members "may be used
  // uninitialized" at every call site that moves a Value.
  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value();
  Value(std::nullptr_t) {}
  Value(bool b) : v_(int64_t{b ? 1 : 0}) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(unsigned i) : v_(int64_t{i}) {}
  Value(long i) : v_(int64_t{i}) {}
  Value(long long i) : v_(int64_t{i}) {}
  Value(unsigned long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Blob b) : v_(std::move(b)) {}
  Value(TimePoint t);
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const Storage& storage() const { return v_; }
  // Conversions in SQLite's own spirit: NULL reads as 0 / "" / empty.
  int64_t AsInt64() const;
  double AsDouble() const;
  std::string AsText() const;
  Blob AsBlob() const;

 private:
  Storage v_;
};

using Args = std::vector<Value>;

// The text form a TimePoint takes when bound; ParseTime reads it back, and
// also RFC 3339 and SQLite's "YYYY-MM-DD HH:MM:SS".
std::string FormatTime(TimePoint t);
Result<TimePoint> ParseTime(std::string_view text);

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// An error from SQLite: the message is sqlite3_errmsg's text (so "UNIQUE
// constraint failed", "no such column" and friends can be matched), and the
// extended result code rides along as payload.
int ErrorCode(const Error& err);  // 0 when err carries no SQLite code

// "sql: no rows in result set"; Is(err, kErrNotFound) also holds.
extern const Error kErrNoRows;
// "sql: the database is unavailable": a database server that cannot be
// reached now; the call may succeed later.
extern const Error kErrUnavailable;
// Unavailable for a cause of its own, which the words to the user name:
// its disk is full, or it refuses the sign-in of the process that uses it
// (a password changed under it, say). Is(err, kErrUnavailable) holds too.
extern const Error kErrDiskFull;
extern const Error kErrSignInRefused;
// A database server that answered, but could not do the work in time: a
// statement it cancelled (asked to by the caller that gave up waiting on
// it, or by its own statement timeout), a lock it could not get, a
// deadlock it broke. Busy, not away; Is(err, kErrUnavailable) holds too,
// since the call may well succeed shortly.
extern const Error kErrBusy;
// A commit sent to a database server whose answer never came (the
// connection was lost or went silent in between): it may or may not have
// taken effect, and only a later read can tell. Is(err, kErrUnavailable)
// holds too.
extern const Error kErrCommitUnknown;

// A list bound as one parameter: the JSON array text of the values, for
//   "... WHERE id IN (SELECT value FROM json_each(?))", {JSONList(ids)}
// Strings keep their bytes (invalid UTF-8 included); only the quote, the
// backslash and control characters are escaped, so json_each gives back
// exactly the strings that went in (up to a NUL byte, where SQLite's JSON
// text ends; no key or id of the store holds one).
std::string JSONList(const std::vector<std::string>& values);
std::string JSONList(const std::vector<int64_t>& values);

// " LIMIT ? OFFSET ?" with the page's two values appended to args, or ""
// when neither is positive (no paging). An offset without a positive limit
// pages with LIMIT -1, SQLite's "no limit".
std::string PageClause(int64_t limit, int64_t offset, Args& args);

class Conn;
class StopWhenDone;

// A prepared statement. Bind indexes are 1-based; column indexes 0-based.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  bool valid() const { return stmt_ != nullptr; }
  Error Bind(int index, const Value& v);
  Error BindAll(const Args& args);  // clears bindings, then binds 1..n
  // Advances: true when a row is ready, false when done, or an error.
  Result<bool> Step();
  // Runs to completion (for writes); returns changes and last insert id.
  Result<ExecResult> Exec(const Args& args = {});
  void Reset();

  int ColumnCount() const;
  std::string ColumnName(int i) const;
  bool IsNull(int i) const;
  int64_t Int64(int i) const;
  int Int(int i) const { return static_cast<int>(Int64(i)); }
  bool Bool(int i) const { return Int64(i) != 0; }
  double Double(int i) const;
  std::string Text(int i) const;
  Blob BlobAt(int i) const;
  Value ValueAt(int i) const;
  // The column's text parsed as a time; nullopt when NULL or unparsable.
  std::optional<TimePoint> Time(int i) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* s, bool* in_use) : conn_(conn), stmt_(s), in_use_(in_use) {}
  void Release();
  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // set when borrowed from the connection's cache
};

// A cursor over a query's rows. It may hold the pooled connection it runs
// on; the connection goes back to its pool when the cursor is dropped.
//   auto rows = db.Query("SELECT id FROM t WHERE a = ?", {a});
//   if (!rows) return rows.error();
//   while (rows->Next()) use(rows->Text(0));
//   if (Error e = rows->Err()) return e;
class Rows {
 public:
  Rows() = default;
  Rows(Stmt stmt, std::shared_ptr<void> keep = {}) : stmt_(std::move(stmt)), keep_(std::move(keep)) {}
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&& o) noexcept;
  ~Rows();

  // True when a row is ready; false at the end or on error (see Err).
  bool Next();
  const Error& Err() const { return err_; }
  // Releases the statement and the connection early.
  void Close();
  // Keeps `keep` (a pooled connection) alive until the cursor is closed.
  void Hold(std::shared_ptr<void> keep) { keep_ = std::move(keep); }

  int ColumnCount() const { return stmt_.ColumnCount(); }
  std::string ColumnName(int i) const { return stmt_.ColumnName(i); }
  bool IsNull(int i) const { return stmt_.IsNull(i); }
  int64_t Int64(int i) const { return stmt_.Int64(i); }
  int Int(int i) const { return stmt_.Int(i); }
  bool Bool(int i) const { return stmt_.Bool(i); }
  double Double(int i) const { return stmt_.Double(i); }
  std::string Text(int i) const { return stmt_.Text(i); }
  Blob BlobAt(int i) const { return stmt_.BlobAt(i); }
  Value ValueAt(int i) const { return stmt_.ValueAt(i); }
  std::optional<TimePoint> Time(int i) const { return stmt_.Time(i); }

 private:
  Stmt stmt_;
  std::shared_ptr<void> keep_;
  Error err_;
  bool done_ = false;
};

// The first row of a query, materialised, or the error of the query
// (kErrNoRows when it returned nothing). The connection is already free.
class Row {
 public:
  Row() = default;
  explicit Row(Error err) : err_(std::move(err)) {}
  explicit Row(std::vector<Value> values, std::vector<std::string> names = {})
      : values_(std::move(values)), names_(std::move(names)) {}

  const Error& Err() const { return err_; }
  bool ok() const { return err_.ok(); }
  size_t size() const { return values_.size(); }
  const Value& ValueAt(int i) const;
  bool IsNull(int i) const { return ValueAt(i).IsNull(); }
  int64_t Int64(int i) const { return ValueAt(i).AsInt64(); }
  int Int(int i) const { return static_cast<int>(Int64(i)); }
  bool Bool(int i) const { return Int64(i) != 0; }
  double Double(int i) const { return ValueAt(i).AsDouble(); }
  std::string Text(int i) const { return ValueAt(i).AsText(); }
  Blob BlobAt(int i) const { return ValueAt(i).AsBlob(); }
  std::optional<TimePoint> Time(int i) const;
  const std::vector<std::string>& names() const { return names_; }

 private:
  Error err_;
  std::vector<Value> values_;
  std::vector<std::string> names_;
};

// One SQLite connection. Not thread-safe: the pools lend a connection to
// one caller at a time.
class Conn {
 public:
  // Opens `uri` (a "file:" URI) with the given sqlite3_open_v2 flags
  // (SQLITE_OPEN_URI is always added), on the named VFS or the default.
  static Result<std::unique_ptr<Conn>> Open(const std::string& uri, int flags, const char* vfs = nullptr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement with bound arguments (cached prepare).
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  // Runs a text of several statements without arguments (schema scripts).
  Error ExecScript(std::string_view sql);
  // Runs a query; the cursor borrows this connection.
  Result<Rows> Query(std::string_view sql, const Args& args = {});
  // First row of a query (kErrNoRows when none).
  Row QueryRow(std::string_view sql, const Args& args = {});
  // A fresh statement owned by the caller.
  Result<Stmt> Prepare(std::string_view sql);
  // The connection's cached statement for sql, reset and ready to bind.
  // When that statement is already in use (a cursor still open on it), a
  // fresh owned one is returned instead, so nesting is safe. The cache keeps
  // the kStmtCacheSize (64) most recently used texts; see CachedStatements.
  Result<Stmt> Cached(std::string_view sql);
  // How many statements the cache holds: at most kStmtCacheSize, unless more
  // than that many of them are in use at once (those are never finalised
  // under their cursor; the cache shrinks back as they are released).
  size_t CachedStatements() const { return lru_.size(); }

  // Keeps `p` alive until the connection is closed (state that SQLite
  // callbacks registered on it point to).
  void Attach(std::shared_ptr<void> p) { attachments_.push_back(std::move(p)); }

  int64_t TotalChanges() const;
  bool InTransaction() const;
  sqlite3* raw() const { return db_; }
  // The last error of this connection as an Error.
  Error LastError() const;

 private:
  friend class Stmt;
  friend class StopWhenDone;
  explicit Conn(sqlite3* db) : db_(db) {}
  // The error of a statement that SQLite interrupted: the context's own
  // error when a StopWhenDone stopped it, else SQLite's.
  Error InterruptedError(Error sqlite_error) const;
  struct CacheEntry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;  // a Stmt borrows it; points here, so entries never move
  };
  // Finalises least recently used statements that no cursor holds until
  // there is room for one more.
  void MakeRoom();
  // Declared first so that it is destroyed after the connection closes.
  std::vector<std::shared_ptr<void>> attachments_;
  // Most recently used first. The index's keys view each entry's own text.
  std::list<CacheEntry> lru_;
  std::unordered_map<std::string_view, std::list<CacheEntry>::iterator> cache_;
  sqlite3* db_ = nullptr;
  // Set while a StopWhenDone holds the connection.
  std::optional<Context> stop_ctx_;
};

// Ties the statements of a connection to a context while it lives: a
// statement that is running when the context ends, or starts after it
// ended, fails with the context's error (kErrCanceled or
// kErrDeadlineExceeded) within kStopCheckSteps steps of SQLite's virtual
// machine, instead of running to its end. Whatever thread ends the context
// only raises a flag; the connection is touched on its own thread alone,
// so a late end never reaches the connection's next user.
//
// Work inside one step (a single call of an SQL function, however long)
// is not cut short: what runs there must bound itself.
//
// One at a time per connection: a second one made while another lives
// changes nothing.
class StopWhenDone {
 public:
  static constexpr int kStopCheckSteps = 1000;

  StopWhenDone(Conn& conn, const Context& ctx);
  ~StopWhenDone();
  StopWhenDone(const StopWhenDone&) = delete;
  StopWhenDone& operator=(const StopWhenDone&) = delete;

 private:
  static int Check(void* flag);
  Conn* conn_ = nullptr;  // null when another guard holds the connection
  std::shared_ptr<std::atomic<bool>> ended_;
  CancelRegistration reg_;
};

// A transaction on one connection. Dropping it without Commit rolls back.
// It may keep the pooled connection it runs on (released after the
// transaction ends).
class Tx {
 public:
  enum class Mode { kDeferred, kImmediate };
  static Result<Tx> Begin(Conn& conn, Mode mode = Mode::kImmediate, std::shared_ptr<void> keep = {});
  Tx() = default;
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&& o) noexcept;
  ~Tx();

  Result<ExecResult> Exec(std::string_view sql, const Args& args = {}) { return conn_->Exec(sql, args); }
  Result<Rows> Query(std::string_view sql, const Args& args = {}) { return conn_->Query(sql, args); }
  Row QueryRow(std::string_view sql, const Args& args = {}) { return conn_->QueryRow(sql, args); }
  Result<Stmt> Cached(std::string_view sql) { return conn_->Cached(sql); }
  Conn& conn() { return *conn_; }

  Error Commit();
  Error Rollback();
  bool active() const { return conn_ != nullptr && !done_; }

 private:
  Tx(Conn* conn, std::shared_ptr<void> keep) : conn_(conn), keep_(std::move(keep)) {}
  Conn* conn_ = nullptr;
  std::shared_ptr<void> keep_;
  bool done_ = false;
};

}  // namespace kestiva::db
