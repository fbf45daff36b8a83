// A thin RAII layer over libpq, in the manner of core/db/sqlite.
//
// Conn owns one server connection and its prepared statements; Rows is a
// whole result, read row by row; Tx is a transaction on a connection; Pool
// lends a fixed set of connections to one caller at a time; Listener holds
// one connection that LISTENs and hands notifications to a callback.
//
// SQL marks parameters with "?", as the SQLite layer does; the layer numbers
// them ($1, $2, ...) once per statement text. Values reach the server only
// as bound parameters (db::Value): integers and text as text, blobs in
// binary form. Results come back in text form and are typed by their
// column: integers and booleans as integers, bytea as blobs, floats as
// doubles, everything else as text.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/sqlite.h"

struct pg_conn;
struct pg_result;

namespace kestiva::db::pg {

// The SQLSTATE of a server error ("23505" for a unique violation), or ""
// when the error did not come from the server.
std::string SqlState(const Error& err);
inline bool IsUniqueViolation(const Error& err) { return SqlState(err) == "23505"; }
// A serialisation failure or a deadlock: the transaction may be retried.
bool IsRetryable(const Error& err);
// The server takes connections but refused ours, or the connection
// settings are not libpq's: trying again would not change it.
extern const Error kErrRefused;

// "?" outside quotes, identifiers and comments becomes "$n".
std::string NumberParams(std::string_view sql, int* count = nullptr);

// A whole result set; Next() steps through it.
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<pg_result> res);
  bool Next();
  // Always empty: a result is read completely before it is handed out.
  const Error& Err() const { return err_; }
  int size() const { return n_; }
  // The command's row count (rows inserted, updated, deleted or returned).
  int64_t Affected() const;
  int ColumnCount() const;
  bool IsNull(int col) const;
  std::string Text(int col) const;
  int64_t Int64(int col) const;
  int Int(int col) const { return static_cast<int>(Int64(col)); }
  bool Bool(int col) const { return Int64(col) != 0; }
  double Double(int col) const;
  Blob BlobAt(int col) const;
  Value ValueAt(int col) const;
  // The current row, materialised.
  Row ToRow() const;

 private:
  std::shared_ptr<pg_result> res_;
  int n_ = 0;
  int at_ = -1;
  Error err_;
};

class Conn {
 public:
  // `conninfo` is a libpq connection string or URI. Unless it says
  // otherwise, the connection has TCP keepalives and a user timeout that
  // notice a database host gone silent (a partition) within about 25 s, on
  // both sides: the server's end of the session gets the same keepalives
  // and user timeout, and checks every few seconds of a running statement
  // whether its client is still there, so that a session whose client went
  // away ends with its locks instead of outliving it. A dial_bound above
  // zero gives up on a dial after that long (libpq's connect_timeout).
  static Result<std::unique_ptr<Conn>> Open(const std::string& conninfo,
                                            std::chrono::seconds dial_bound = std::chrono::seconds(0));
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One statement with bound arguments (prepared once per text); the
  // answer's rows_affected is the command's row count.
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  Result<Rows> Query(std::string_view sql, const Args& args = {});
  // The first row (kErrNoRows when none).
  Row QueryRow(std::string_view sql, const Args& args = {});
  // Several statements without arguments (schema scripts).
  Error ExecScript(std::string_view sql);

  // Statements that do not wait on each other's answers, sent at once and
  // answered in one round trip, in order. The error is the first failed
  // statement's; the server skipped the ones after it. Statements after a
  // BEGIN among them stay in that transaction (a failure leaves it
  // aborted, for the caller to roll back); without one, they commit or
  // roll back together. `done`, when given, is set to the number of
  // leading steps that succeeded.
  struct Step {
    std::string_view sql;
    Args args;
  };
  Result<std::vector<Rows>> Pipeline(const std::vector<Step>& steps, size_t* done = nullptr);

