#include "core/db/pg/pg.h"

#include <libpq-fe.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/log.h"

namespace kestiva::db::pg {

namespace {

struct PgState {
  std::string sqlstate;
};

Error ServerError(std::string msg, const char* sqlstate, Error cause = {}) {
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  if (msg.empty()) msg = "postgres: unknown error";
  return Error::WithPayload(std::move(msg), PgState{sqlstate ? sqlstate : ""}, std::move(cause));
}

// The cause of a failed statement whose server is going or gone (stopped
// by its administrator or a crash, taking no connections now, the
// connection lost) or short of what it needs to go on (class 53: its disk
// full, out of memory, no connection slots left): kErrUnavailable, since
// the call may well succeed once the server is back or has room again;
// none otherwise.
// A server that answered but could not do the work in time (a statement
// cancelled, by the hub's own request or the server's statement timeout,
// a lock not to be had, a deadlock broken) is busy: kErrBusy.
Error AwayCause(const char* sqlstate, bool connection_lost) {
  const std::string_view s = sqlstate ? sqlstate : "";
  if (s == "53100") return kErrDiskFull;
  if (!connection_lost && (s == "57014" || s == "55P03" || s == "40P01")) return kErrBusy;
  // 25P03 and 57P05: the server ended a session left idle, in a
  // transaction or not; the next connection is as good as any.
  if (connection_lost || s.starts_with("08") || s.starts_with("53") || s == "57P01" || s == "57P02" || s == "57P03" ||
      s == "25P03" || s == "57P05") {
    return kErrUnavailable;
  }
  return {};
}

void Quiet(void*, const char*) {}

// Type OIDs of the built-in types read back as numbers or bytes.
constexpr unsigned kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
                   kFloat8 = 701, kNumeric = 1700;

// What every session sets on the server's side of its connection: TCP
// keepalives and a user timeout that end a session whose client went
// silent (a partition, a host gone) within about 25 s, and a check, every
// few seconds of a running statement, that its client is still there, so
// that a statement whose client gave up on it or died does not run on
// holding its locks. A client can also stop without its connection
// showing it (a process frozen, a link that passes nothing while its
// kernel still answers the keepalives) in the middle of a transaction,
// whose rows and locks then keep every other process from the same user's
// rows for as long as it stays so: the server ends a transaction left idle
// for longer than any statement may take (Conn::kIdleInTransaction).
// Settings a server does not know are left out (the check needs 14 or
// later); a value the connection string's own options give
// (options=-c ...) stands.
const std::string kSessionSettings =
    "SET client_encoding = 'UTF8'; "
    "SELECT set_config(s.name, t.v, false) FROM (VALUES ('tcp_keepalives_idle', '10'), "
    "('tcp_keepalives_interval', '5'), ('tcp_keepalives_count', '3'), ('tcp_user_timeout', '25000'), "
    "('client_connection_check_interval', '5000'), ('idle_in_transaction_session_timeout', '" +
    std::to_string(std::chrono::milliseconds(Conn::kIdleInTransaction).count()) +
    "')) AS t(name, v) JOIN pg_settings s ON s.name = t.name WHERE s.source <> 'client'";

std::atomic<int64_t> answer_wait_ms{std::chrono::milliseconds(Conn::kAnswerWait).count()};

std::string SecondsText(std::chrono::milliseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

int64_t ParseInt(const char* s) {
  int64_t v = 0;
  const char* end = s + std::strlen(s);
  auto r = std::from_chars(s, end, v);
  if (r.ec != std::errc()) return static_cast<int64_t>(std::strtod(s, nullptr));
  return v;
}

}  // namespace

const Error kErrRefused = Error::New("postgres: the server refused the connection");

std::string SqlState(const Error& err) {
  const PgState* s = FindPayload<PgState>(err);
  return s ? s->sqlstate : "";
}

bool IsRetryable(const Error& err) {
  const std::string s = SqlState(err);
  return s == "40001" || s == "40P01";
}

std::string NumberParams(std::string_view sql, int* count) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // A quoted literal or identifier; a doubled quote stays inside.
      size_t j = i + 1;
      for (; j < sql.size(); ++j) {
        if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            ++j;
            continue;
          }
          break;
        }
      }
      out.append(sql.substr(i, j - i + 1));
      i = j;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      size_t j = sql.find('\n', i);
      if (j == std::string_view::npos) j = sql.size();
      out.append(sql.substr(i, j - i));
      i = j - 1;
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  if (count) *count = n;
  return out;
}

// Rows.

Rows::Rows(std::shared_ptr<pg_result> res) : res_(std::move(res)), n_(res_ ? PQntuples(res_.get()) : 0) {}

bool Rows::Next() {
  if (at_ + 1 >= n_) {
    at_ = n_;
    return false;
  }
  ++at_;
  return true;
}

int64_t Rows::Affected() const {
  const char* n = res_ ? PQcmdTuples(res_.get()) : nullptr;
  return n && *n ? ParseInt(n) : 0;
}

int Rows::ColumnCount() const { return res_ ? PQnfields(res_.get()) : 0; }

bool Rows::IsNull(int col) const { return !res_ || PQgetisnull(res_.get(), at_, col); }

