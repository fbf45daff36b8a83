// The RAII layer over SQLite's C API; see sqlite.h.
#include "core/db/sqlite/sqlite.h"

#include <sqlite3.h>

#include <cstdio>
#include <ctime>

#include "core/base/text.h"
#include "core/db/sqlite/internal.h"

namespace kestiva::db {

Value::Value(const Value& o) = default;
Value::Value(Value&& o) noexcept = default;
Value& Value::operator=(const Value& o) = default;
Value& Value::operator=(Value&& o) noexcept = default;
Value::~Value() = default;

const Error kErrNoRows = Error::WithCause("sql: no rows in result set", kErrNotFound);
// Definition order matters from here on: constants in one source file are initialised top to
// bottom, and the four below take kErrUnavailable as their cause, so it has to stay above them.
const Error kErrUnavailable = Error::New("sql: the database is unavailable");
const Error kErrDiskFull = Error::WithCause("sql: the database's disk is full", kErrUnavailable);
const Error kErrSignInRefused = Error::WithCause("sql: the database refuses the sign-in", kErrUnavailable);
const Error kErrBusy = Error::WithCause("sql: the database is busy", kErrUnavailable);
const Error kErrCommitUnknown =
    Error::WithCause("sql: the database did not confirm the commit before the connection was lost", kErrUnavailable);

namespace {

// The text and code come from the connection's record of its latest call, so this must run before
// anything else is called on db. The message is copied at once because SQLite may overwrite its
// buffer on the next call. rc matters when there is no handle to ask.
Error SqliteError(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  return Error::WithPayload(std::move(msg), SqliteCode{code});
}

}  // namespace

// The code is the extended one: a UNIQUE violation gives 2067, not the primary SQLITE_CONSTRAINT.
// Callers who want the primary code take the low byte: 2067 & 0xff = 19.
int ErrorCode(const Error& err) {
  const SqliteCode* c = FindPayload<SqliteCode>(err);
  return c ? c->code : 0;
}

// ---------------------------------------------------------------- lists

std::string JSONList(const std::vector<std::string>& values) {
  static const char kHex[] = "0123456789abcdef";
  // Two brackets, then two quotes and a comma per string. For {"a", "b"} that reserves 10 bytes
  // and the text takes 9. Escapes can exceed the estimate, and the string then simply grows.
  size_t size = 2;
  for (const std::string& v : values) size += v.size() + 3;
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : values[i]) {
      // Where char is signed, a byte such as 0xC3 is negative and would pass the test below 0x20,
      // so the comparison is made on the unsigned value.
      auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (u < 0x20) {
        out += "\\u00";
        out += kHex[u >> 4];
        out += kHex[u & 0xf];
      } else {
        out += c;  // bytes from 0x80 up pass as they are: json_each keeps them
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

// No quoting is needed, since digits and a minus sign are valid JSON numbers. An empty vector
// gives "[]", from which json_each yields no rows, so an IN over it matches nothing.
std::string JSONList(const std::vector<int64_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(values[i]);
  }
  out += ']';
  return out;
}

std::string PageClause(int64_t limit, int64_t offset, Args& args) {
  if (limit <= 0 && offset <= 0) return "";
  // The two values are appended in the order of the placeholders, so the arguments for the SQL
  // before this clause must already be in args. A limit of 0 with offset 20 binds -1 and 20; a
  // limit of 10 with offset -5 binds 10 and 0.
  args.emplace_back(limit > 0 ? limit : int64_t{-1});
  args.emplace_back(offset > 0 ? offset : int64_t{0});
  return " LIMIT ? OFFSET ?";
}

// ---------------------------------------------------------------- Value

Value::Value(TimePoint t) : v_(FormatTime(t)) {}

// Doubles are cut towards zero (-2.9 gives -2). Text is read as far as it is a number, so "12ab"
// gives 12 and "abc" gives 0. A blob reads as 0, like NULL.
int64_t Value::AsInt64() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) return static_cast<int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v_)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

double Value::AsDouble() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* s = std::get_if<std::string>(&v_)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