  // How long a statement (a call: one statement, or one pipeline) may take
  // from its send to the last byte of its answer: past that the server is
  // asked to cancel it (so that it does not run on, holding its locks, for
  // a client that has gone). A server that answers the cancel within
  // CancelGrace was busy, and the call fails with kErrBusy (the connection
  // stays usable); one that does not counts as silent, and the connection
  // is dropped (kErrUnavailable). Every statement is sent and answered
  // within this bound, also through a peer that takes the bytes and passes
  // nothing on, where the kernel's keepalives see nothing wrong, and one
  // whose rows trickle in: bytes that arrive do not buy more time. Long
  // work is sent in statements that each answer well inside it.
  static constexpr auto kAnswerWait = std::chrono::seconds(20);
  // A transaction whose client sent nothing for this long is ended by the
  // server, with its locks: longer than any statement of ours may take.
  static constexpr auto kIdleInTransaction = std::chrono::seconds(30);
  // The bound in force: kAnswerWait unless a test set a shorter one for
  // the whole process.
  static std::chrono::milliseconds AnswerWait();
  static void SetAnswerWait(std::chrono::milliseconds wait);

  // False once the connection is lost; a pool replaces such a connection.
  bool Healthy() const;
  // Whether a statement went unanswered for the bound: it may or may not
  // have run, so it is not run again on another connection.
  bool WentSilent() const { return silent_; }
  // Whether the last command was sent and its answer lost with the
  // connection (gone or silent) before a failure of the server's was read:
  // what it asked may or may not have been done.
  bool AnswerLost() const { return answer_lost_; }
  // The server process of this connection (pg_stat_activity's pid).
  int BackendPID() const;
  // Whether the server has closed this connection while it sat unused (a
  // restart, an idle timeout, a terminated backend): looks at the socket
  // without waiting.
  bool Dropped();
  // How many statements the server has answered on this connection.
  uint64_t answered() const { return answered_; }
  bool InTransaction() const;
  int Socket() const;
  // Reads what arrived on the socket and returns the notifications
  // received (channel, payload).
  Result<std::vector<std::pair<std::string, std::string>>> TakeNotifications();
  pg_conn* raw() const { return conn_; }

 private:
  friend class Tx;
  explicit Conn(pg_conn* c) : conn_(c) {}
  Result<std::shared_ptr<pg_result>> Run(std::string_view sql, const Args& args);
  // Sends what libpq holds and reads until it has the next result whole,
  // by the call's deadline (StartCall).
  Error AwaitResult();
  // A call begins: its statement is answered by now + AnswerWait().
  void StartCall();
  // Every result of the command sent: the first error, else the last one.
  Result<std::shared_ptr<pg_result>> Collect();
  // A simple-protocol command (several statements allowed), answered.
  Result<std::shared_ptr<pg_result>> Simple(std::string_view sql);
  // The connection is dropped for silence; the error to answer.
  Error Silent();
  // How long a server asked to cancel a statement has to answer before it
  // counts as silent.
  static std::chrono::milliseconds CancelGrace();
  // Asks the server to cancel the statement under way (cancel_ follows the
  // request), and, once an answer came, waits (at most CancelGrace) for
  // the request to be taken before the connection is used again.
  struct Cancel;
  void StartCancel();
  void SettleCancel();
  std::string Where() const;  // "host:port", for the log
  // The error for a statement on a connection already given up on.
  Error GivenUp() const;
  // The statement's server-side name, and its numbered text when it is
  // not prepared yet (empty when it is).
  Result<std::pair<std::string, std::string>> Named(std::string_view sql, size_t nargs);
  Error LastError() const;
  pg_conn* conn_ = nullptr;
  std::unordered_map<std::string, std::string> prepared_;  // sql -> statement name
  uint64_t named_ = 0;  // statement names handed out
  uint64_t answered_ = 0;
  // A pipeline lost step with the server, or the server fell silent: the
  // connection is not lent again.
  bool broken_ = false;
  bool silent_ = false;
  bool answer_lost_ = false;
  bool cancelled_ = false;          // the statement under way was asked to be cancelled
  std::chrono::steady_clock::time_point deadline_;  // of the call under way
  std::shared_ptr<Cancel> cancel_;  // that request, until its statement's answer came
};