std::string Rows::Text(int col) const {
  if (IsNull(col)) return "";
  if (PQftype(res_.get(), col) == kBytea) {
    Blob b = BlobAt(col);
    return std::string(b.begin(), b.end());
  }
  if (PQftype(res_.get(), col) == kBool) return PQgetvalue(res_.get(), at_, col)[0] == 't' ? "1" : "0";
  return std::string(PQgetvalue(res_.get(), at_, col), PQgetlength(res_.get(), at_, col));
}

int64_t Rows::Int64(int col) const {
  if (IsNull(col)) return 0;
  const char* v = PQgetvalue(res_.get(), at_, col);
  if (PQftype(res_.get(), col) == kBool) return v[0] == 't' ? 1 : 0;
  return ParseInt(v);
}

double Rows::Double(int col) const {
  if (IsNull(col)) return 0;
  return std::strtod(PQgetvalue(res_.get(), at_, col), nullptr);
}

Blob Rows::BlobAt(int col) const {
  if (IsNull(col)) return {};
  const char* v = PQgetvalue(res_.get(), at_, col);
  if (PQftype(res_.get(), col) != kBytea) return Blob(v, v + PQgetlength(res_.get(), at_, col));
  size_t len = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &len);
  if (!raw) return {};
  Blob out(raw, raw + len);
  PQfreemem(raw);
  return out;
}

Value Rows::ValueAt(int col) const {
  if (IsNull(col)) return Value();
  switch (PQftype(res_.get(), col)) {
    case kBool:
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      return Value(Int64(col));
    case kNumeric: {
      const char* v = PQgetvalue(res_.get(), at_, col);
      if (std::strchr(v, '.')) return Value(Double(col));
      return Value(Int64(col));
    }
    case kFloat4:
    case kFloat8:
      return Value(Double(col));
    case kBytea:
      return Value(BlobAt(col));
    default:
      return Value(Text(col));
  }
}

Row Rows::ToRow() const {
  std::vector<Value> values;
  std::vector<std::string> names;
  for (int i = 0; i < ColumnCount(); ++i) {
    values.push_back(ValueAt(i));
    names.emplace_back(PQfname(res_.get(), i));
  }
  return Row(std::move(values), std::move(names));
}

// Conn.

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& conninfo, std::chrono::seconds dial_bound) {
  // A host that falls silent (a partition, a machine gone) leaves a TCP
  // connection that looks open for as long as nothing is sent, and then
  // retransmits for a quarter of an hour; these notice it in about 25 s.
  // They come first, so that the settings' own values win.
  std::vector<const char*> keys = {"keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
                                   "tcp_user_timeout"};
  std::vector<std::string> values = {"1", "10", "5", "3", "25000"};
  if (dial_bound.count() > 0) {
    keys.push_back("connect_timeout");
    values.push_back(std::to_string(dial_bound.count()));
  }
  pg_conn* c = nullptr;
  char* parse_error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &parse_error);
  if (parse_error) PQfreemem(parse_error);
  if (parsed) {
    PQconninfoFree(parsed);
    keys.push_back("dbname");  // expanded: the whole connection string
    values.push_back(conninfo);
    std::vector<const char*> vals;
    for (const std::string& v : values) vals.push_back(v.c_str());
    keys.push_back(nullptr);
    vals.push_back(nullptr);
    c = PQconnectdbParams(keys.data(), vals.data(), 1);
  } else {
    // Settings libpq does not take: its own dial says what is wrong.
    c = PQconnectdb(conninfo.c_str());
  }
  if (!c) return Fail(Error::New("postgres: out of memory"));
  if (PQstatus(c) != CONNECTION_OK) {
    // libpq's text runs over several indented lines; the log keeps one.
    std::string why;
    for (const char* p = PQerrorMessage(c); *p != '\0'; ++p) {
      if (*p == '\n' || *p == '\t') {
        if (!why.empty() && why.back() != ' ') why += ' ';
      } else {
        why += *p;
      }
    }
    // libpq keeps no SQLSTATE of a refused connection, only the server's
    // words: a refused sign-in is told apart by them, so that the log and
    // the devices are not told that the database is away.
    const bool refused = why.find("authentication failed") != std::string::npos ||
                         why.find("pg_hba.conf") != std::string::npos ||
                         (why.find("FATAL:") != std::string::npos && why.find("does not exist") != std::string::npos);
    Error e = ServerError("postgres: connect: " + why, "08006", refused ? kErrSignInRefused : kErrUnavailable);
    PQfinish(c);
    return Fail(e);
  }
  PQsetNoticeProcessor(c, Quiet, nullptr);
  // Nothing waits on the socket inside libpq: every wait is ours, bounded.
  if (PQsetnonblocking(c, 1) != 0) {
    Error e = ServerError(std::string("postgres: ") + PQerrorMessage(c), nullptr);
    PQfinish(c);
    return Fail(e);
  }
  std::unique_ptr<Conn> conn(new Conn(c));
  // Every time the store keeps is Unix milliseconds in an integer; the
  // server's own zone never matters, but text comparisons must be bytes.
  if (Error e = conn->ExecScript(kSessionSettings)) return Fail(e);
  return conn;
}

std::chrono::milliseconds Conn::AnswerWait() { return std::chrono::milliseconds(answer_wait_ms.load()); }

void Conn::SetAnswerWait(std::chrono::milliseconds wait) { answer_wait_ms.store(wait.count()); }

int Conn::BackendPID() const { return conn_ ? PQbackendPID(conn_) : 0; }