std::string Value::AsText() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v_)) {
    char buf[64];
    // Seventeen significant digits are enough to read back the same double, at the price of long
    // forms: 0.5 prints as "0.5", but 0.1 as "0.10000000000000001".
    std::snprintf(buf, sizeof buf, "%.17g", *d);
    return buf;
  }
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* b = std::get_if<Blob>(&v_)) return std::string(b->begin(), b->end());
  return "";
}

// A number or a string becomes the bytes of its text, so the integer 12 gives the two bytes '1'
// and '2', not a binary integer.
Blob Value::AsBlob() const {
  if (auto* b = std::get_if<Blob>(&v_)) return *b;
  if (IsNull()) return {};
  std::string s = AsText();
  return Blob(s.begin(), s.end());
}

std::string FormatTime(TimePoint t) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the fraction non-negative before 1970: a quarter second
  // before the epoch splits into -1 s and 750000000 ns, and prints as 1969-12-31
  // 23:59:59.75+00:00.
  auto secs = floor<seconds>(t);
  int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (nanos > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // The fixed zone also keeps text order equal to time order for four-digit years, even with
  // trailing zeros removed: '+' sorts before '.' and before the digits, so "05+00:00" <
  // "05.5+00:00" < "05.55+00:00".
  out += "+00:00";
  return out;
}

Result<TimePoint> ParseTime(std::string_view text) {
  std::string s(TrimSpace(text));
  if (s.size() >= 19 && s[10] == ' ') {
    // "YYYY-MM-DD HH:MM:SS[.frac][zone]": read as RFC 3339 with a T, and a Z
    // when no zone is given (SQLite's own text is UTC).
    s[10] = 'T';
    // Offset 19 is just past the seconds. For "2024-05-01 10:00:00.5" the scan skips the fraction
    // and reaches the end at 21, so a Z is added; with "+00:00" behind it, the scan stops at the
    // '+' and the zone is kept.
    size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      while (pos < s.size() && isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    }
    if (pos == s.size()) s += "Z";
  }
  auto t = ParseRFC3339(s);
  if (!t) return Fail(Errorf("parse time %s", Quote(text).c_str()));
  return *t;
}

// ---------------------------------------------------------------- Stmt