// A transaction (READ COMMITTED unless `serializable`); rolled back when
// dropped without Commit.
class Tx {
 public:
  static Result<Tx> Begin(Conn& conn, bool serializable = false);
  // BEGIN and `steps` in one round trip (Conn::Pipeline); the answers are
  // the steps'.
  static Result<std::pair<Tx, std::vector<Rows>>> BeginWith(Conn& conn, const std::vector<Conn::Step>& steps);
  Tx() = default;
  Tx(Tx&& o) noexcept : conn_(o.conn_), done_(o.done_) { o.conn_ = nullptr; }
  Tx& operator=(Tx&& o) noexcept;
  ~Tx();
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {}) { return conn_->Exec(sql, args); }
  Result<Rows> Query(std::string_view sql, const Args& args = {}) { return conn_->Query(sql, args); }
  Row QueryRow(std::string_view sql, const Args& args = {}) { return conn_->QueryRow(sql, args); }
  Result<std::vector<Rows>> Pipeline(const std::vector<Conn::Step>& steps) { return conn_->Pipeline(steps); }
  // `steps` and COMMIT in one round trip; the answers are the steps'. On
  // failure the transaction is rolled back. `after` goes behind the
  // commit in the same round trip, on its own (a BEGIN among it opens a
  // transaction of its own): its failure leaves the commit standing, and
  // is reported in `after` (with no rows).
  struct Committed {
    std::vector<Rows> rows;
    Error after;
  };
  Result<Committed> CommitWith(const std::vector<Conn::Step>& steps, const std::vector<Conn::Step>& after = {});
  Conn& conn() { return *conn_; }
  Error Commit();
  Error Rollback();

 private:
  explicit Tx(Conn* c) : conn_(c) {}
  Conn* conn_ = nullptr;
  bool done_ = false;
};

// A fixed number of connections, opened on first use; a caller waits for a
// free one. A connection found broken after use is closed and reopened on
// the next use; an idle one the server dropped is replaced before it is
// lent, and a call whose first statement found its idle connection dead
// (nothing answered yet, so nothing ran) runs once more on a new one: a
// database restart that no call saw costs no caller an error. A call whose
// statement went unanswered (Conn::kAnswerWait) fails as the server's
// absence does, and its connection is dropped; a dial while serving gives
// up after kServingDial.
//
// A server that cannot be reached is not dialled again on every call:
// after a failed dial the pool waits 100 ms, doubling up to 10 s, before
// one caller tries again; the calls meanwhile fail at once with an error
// that wraps kErrUnavailable, and so does a call whose connection died
// when no new one can be had.
class Pool {
 public:
  Pool(std::string conninfo, size_t size);
  // What a dial made while serving may take (one at the start may take as
  // long as its settings allow: see WaitUntilReached).
  static constexpr auto kServingDial = std::chrono::seconds(10);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs fn with a connection held. When no connection can be had, the
  // answer is that error (an Error, a Result, a row, a struct's `err`),
  // or an empty value for functions that return no error.
  template <class F>
  auto With(F&& fn) -> decltype(fn(std::declval<Conn&>())) {
    using R = decltype(fn(std::declval<Conn&>()));
    auto lease = Acquire();
    if (!lease) return FromError<R>(lease.error());
    Lease held(this, std::move(lease->first));
    const uint64_t before = held.conn->answered();
    if (!lease->second) return fn(*held.conn);
    auto out = fn(*held.conn);
    if (held.conn->Healthy() || held.conn->answered() != before || held.conn->WentSilent()) return out;
    // The server dropped the connection: the call fails as the server's
    // absence does when no new one can be had.
    auto fresh = Dial();
    if (!fresh) return FromError<R>(fresh.error());
    held.conn = std::move(*fresh);
    return fn(*held.conn);
  }
  const std::string& conninfo() const { return conninfo_; }
  void Close();
  // For a process's start: dials until the server takes a connection,
  // which the pool then lends first. Between attempts it waits as the
  // back-off says, through `pause` (which waits that long and returns false
  // to end the wait: the error then wraps kErrCanceled), and its log says
  // that it waits. A server that takes connections but refuses this one (a
  // wrong password, a role or database that does not exist) or settings
  // libpq does not take end the wait at once: waiting would not change
  // them; the error then wraps kErrRefused. A dial that a host takes and
  // leaves unanswered is logged after kSilentDialReport and once a minute,
  // and a stop does not wait for it.
  using Pause = std::function<bool(std::chrono::steady_clock::duration)>;
  Error WaitUntilReached(const Pause& pause);
  // A new connection of the pool's settings, outside the pool (a session
  // of its own), under the pool's back-off.
  Result<std::unique_ptr<Conn>> Dial();
  // Back-off periods, for tests.
  static constexpr auto kFirstRetry = std::chrono::milliseconds(100);
  static constexpr auto kLastRetry = std::chrono::seconds(10);
  // How long a dial at start may go unanswered before the log says so
  // (then once a minute).
  static constexpr auto kSilentDialReport = std::chrono::seconds(5);