Conn::~Conn() {
  if (conn_) PQfinish(conn_);
}

Error Conn::LastError() const {
  return ServerError(std::string("postgres: ") + PQerrorMessage(conn_), nullptr, AwayCause(nullptr, !Healthy()));
}

bool Conn::Healthy() const { return conn_ && !broken_ && PQstatus(conn_) == CONNECTION_OK; }

Error Conn::GivenUp() const {
  return ServerError("postgres: the connection was given up on after a failure", "08006", kErrUnavailable);
}

std::chrono::milliseconds Conn::CancelGrace() {
  return std::clamp(AnswerWait() / 4, std::chrono::milliseconds(500), std::chrono::milliseconds(5000));
}

struct Conn::Cancel {
  std::mutex mu;  // guards done
  std::condition_variable cv;
  bool done = false;
};

void Conn::StartCancel() {
  // The request goes on a connection of its own, and nothing here waits on
  // it without a bound: where the server cannot be reached it ends when
  // the kernel gives up on its dial, and the server's own checks end the
  // session.
  cancel_ = std::make_shared<Cancel>();
  PGcancel* cancel = PQgetCancel(conn_);
  if (cancel == nullptr) {
    cancel_->done = true;
    return;
  }
  std::thread([cancel, state = cancel_] {
    char why[256];
    PQcancel(cancel, why, sizeof why);
    PQfreeCancel(cancel);
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  }).detach();
}

void Conn::SettleCancel() {
  std::shared_ptr<Cancel> c = std::move(cancel_);
  if (!c) return;
  // A cancel that arrived after its statement ended could land on a later
  // one: the connection is not used again until the server has taken it.
  std::unique_lock lock(c->mu);
  if (!c->cv.wait_for(lock, CancelGrace(), [&] { return c->done; })) broken_ = true;
}

std::string Conn::Where() const {
  const char* host = PQhost(conn_);
  const char* port = PQport(conn_);
  return std::string(host && *host ? host : "the database") + (port && *port ? ":" : "") + (port ? port : "");
}

Error Conn::Silent() {
  broken_ = true;
  silent_ = true;
  const std::string secs = SecondsText(AnswerWait());
  Logf("postgres: %s has not answered a statement for %s s, nor its cancel: the connection is dropped and the call "
       "answered as unavailable",
       Where().c_str(), secs.c_str());
  return ServerError("postgres: the database has not answered for " + secs + " s", "08006", kErrUnavailable);
}

void Conn::StartCall() {
  answer_lost_ = false;
  cancelled_ = false;
  deadline_ = std::chrono::steady_clock::now() + AnswerWait();
}

Error Conn::AwaitResult() {
  using Clock = std::chrono::steady_clock;
  const auto wait = AnswerWait();
  // The bound is the call's whole time: a statement whose rows trickle in
  // is capped like one that sends nothing. After a cancel, the server has
  // its grace to answer it.
  auto until = deadline_;
  for (;;) {
    const int unsent = PQflush(conn_);
    if (unsent < 0) return LastError();
    if (unsent == 0 && !PQisBusy(conn_)) {
      SettleCancel();
      return {};
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      if (cancel_ || cancelled_) return Silent();
      // The server may still be at the statement (a lock wait, slow work
      // on a slow disk): it is asked to cancel it, so that it does not run
      // on with its locks for a client that gave up on it. A server that
      // answers the cancel is busy, not away; one that does not answer
      // within the grace is given up on.
      Logf("postgres: %s has not answered a statement for %s s: the server is asked to cancel it",
           Where().c_str(), SecondsText(wait).c_str());
      StartCancel();
      cancelled_ = true;
      until = deadline_ = Clock::now() + CancelGrace();
      continue;
    }
    pollfd p = {PQsocket(conn_), static_cast<short>(POLLIN | (unsent == 1 ? POLLOUT : 0)), 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ServerError(std::string("postgres: poll: ") + std::strerror(errno), nullptr, kErrUnavailable);
    if (n == 0) continue;
    if ((p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) && !PQconsumeInput(conn_)) return LastError();
  }
}

Result<std::shared_ptr<pg_result>> Conn::Collect() {
  std::shared_ptr<pg_result> kept;
  for (;;) {
    if (Error e = AwaitResult()) {
      answer_lost_ = true;
      return Fail(e);
    }
    pg_result* r = PQgetResult(conn_);
    if (!r) break;
    std::shared_ptr<pg_result> res(r, PQclear);
    const ExecStatusType status = PQresultStatus(r);
    if (!kept || PQresultStatus(kept.get()) != PGRES_FATAL_ERROR) kept = std::move(res);
    // COPY is never started here; its state would not end by reading.
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) break;
  }
  if (!kept) return Fail(LastError());
  return kept;
}

Result<std::shared_ptr<pg_result>> Conn::Simple(std::string_view sql) {
  StartCall();
  if (broken_) return Fail(GivenUp());
  if (PQsendQuery(conn_, std::string(sql).c_str()) != 1) return Fail(LastError());
  return Collect();
}