Stmt::Stmt(Stmt&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), in_use_(o.in_use_) {
  // An empty stmt_ turns the source's Release into a no-op, so the statement is finalised or
  // handed back once, by its new holder.
  o.stmt_ = nullptr;
  o.in_use_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Release();
    conn_ = o.conn_;
    stmt_ = o.stmt_;
    in_use_ = o.in_use_;
    o.stmt_ = nullptr;
    o.in_use_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { Release(); }

void Stmt::Release() {
  if (!stmt_) return;
  // A borrowed statement stays compiled for the next Cached call. The reset ends its run, which
  // could otherwise hold a read transaction open, and clearing the bindings frees the copied
  // values. The flag is lowered last, when the entry is ready for reuse. An owned statement has no
  // flag and is finalised.
  if (in_use_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  in_use_ = nullptr;
}

Error Stmt::Bind(int index, const Value& v) {
  int rc = SQLITE_OK;
  const auto& st = v.storage();
  if (std::holds_alternative<std::monostate>(st)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto* i = std::get_if<int64_t>(&st)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto* d = std::get_if<double>(&st)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else if (auto* s = std::get_if<std::string>(&st)) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. The cursor returned by Query
    // is stepped after its Args may be gone, so a borrowed pointer would dangle.
    rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (auto* b = std::get_if<Blob>(&st)) {
    rc = sqlite3_bind_blob64(stmt_, index, b->data(), b->size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return SqliteError(sqlite3_db_handle(stmt_), rc);
  return {};
}

Error Stmt::BindAll(const Args& args) {
  // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset comes
  // first.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  int want = sqlite3_bind_parameter_count(stmt_);
  // SQLite itself reads an unbound parameter as NULL without complaint; the count check turns a
  // forgotten argument into an error.
  if (static_cast<int>(args.size()) != want) {
    return Errorf("sql: expected %d arguments, got %zu", want, args.size());
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (Error e = Bind(static_cast<int>(i + 1), args[i])) return e;
  }
  return {};
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = SqliteError(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  if (rc == SQLITE_INTERRUPT && conn_) return Fail(conn_->InterruptedError(std::move(e)));
  return Fail(e);
}

Result<ExecResult> Stmt::Exec(const Args& args) {
  if (Error e = BindAll(args)) return Fail(e);
  sqlite3* db = sqlite3_db_handle(stmt_);
  // Rows are stepped over and dropped, so a statement with RETURNING also runs to its end here.
  for (;;) {
    auto r = Step();
    if (!r) return Fail(r.error());
    if (!*r) break;
  }
  // Both numbers belong to the connection, not to this statement: after a BEGIN or a CREATE TABLE
  // they still show what an earlier write left.
  ExecResult res{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
  sqlite3_reset(stmt_);
  return res;
}

void Stmt::Reset() {
  if (stmt_) sqlite3_reset(stmt_);
}

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }
std::string Stmt::ColumnName(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}
bool Stmt::IsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
int64_t Stmt::Int64(int i) const { return sqlite3_column_int64(stmt_, i); }
double Stmt::Double(int i) const { return sqlite3_column_double(stmt_, i); }
std::string Stmt::Text(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  // The length is asked for after the text, because sqlite3_column_text may convert the value and
  // the byte count must be that of the converted form. Using the count also keeps text that
  // contains a NUL byte whole.
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}
Blob Stmt::BlobAt(int i) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? Blob(p, p + n) : Blob();
}
Value Stmt::ValueAt(int i) const {
  // The type is read before any accessor, since a converting read leaves the column's reported
  // type undefined.
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return Value(Int64(i));
    case SQLITE_FLOAT:
      return Value(Double(i));
    case SQLITE_TEXT:
      return Value(Text(i));
    case SQLITE_BLOB:
      return Value(BlobAt(i));
    default:
      return Value();
  }
}
std::optional<TimePoint> Stmt::Time(int i) const {
  if (IsNull(i)) return std::nullopt;
  auto t = ParseTime(Text(i));
  if (!t) return std::nullopt;
  return *t;
}

// ---------------------------------------------------------------- Rows

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // The old cursor is closed first, so its statement is released while the old keep_ still holds
    // the connection under it.
    Close();
    stmt_ = std::move(o.stmt_);
    keep_ = std::move(o.keep_);
    err_ = std::move(o.err_);
    done_ = o.done_;
  }
  return *this;
}

Rows::~Rows() { Close(); }

// err_ is left as it is, so Err still answers after an early close. A second call finds an empty
// statement and does nothing.
void Rows::Close() {
  // The statement must be reset before its connection can go back.
  stmt_ = Stmt();
  keep_.reset();
  done_ = true;
}

bool Rows::Next() {
  if (done_ || !stmt_.valid()) return false;
  auto r = stmt_.Step();
  if (!r) {
    err_ = r.error();
    done_ = true;
    return false;
  }
  // The end must be remembered: stepping a finished statement again makes SQLite restart it, and
  // the rows would come round a second time.
  if (!*r) done_ = true;
  return *r;
}

// ---------------------------------------------------------------- Row

const Value& Row::ValueAt(int i) const {
  static const Value kNull;
  // An index out of range reads as NULL. This also covers a Row that holds an error and no values:
  // its Int64 gives 0 and its Text "", so callers need ok() to tell the difference.
  if (i < 0 || static_cast<size_t>(i) >= values_.size()) return kNull;
  return values_[i];
}

std::optional<TimePoint> Row::Time(int i) const {
  if (IsNull(i)) return std::nullopt;
  auto t = ParseTime(Text(i));
  if (!t) return std::nullopt;
  return *t;
}

// ---------------------------------------------------------------- Conn

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& uri, int flags, const char* vfs) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX drops SQLite's own lock on the connection, so callers have to keep it to
  // one thread at a time.
  int rc = sqlite3_open_v2(uri.c_str(), &db, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, vfs);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // error is therefore read before the close.
    Error e = SqliteError(db, rc);
    sqlite3_close_v2(db);
    return Fail(e);
  }
  // From here on calls return extended codes, so a comparison with a primary code needs a mask:
  // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is SQLITE_BUSY (5).
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::~Conn() {
  // The index goes first because its keys view text owned by the entries. Statements borrowed from
  // the cache must have been dropped by now, since their entries and in_use flags end here.
  cache_.clear();
  for (CacheEntry& e : lru_) sqlite3_finalize(e.stmt);
  lru_.clear();
  sqlite3_close_v2(db_);
}