 private:
  struct Lease {
    Lease(Pool* p, std::unique_ptr<Conn> c) : pool(p), conn(std::move(c)) {}
    ~Lease() { pool->Release(std::move(conn)); }
    Pool* pool;
    std::unique_ptr<Conn> conn;
  };
  // The answer of a call that ran no statement: the error (an Error, a
  // Result, a row, a struct's `err`), or an empty value for functions
  // that return no error.
  template <class R>
  static R FromError(const Error& err) {
    if constexpr (std::is_same_v<R, Error>) {
      return err;
    } else if constexpr (requires { R(Fail(err)); }) {
      return Fail(err);
    } else if constexpr (std::is_constructible_v<R, const Error&>) {
      // A row: read as empty, a server's absence would pass for an
      // answer with nothing in it.
      return R(err);
    } else if constexpr (requires(R r) { r.err = err; }) {
      R r;
      r.err = err;
      return r;
    } else {
      return R{};
    }
  }
  // Whether a dial may go now: a Fail while the back-off holds, else
  // whether it is the probe after a failure.
  Result<bool> AdmitDial();
  // The dial itself, and when `waiting`, the ping that tells a server
  // that refuses this connection (kErrRefused) from one that is away.
  static Result<std::unique_ptr<Conn>> Reach(const std::string& conninfo, bool waiting);
  // Counts a dial's outcome for the back-off and logs what changed.
  Result<std::unique_ptr<Conn>> Settle(bool probe, Result<std::unique_ptr<Conn>> c);
  // A dial at start, watched: logged while it goes unanswered, and given
  // up on (kErrCanceled) when `pause` says stop.
  Result<std::unique_ptr<Conn>> DialWatched(const Pause& pause);
  // A connection, and whether it was lent before (an idle one).
  Result<std::pair<std::unique_ptr<Conn>, bool>> Acquire();
  void Release(std::unique_ptr<Conn> c);
  const std::string conninfo_;
  const size_t size_;
  std::mutex dial_mu_;  // guards the dial state below
  int dial_failures_ = 0;  // failed dials in a row (0: the server answers)
  bool probing_ = false;   // a dial after a failure is under way
  std::chrono::steady_clock::time_point next_dial_{};
  std::chrono::steady_clock::time_point down_since_{};
  std::chrono::steady_clock::time_point last_report_{};
  std::chrono::steady_clock::time_point silent_reported_{};  // an unanswered dial at start last logged
  Error dial_error_;  // the last failed dial's
  bool waiting_ = false;  // WaitUntilReached runs: nothing is served yet
  std::mutex mu_;  // guards idle_, out_, closed_
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t out_ = 0;
  bool closed_ = false;
};

// One connection that LISTENs on `channels` and calls `on_notify(channel,
// payload)` from its own thread for every notification. A lost connection
// is reopened (after `on_reconnect`, so that the caller can resynchronise
// whatever it may have missed). With `through`, it dials as that pool's
// own sessions do, under the pool's back-off, and a connection it makes
// tells the pool that the server answers again.
class Listener {
 public:
  using Callback = std::function<void(const std::string& channel, const std::string& payload)>;
  Listener(std::string conninfo, std::vector<std::string> channels, Callback on_notify,
           std::function<void()> on_reconnect = {}, Pool* through = nullptr);
  ~Listener();
  // Waits until the first LISTEN is in place (or failed); the error of the
  // first attempt.
  Error WaitReady();
  void Stop();

 private:
  void Loop();
  const std::string conninfo_;
  const std::vector<std::string> channels_;
  Callback on_notify_;
  std::function<void()> on_reconnect_;
  Pool* through_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;  // guards ready_, ready_err_
  std::condition_variable cv_;
  bool ready_ = false;
  Error ready_err_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Whether a connection string or URI carries a password, and the same
// settings with `password` added (as a keyword string).
Result<bool> HasPassword(const std::string& conninfo);
Result<std::string> WithPassword(const std::string& conninfo, const std::string& password);

// Quotes an identifier ("a""b").
std::string QuoteIdent(std::string_view name);

// The text form of an array parameter ("?::text[]", "?::bigint[]"): a
// whole batch travels as one bound value, for unnest() to spread.
std::string TextArray(const std::vector<std::string>& items);
std::string IntArray(const std::vector<int64_t>& items);

}  // namespace kestiva::db::pg