bool Conn::Dropped() {
  // An unused connection has nothing to read but a notice or the server's
  // farewell and the end of the stream, which one read may not take both
  // of; reading the end breaks it.
  for (int reads = 0; reads < 4 && Healthy(); ++reads) {
    pollfd p = {PQsocket(conn_), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (!PQconsumeInput(conn_)) return true;
  }
  return !Healthy();
}

bool Conn::InTransaction() const { return conn_ && PQtransactionStatus(conn_) != PQTRANS_IDLE; }

int Conn::Socket() const { return PQsocket(conn_); }

namespace {

// Bound values in libpq's form; `values` points into `texts` and the
// arguments, which outlive the call that sends them.
struct Params {
  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  int n() const { return static_cast<int>(values.size()); }
};

Result<Params> Bind(const Args& args) {
  Params p;
  p.texts.resize(args.size());
  p.values.assign(args.size(), nullptr);
  p.lengths.assign(args.size(), 0);
  p.formats.assign(args.size(), 0);
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& st = args[i].storage();
    if (std::holds_alternative<std::monostate>(st)) continue;
    if (const auto* v = std::get_if<int64_t>(&st)) {
      p.texts[i] = std::to_string(*v);
    } else if (const auto* d = std::get_if<double>(&st)) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", *d);
      p.texts[i] = buf;
    } else if (const auto* s = std::get_if<std::string>(&st)) {
      // Text parameters travel as C strings: a NUL would cut the value
      // short without a word, so it is refused.
      if (s->find('\0') != std::string::npos) return Fail(Error::New("postgres: text parameter holds a NUL byte"));
      p.values[i] = s->c_str();
      p.lengths[i] = static_cast<int>(s->size());
      continue;
    } else if (const auto* b = std::get_if<Blob>(&st)) {
      p.values[i] = b->empty() ? "" : reinterpret_cast<const char*>(b->data());
      p.lengths[i] = static_cast<int>(b->size());
      p.formats[i] = 1;
      continue;
    }
    p.values[i] = p.texts[i].c_str();
    p.lengths[i] = static_cast<int>(p.texts[i].size());
  }
  return p;
}

Error ResultError(const pg_result* res, bool connection_lost) {
  const char* sqlstate = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  std::string msg = PQresultErrorMessage(res);
  // Statements are prepared once per connection under names of our own
  // ("k1", "k2", ...). A pooler that hands one server connection to several
  // clients in turn mixes them up: a name is already taken, or gone.
  if (sqlstate && (std::strcmp(sqlstate, "42P05") == 0 || std::strcmp(sqlstate, "26000") == 0)) {
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    msg +=
        " — the connection to PostgreSQL goes through a pooler in transaction pooling (PgBouncer's pool_mode = "
        "transaction or statement), which shares one server connection and its prepared statements among "
        "clients: the hub needs session pooling (pool_mode = session) or a direct connection";
  }
  return ServerError(std::move(msg), sqlstate, AwayCause(sqlstate, connection_lost));
}

}  // namespace

Result<std::pair<std::string, std::string>> Conn::Named(std::string_view sql, size_t nargs) {
  if (auto it = prepared_.find(std::string(sql)); it != prepared_.end()) return std::make_pair(it->second, std::string());
  int n = 0;
  std::string numbered = NumberParams(sql, &n);
  if (static_cast<size_t>(n) != nargs) {
    return Fail(Errorf("postgres: statement has %d parameters, %zu given", n, nargs));
  }
  return std::make_pair("k" + std::to_string(++named_), std::move(numbered));
}

Result<std::shared_ptr<pg_result>> Conn::Run(std::string_view sql, const Args& args) {
  StartCall();
  if (broken_) return Fail(GivenUp());
  auto named = Named(sql, args.size());
  if (!named) return Fail(named.error());
  auto params = Bind(args);
  if (!params) return Fail(params.error());
  const std::string& name = named->first;
  if (!named->second.empty()) {
    if (PQsendPrepare(conn_, name.c_str(), named->second.c_str(), params->n(), nullptr) != 1) {
      return Fail(LastError());
    }
    auto prepared = Collect();
    if (!prepared) return Fail(prepared.error());
    if (PQresultStatus(prepared->get()) != PGRES_COMMAND_OK) return Fail(ResultError(prepared->get(), !Healthy()));
    prepared_.emplace(std::string(sql), name);
  }
  if (PQsendQueryPrepared(conn_, name.c_str(), params->n(), params->values.data(), params->lengths.data(),
                          params->formats.data(), 0) != 1) {
    return Fail(LastError());
  }
  auto res = Collect();
  if (!res) return Fail(res.error());
  const ExecStatusType status = PQresultStatus(res->get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    if (Healthy()) ++answered_;
    return Fail(ResultError(res->get(), !Healthy()));
  }
  ++answered_;
  return *res;
}