Error Conn::LastError() const { return SqliteError(db_, sqlite3_errcode(db_)); }

Error Conn::InterruptedError(Error sqlite_error) const {
  if (stop_ctx_ && stop_ctx_->Done()) return stop_ctx_->Err();
  return sqlite_error;
}

// ---------------------------------------------------------------- StopWhenDone

StopWhenDone::StopWhenDone(Conn& conn, const Context& ctx) {
  // Leaving conn_ null tells the destructor that this guard installed nothing, so it does not
  // remove the outer guard's handler.
  if (conn.stop_ctx_) return;
  conn_ = &conn;
  conn_->stop_ctx_ = ctx;
  ended_ = std::make_shared<std::atomic<bool>>(false);
  // Before the callback can run: it may run at once, on this thread.
  sqlite3_progress_handler(conn_->db_, kStopCheckSteps, &StopWhenDone::Check, ended_.get());
  reg_ = ctx.OnCancel([ended = ended_] { ended->store(true, std::memory_order_relaxed); });
}

StopWhenDone::~StopWhenDone() {
  if (!conn_) return;
  // The callback may still run on another thread: it holds the flag it
  // raises, and the connection no longer looks at it.
  reg_.Stop();
  sqlite3_progress_handler(conn_->db_, 0, nullptr, nullptr);
  conn_->stop_ctx_.reset();
}

// A non-zero result makes SQLite abandon the running statement with SQLITE_INTERRUPT, which Step
// and ExecScript pass to InterruptedError. The flag is not lowered again, so later statements
// under the same guard are stopped too.
int StopWhenDone::Check(void* flag) {
  return static_cast<std::atomic<bool>*>(flag)->load(std::memory_order_relaxed) ? 1 : 0;
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, &tail);
  if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
  // SQLite reports success with a null statement when the text holds nothing but blanks or
  // comments.
  if (!s) return Fail(Error::New("sql: empty statement"));
  return Stmt(this, s, nullptr);
}

void Conn::MakeRoom() {
  // Oldest first; a statement that a cursor still holds is passed over, so
  // that nothing is finalised under a live cursor.
  for (auto it = lru_.end(); lru_.size() >= kStmtCacheSize && it != lru_.begin();) {
    --it;
    if (it->in_use) continue;
    // The index entry is erased before the list node, because its key is a view of the node's sql.
    cache_.erase(it->sql);
    sqlite3_finalize(it->stmt);
    it = lru_.erase(it);
  }
}

Result<Stmt> Conn::Cached(std::string_view sql) {
  auto found = cache_.find(sql);
  if (found != cache_.end()) {
    // Splicing relinks the node without moving it, so the iterator in the index and a borrower's
    // pointer to in_use both stay valid.
    lru_.splice(lru_.begin(), lru_, found->second);
  } else {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
    if (!s) return Fail(Error::New("sql: empty statement"));
    // Room is made after the compile has succeeded, so a faulty text pushes no good statement out
    // of the cache.
    MakeRoom();
    lru_.push_front(CacheEntry{std::string(sql), s, false});
    // The key views the entry's own copy; the caller's sql may be gone after this call.
    cache_.emplace(lru_.front().sql, lru_.begin());
  }
  // Both branches leave the wanted entry at the front.
  CacheEntry& e = lru_.front();
  if (e.in_use) return Prepare(sql);
  e.in_use = true;
  sqlite3_reset(e.stmt);
  sqlite3_clear_bindings(e.stmt);
  return Stmt(this, e.stmt, &e.in_use);
}

Result<ExecResult> Conn::Exec(std::string_view sql, const Args& args) {
  auto st = Cached(sql);
  if (!st) return Fail(st.error());
  return st->Exec(args);
}