Result<std::vector<Rows>> Conn::Pipeline(const std::vector<Step>& steps, size_t* done) {
  if (done) *done = 0;
  StartCall();
  if (steps.empty()) return std::vector<Rows>();
  // Everything is checked before the first byte goes out, so that a bad
  // argument never leaves half a pipeline on the wire.
  struct Command {
    int step = -1;     // the step it runs, or -1 for the preparation of `sql`
    std::string sql;   // a preparation's statement text as the caller wrote it
    std::string name;  // the server-side statement
    std::string numbered;
    Params params;
  };
  std::vector<Command> commands;
  std::unordered_map<std::string, std::string> fresh;  // prepared by this pipeline
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string sql(steps[i].sql);
    auto params = Bind(steps[i].args);
    if (!params) return Fail(params.error());
    std::string name;
    if (auto it = fresh.find(sql); it != fresh.end()) {
      name = it->second;
    } else {
      auto named = Named(sql, steps[i].args.size());
      if (!named) return Fail(named.error());
      name = named->first;
      if (!named->second.empty()) {
        fresh.emplace(sql, name);
        Command prep;
        prep.sql = sql;
        prep.name = name;
        prep.numbered = std::move(named->second);
        prep.params.values.resize(steps[i].args.size());
        commands.push_back(std::move(prep));
      }
    }
    Command run;
    run.step = static_cast<int>(i);
    run.name = std::move(name);
    run.params = std::move(*params);
    commands.push_back(std::move(run));
  }
  if (broken_) return Fail(GivenUp());
  Error first;
  auto lost = [&](Error e) -> Result<std::vector<Rows>> {
    broken_ = true;
    // After a failure the server skipped the rest: nothing after it ran.
    answer_lost_ = !first;
    return Fail(std::move(e));
  };
  if (PQenterPipelineMode(conn_) != 1) return Fail(LastError());
  for (const Command& c : commands) {
    const int sent = c.step < 0 ? PQsendPrepare(conn_, c.name.c_str(), c.numbered.c_str(), c.params.n(), nullptr)
                                : PQsendQueryPrepared(conn_, c.name.c_str(), c.params.n(), c.params.values.data(),
                                                      c.params.lengths.data(), c.params.formats.data(), 0);
    if (sent != 1) return lost(LastError());
  }
  if (PQpipelineSync(conn_) != 1) return lost(LastError());
  std::vector<Rows> out(steps.size());
  for (const Command& c : commands) {
    if (Error e = AwaitResult()) return lost(e);
    std::shared_ptr<pg_result> res(PQgetResult(conn_), PQclear);
    if (!res) return lost(first ? first : LastError());
    const ExecStatusType status = PQresultStatus(res.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      ++answered_;
      if (c.step < 0) {
        prepared_.emplace(c.sql, c.name);
      } else {
        out[static_cast<size_t>(c.step)] = Rows(res);
        if (done && !first) *done = static_cast<size_t>(c.step) + 1;
      }
    } else if (status != PGRES_PIPELINE_ABORTED) {
      if (Healthy()) ++answered_;
      if (!first) first = ResultError(res.get(), !Healthy());
    }
    // Each command's answer ends with an empty result.
    if (Error e = AwaitResult()) return lost(e);
    if (pg_result* extra = PQgetResult(conn_)) {
      PQclear(extra);
      return lost(Error::New("postgres: pipeline answer out of step"));
    }
  }
  {
    if (Error e = AwaitResult()) return lost(e);
    std::shared_ptr<pg_result> sync(PQgetResult(conn_), PQclear);
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
      return lost(first ? first : Error::New("postgres: pipeline answer out of step"));
    }
  }
  if (PQexitPipelineMode(conn_) != 1) return lost(LastError());
  if (first) return Fail(first);
  return out;
}

Result<ExecResult> Conn::Exec(std::string_view sql, const Args& args) {
  auto res = Run(sql, args);
  if (!res) return Fail(res.error());
  ExecResult out;
  const char* n = PQcmdTuples(res->get());
  if (n && *n) out.rows_affected = ParseInt(n);
  return out;
}

Result<Rows> Conn::Query(std::string_view sql, const Args& args) {
  auto res = Run(sql, args);
  if (!res) return Fail(res.error());
  return Rows(std::move(*res));
}

Row Conn::QueryRow(std::string_view sql, const Args& args) {
  auto rows = Query(sql, args);
  if (!rows) return Row(rows.error());
  if (!rows->Next()) return Row(kErrNoRows);
  return rows->ToRow();
}

Error Conn::ExecScript(std::string_view sql) {
  auto res = Simple(sql);
  if (!res) return res.error();
  if (Healthy()) ++answered_;
  const ExecStatusType status = PQresultStatus(res->get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const char* sqlstate = PQresultErrorField(res->get(), PG_DIAG_SQLSTATE);
    return ServerError(PQresultErrorMessage(res->get()), sqlstate, AwayCause(sqlstate, !Healthy()));
  }
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> Conn::TakeNotifications() {
  if (!PQconsumeInput(conn_)) return Fail(LastError());
  std::vector<std::pair<std::string, std::string>> out;
  while (PGnotify* n = PQnotifies(conn_)) {
    out.emplace_back(n->relname, n->extra ? n->extra : "");
    PQfreemem(n);
  }
  return out;
}

// Tx.

namespace {

// A commit whose answer was lost with the connection: it may have taken
// effect; the caller is told so, and must read to find out.
Error CommitUnknown(const Error& lost) {
  return Error::WithCause("postgres: the connection was lost before the database confirmed the commit, which may or "
                          "may not have taken effect (" +
                              lost.Message() + ")",
                          kErrCommitUnknown);
}

}  // namespace

Result<Tx> Tx::Begin(Conn& conn, bool serializable) {
  if (Error e = conn.ExecScript(serializable ? "BEGIN ISOLATION LEVEL SERIALIZABLE" : "BEGIN")) return Fail(e);
  return Tx(&conn);
}

Result<std::pair<Tx, std::vector<Rows>>> Tx::BeginWith(Conn& conn, const std::vector<Conn::Step>& steps) {
  std::vector<Conn::Step> all;
  all.reserve(steps.size() + 1);
  all.push_back({"BEGIN", {}});
  all.insert(all.end(), steps.begin(), steps.end());
  Tx tx(&conn);
  auto got = conn.Pipeline(all);
  if (!got) return Fail(got.error());
  got->erase(got->begin());
  return std::make_pair(std::move(tx), std::move(*got));
}

Result<Tx::Committed> Tx::CommitWith(const std::vector<Conn::Step>& steps, const std::vector<Conn::Step>& after) {
  if (!conn_ || done_) return Fail(Error::New("postgres: transaction already finished"));
  done_ = true;
  std::vector<Conn::Step> all = steps;
  all.push_back({"COMMIT", {}});
  all.insert(all.end(), after.begin(), after.end());
  size_t done = 0;
  auto got = conn_->Pipeline(all, &done);
  Committed out;
  if (!got) {
    if (done <= steps.size() && conn_->AnswerLost()) return Fail(CommitUnknown(got.error()));
    if (conn_->Healthy() && conn_->InTransaction()) Ignore(conn_->ExecScript("ROLLBACK"));
    if (done <= steps.size()) return Fail(got.error());
    out.after = got.error();
    return out;
  }
  got->resize(steps.size());
  out.rows = std::move(*got);
  return out;
}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (conn_ && !done_) Ignore(Rollback());
    conn_ = o.conn_;
    done_ = o.done_;
    o.conn_ = nullptr;
  }
  return *this;
}

Tx::~Tx() {
  if (conn_ && !done_) Ignore(Rollback());
}

Error Tx::Commit() {
  if (!conn_ || done_) return Error::New("postgres: transaction already finished");
  done_ = true;
  auto res = conn_->Simple("COMMIT");
  if (!res) return conn_->AnswerLost() ? CommitUnknown(res.error()) : res.error();
  if (PQresultStatus(res->get()) != PGRES_COMMAND_OK) {
    const char* sqlstate = PQresultErrorField(res->get(), PG_DIAG_SQLSTATE);
    return ServerError(PQresultErrorMessage(res->get()), sqlstate, AwayCause(sqlstate, !conn_->Healthy()));
  }
  // A transaction that failed earlier answers COMMIT with ROLLBACK.
  if (std::strcmp(PQcmdStatus(res->get()), "ROLLBACK") == 0) {
    return ServerError("postgres: transaction was rolled back", "25P02");
  }
  return {};
}

Error Tx::Rollback() {
  if (!conn_ || done_) return {};
  done_ = true;
  return conn_->ExecScript("ROLLBACK");
}

// Pool.

Pool::Pool(std::string conninfo, size_t size) : conninfo_(std::move(conninfo)), size_(size == 0 ? 1 : size) {}

Pool::~Pool() { Close(); }

void Pool::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return out_ == 0; });
  idle_.clear();
}

Result<std::pair<std::unique_ptr<Conn>, bool>> Pool::Acquire() {
  std::unique_ptr<Conn> idle;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !idle_.empty() || out_ < size_; });
    if (closed_) return Fail(Error::New("postgres: pool closed"));
    ++out_;
    if (!idle_.empty()) {
      idle = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (idle && !idle->Dropped()) return std::make_pair(std::move(idle), true);
  idle.reset();
  auto c = Dial();
  if (!c) {
    std::lock_guard lock(mu_);
    --out_;
    cv_.notify_all();
    return Fail(c.error());
  }
  return std::make_pair(std::move(*c), false);
}

namespace {

std::string Seconds(std::chrono::steady_clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fs", std::chrono::duration<double>(d).count());
  return buf;
}

// What a failed dial says of the database: away, or refusing our sign-in.
std::string DialFailure(const Error& err) {
  return Is(err, kErrSignInRefused) ? "the database refuses this process's sign-in" : "the database is unreachable";
}

}  // namespace

Result<bool> Pool::AdmitDial() {
  using Clock = std::chrono::steady_clock;
  std::lock_guard lock(dial_mu_);
  if (dial_failures_ == 0) return false;
  const auto now = Clock::now();
  if (probing_ || now < next_dial_) {
    const auto wait = next_dial_ > now ? next_dial_ - now : Clock::duration::zero();
    return Fail(Error::WithCause("postgres: " + DialFailure(dial_error_) + " (" + dial_error_.Message() +
                                     "); next attempt in " + Seconds(wait),
                                 Is(dial_error_, kErrSignInRefused) ? kErrSignInRefused : kErrUnavailable));
  }
  probing_ = true;
  return true;
}

Result<std::unique_ptr<Conn>> Pool::Reach(const std::string& conninfo, bool waiting) {
  // A dial at the start waits as the settings say; one while serving holds
  // up a call, and gives up in time to answer it.
  auto c = Conn::Open(conninfo, waiting ? std::chrono::seconds(0) : kServingDial);
  if (!c && waiting) {
    // A failed dial does not say whether the server answered it; a ping
    // does. One that takes connections but not ours is not waited for.
    const PGPing ping = PQping(conninfo.c_str());
    if (ping == PQPING_OK || ping == PQPING_NO_ATTEMPT) {
      const char* why = ping == PQPING_OK ? "the server takes connections but refused this one"
                                          : "libpq does not take these connection settings";
      return Fail(Error::WithCause(c.error().Message() + " — " + why + ", which waiting would not change", kErrRefused));
    }
  }
  return c;
}