Error Conn::ExecScript(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise. It stops at the
  // first failing statement, and what earlier ones committed stays.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    Error e = Error::WithPayload(std::move(msg), SqliteCode{sqlite3_extended_errcode(db_)});
    return rc == SQLITE_INTERRUPT ? InterruptedError(std::move(e)) : e;
  }
  return {};
}

// Nothing is stepped here: failures to compile or bind are returned, while those of running the
// query appear in Rows::Err after Next gives false.
Result<Rows> Conn::Query(std::string_view sql, const Args& args) {
  auto st = Cached(sql);
  if (!st) return Fail(st.error());
  if (Error e = st->BindAll(args)) return Fail(e);
  return Rows(std::move(*st));
}

Row Conn::QueryRow(std::string_view sql, const Args& args) {
  auto st = Cached(sql);
  if (!st) return Row(st.error());
  if (Error e = st->BindAll(args)) return Row(e);
  auto r = st->Step();
  if (!r) return Row(r.error());
  if (!*r) return Row(kErrNoRows);
  int n = st->ColumnCount();
  std::vector<Value> values;
  std::vector<std::string> names;
  values.reserve(n);
  names.reserve(n);
  for (int i = 0; i < n; ++i) {
    // Values are copied out now because the next Step invalidates the column pointers.
    values.push_back(st->ValueAt(i));
    names.push_back(st->ColumnName(i));
  }
  // Run the statement to its end so that a writing statement with RETURNING
  // takes full effect, as callers of a single-row read expect.
  for (;;) {
    auto more = st->Step();
    if (!more) return Row(more.error());
    if (!*more) break;
  }
  return Row(std::move(values), std::move(names));
}

int64_t Conn::TotalChanges() const { return sqlite3_total_changes64(db_); }
bool Conn::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---------------------------------------------------------------- Tx

Result<Tx> Tx::Begin(Conn& conn, Mode mode, std::shared_ptr<void> keep) {
  // BEGIN IMMEDIATE takes the write lock at once, so a competing writer shows up as an error here
  // and not at the first write.
  auto r = conn.Exec(mode == Mode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return Fail(r.error());
  return Tx(&conn, std::move(keep));
}

Tx::Tx(Tx&& o) noexcept : conn_(o.conn_), keep_(std::move(o.keep_)), done_(o.done_) {
  o.conn_ = nullptr;
  o.done_ = true;
}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    // The old transaction ends before its keep_ is dropped, so the connection is not handed on
    // with a transaction open.
    if (active()) Ignore(Rollback());
    keep_.reset();
    conn_ = o.conn_;
    keep_ = std::move(o.keep_);
    done_ = o.done_;
    o.conn_ = nullptr;
    o.done_ = true;
  }
  return *this;
}

Tx::~Tx() {
  if (active()) Ignore(Rollback());
  keep_.reset();
}

Error Tx::Commit() {
  if (!active()) return Error::New("sql: transaction has already been committed or rolled back");
  auto r = conn_->Exec("COMMIT");
  if (!r) {
    // A failed COMMIT may leave the transaction open (SQLITE_BUSY); end it
    // so the connection goes back clean.
    if (conn_->InTransaction()) Ignore(conn_->Exec("ROLLBACK"));
    // The Tx counts as finished even after a failed commit, so its destructor does not roll back
    // again. The caller gets the COMMIT's error, whatever the ROLLBACK gave.
    done_ = true;
    keep_.reset();
    return r.error();
  }
  done_ = true;
  keep_.reset();
  return {};
}

Error Tx::Rollback() {
  if (!active()) return Error::New("sql: transaction has already been committed or rolled back");
  done_ = true;
  Error err;
  // SQLite ends a transaction by itself on some errors, such as a full disk. A ROLLBACK would then
  // fail with no transaction active, so it is skipped and the call succeeds.
  if (conn_->InTransaction()) {
    auto r = conn_->Exec("ROLLBACK");
    if (!r) err = r.error();
  }
  keep_.reset();
  return err;
}

}  // namespace kestiva::db