Result<std::unique_ptr<Conn>> Pool::Settle(bool probe, Result<std::unique_ptr<Conn>> c) {
  using Clock = std::chrono::steady_clock;
  if (!c && Is(c.error(), kErrRefused)) {
    if (probe) {
      std::lock_guard lock(dial_mu_);
      probing_ = false;
    }
    return c;
  }
  std::string report;  // logged once the lock is let go
  {
    std::lock_guard lock(dial_mu_);
    if (probe) probing_ = false;
    const auto now = Clock::now();
    if (c) {
      if (dial_failures_ > 0) {
        const std::string attempts = std::to_string(dial_failures_) + " attempts)";
        report = waiting_ ? "postgres: the database answers (waited " + Seconds(now - down_since_) + " for it, " + attempts
                          : "postgres: the database answers again (unreachable for " + Seconds(now - down_since_) +
                                ", " + attempts;
      }
      dial_failures_ = 0;
    } else if (probe || dial_failures_ == 0) {
      // Counted once: a plain dial that fails after another one already
      // counted (both under way when the server went) adds nothing.
      if (dial_failures_ == 0) down_since_ = now;
      ++dial_failures_;
      auto delay = std::chrono::duration_cast<Clock::duration>(kFirstRetry);
      for (int i = 1; i < dial_failures_ && delay < kLastRetry; ++i) delay *= 2;
      delay = std::min<Clock::duration>(delay, kLastRetry);
      next_dial_ = now + delay;
      dial_error_ = c.error();
      if (dial_failures_ == 1 || now - last_report_ >= std::chrono::minutes(1)) {
        last_report_ = now;
        report = "postgres: " + DialFailure(c.error()) + " (" + c.error().Message() + "); " +
                 (waiting_ ? "waiting for it before serving: it is dialled again in "
                           : "calls are answered as unavailable without dialling it, which is tried again in ") +
                 Seconds(delay) + ", then less and less often, at most every " + Seconds(kLastRetry);
      }
    }
  }
  if (!report.empty()) Logf("%s", report.c_str());
  return c;
}

Result<std::unique_ptr<Conn>> Pool::Dial() {
  bool waiting = false;
  {
    std::lock_guard lock(dial_mu_);
    waiting = waiting_;
  }
  auto probe = AdmitDial();
  if (!probe) return Fail(probe.error());
  return Settle(*probe, Reach(conninfo_, waiting));
}

namespace {

// Where a connection string points, for the log: "host:port" as libpq
// reads it (the defaults where it names none), never its password.
std::string Where(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (err) PQfreemem(err);
  if (!opts) return "the database";
  std::string host, port, timeout;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    const std::string_view k = o->keyword;
    const char* v = o->val ? o->val : o->compiled;
    if (!v) continue;
    if (k == "host") host = v;
    if (k == "port") port = v;
  }
  PQconninfoFree(opts);
  if (host.empty()) host = "localhost";
  if (port.empty()) port = "5432";
  return host.starts_with('/') ? host + " (port " + port + ")" : host + ":" + port;
}

// The connect_timeout of a connection string, in seconds (0: none).
int ConnectTimeout(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (err) PQfreemem(err);
  if (!opts) return 0;
  int secs = 0;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (std::string_view(o->keyword) == "connect_timeout" && o->val) secs = std::atoi(o->val);
  }
  PQconninfoFree(opts);
  return secs;
}

}  // namespace

Result<std::unique_ptr<Conn>> Pool::DialWatched(const Pause& pause) {
  using Clock = std::chrono::steady_clock;
  auto probe = AdmitDial();
  if (!probe) return Fail(probe.error());
  // A host that takes the connection and never answers holds a dial for
  // as long as it keeps it open: the attempt runs on a thread of its own,
  // so that the wait says what it waits for and a stop is not held up by
  // it. A dial given up on ends by itself and takes nothing of the pool.
  struct Attempt {
    std::mutex mu;  // guards done, got
    std::condition_variable cv;
    bool done = false;
    Result<std::unique_ptr<Conn>> got = Fail(Error::New("postgres: no attempt"));
  };
  auto attempt = std::make_shared<Attempt>();
  std::thread([attempt, conninfo = conninfo_] {
    auto got = Reach(conninfo, true);
    std::lock_guard lock(attempt->mu);
    attempt->got = std::move(got);
    attempt->done = true;
    attempt->cv.notify_all();
  }).detach();
  const auto began = Clock::now();
  for (;;) {
    {
      std::unique_lock lock(attempt->mu);
      if (attempt->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return attempt->done; })) break;
    }
    if (!pause(Clock::duration::zero())) {
      if (*probe) {
        std::lock_guard lock(dial_mu_);
        probing_ = false;
      }
      return Fail(Error::WithCause("postgres: stopped waiting for the database", kErrCanceled));
    }
    const auto now = Clock::now();
    if (now - began < kSilentDialReport) continue;
    {
      // Once a minute over all attempts (each may be given up on and made
      // again after its connect_timeout).
      std::lock_guard lock(dial_mu_);
      if (silent_reported_ != Clock::time_point{} && now - silent_reported_ < std::chrono::minutes(1)) continue;
      silent_reported_ = now;
    }
    {
      const int timeout = ConnectTimeout(conninfo_);
      Logf("postgres: %s has not answered the dial for %s; waiting for it before serving "
           "(%s)",
           Where(conninfo_).c_str(), Seconds(now - began).c_str(),
           timeout > 0 ? ("the attempt is given up after connect_timeout=" + std::to_string(timeout) +
                          " s and made again")
                             .c_str()
                       : "without connect_timeout in its settings an attempt lasts as long as the host keeps the "
                         "connection open; put connect_timeout=10 in KESTIVA_SYNC_DATABASE to give up on it and "
                         "dial again");
    }
  }
  std::lock_guard lock(attempt->mu);
  return Settle(*probe, std::move(attempt->got));
}

Error Pool::WaitUntilReached(const Pause& pause) {
  using Clock = std::chrono::steady_clock;
  auto set_waiting = [this](bool on) {
    std::lock_guard lock(dial_mu_);
    waiting_ = on;
  };
  set_waiting(true);
  bool rechecked = false;
  for (;;) {
    auto c = DialWatched(pause);
    if (c) {
      set_waiting(false);
      std::lock_guard lock(mu_);
      if (!closed_ && idle_.size() + out_ < size_) idle_.push_back(std::move(*c));
      return {};
    }
    if (Is(c.error(), kErrCanceled)) {
      set_waiting(false);
      return c.error();
    }
    if (Is(c.error(), kErrRefused)) {
      // Unless the server came up between the dial and the ping, which
      // one more dial at once tells.
      if (rechecked) {
        set_waiting(false);
        return c.error();
      }
      rechecked = true;
      continue;
    }
    rechecked = false;
    Clock::duration wait{};
    {
      std::lock_guard lock(dial_mu_);
      wait = std::max(next_dial_ - Clock::now(), Clock::duration::zero());
    }
    if (!pause(wait)) {
      set_waiting(false);
      return Error::WithCause("postgres: stopped waiting for the database", kErrCanceled);
    }
  }
}

void Pool::Release(std::unique_ptr<Conn> c) {
  if (c && c->InTransaction()) Ignore(c->ExecScript("ROLLBACK"));
  std::lock_guard lock(mu_);
  --out_;
  if (c && c->Healthy() && !closed_) idle_.push_back(std::move(c));
  cv_.notify_all();
}

// Listener.

Listener::Listener(std::string conninfo, std::vector<std::string> channels, Callback on_notify,
                   std::function<void()> on_reconnect, Pool* through)
    : conninfo_(std::move(conninfo)),
      channels_(std::move(channels)),
      on_notify_(std::move(on_notify)),
      on_reconnect_(std::move(on_reconnect)),
      through_(through) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { Loop(); });
}

Listener::~Listener() {
  Stop();
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void Listener::Stop() {
  if (stop_.exchange(true)) return;
  if (wake_[1] >= 0) Ignore(::write(wake_[1], "x", 1));
  if (thread_.joinable()) thread_.join();
}

Error Listener::WaitReady() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ready_; });
  return ready_err_;
}

void Listener::Loop() {
  bool first = true;
  int backoff_ms = 100;
  while (!stop_) {
    std::unique_ptr<Conn> conn;
    Error err;
    auto c = through_ != nullptr ? through_->Dial() : Conn::Open(conninfo_);
    if (c) {
      conn = std::move(*c);
      for (const std::string& ch : channels_) {
        if ((err = conn->ExecScript("LISTEN " + QuoteIdent(ch)))) break;
      }
    } else {
      err = c.error();
    }
    if (!err && !first && on_reconnect_) on_reconnect_();
    if (first) {
      std::lock_guard lock(mu_);
      ready_ = true;
      ready_err_ = err;
      first = false;
      cv_.notify_all();
    }
    if (!err) {
      backoff_ms = 100;
      while (!stop_) {
        pollfd fds[2] = {{conn->Socket(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) break;
        auto got = conn->TakeNotifications();
        if (!got) break;
        for (auto& [ch, payload] : *got) on_notify_(ch, payload);
        if (!conn->Healthy()) break;
      }
    }
    if (stop_) break;
    // Lost or never reached: wait a little (or for Stop), then try again.
    pollfd wake = {wake_[0], POLLIN, 0};
    ::poll(&wake, 1, backoff_ms);
    backoff_ms = std::min(backoff_ms * 2, 5000);
  }
}

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

Result<Options> ParseConninfo(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (!opts) {
    std::string msg = err ? err : "invalid connection string";
    if (err) PQfreemem(err);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return Fail(Error::New("postgres: " + msg));
  }
  Options out;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (o->val) out.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  return out;
}

std::string QuoteValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

Result<bool> HasPassword(const std::string& conninfo) {
  auto opts = ParseConninfo(conninfo);
  if (!opts) return Fail(opts.error());
  for (const auto& [k, v] : *opts) {
    if (k == "password" && !v.empty()) return true;
  }
  return false;
}

Result<std::string> WithPassword(const std::string& conninfo, const std::string& password) {
  auto opts = ParseConninfo(conninfo);
  if (!opts) return Fail(opts.error());
  std::string out;
  for (const auto& [k, v] : *opts) {
    if (k == "password") continue;
    out += k + "=" + QuoteValue(v) + " ";
  }
  out += "password=" + QuoteValue(password);
  return out;
}

std::string TextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

std::string IntArray(const std::vector<int64_t>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(items[i]);
  }
  out += '}';
  return out;
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace kestiva::db::pg
