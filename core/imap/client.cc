// Connecting, logging in, bounded operations, IDLE and the connection tests.
#include "core/imap/client.h"

#include <openssl/evp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/imap/internal.h"
#include "core/netguard/mail_domains.h"
#include "core/netguard/netguard.h"
#include "core/netguard/sasl.h"

namespace kestiva::imap {

// Callers tell these apart with Is(). Code that adds detail to the text therefore keeps the
// original as the cause.
const Error ErrClientClosed = Error::New("imap: client closed");
const Error ErrOperationTimedOut = Error::New("imap: operation timed out (connection force-closed)");
const Error ErrAuthRateLimited = Error::New("imap: connection refused (rate limit / too many connections)");
const Error ErrOAuthTokenRejected = Error::New("imap: oauth access token rejected");
const Error ErrMessageNotFound = Error::New("imap: message not found at given UID");
const Error ErrUIDValidityChanged = Error::New("imap: the mailbox's UIDVALIDITY changed since the UID was recorded");
const Error ErrMailboxUnavailable = Error::New("imap: the server would not open the mailbox");

namespace {

// Base64 gives four characters for each three bytes begun, and EVP_EncodeBlock adds a terminating
// zero, hence the extra byte that the resize then drops. Five bytes need 4 * ((5 + 2) / 3) + 1 =
// 9, of which 8 are kept.
std::string Base64Encode(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// "<id>: <detail>" as text; Is() matches only id.
Error WrapWith(const Error& id, const Error& detail) {
  return Error::WithCause(id.Message() + ": " + detail.Message(), id);
}

// The words must be in lower case, as the text they are searched in already is.
bool ContainsAny(const std::string& lower, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

// `err` recorded as ended at the sign-in: a tagged answer's record says
// "request" wherever it came.
Error AtSignIn(const Error& err) {
  const AttemptOutcome* o = OutcomeOf(err);
  if (o == nullptr || o->stage == AttemptOutcome::Stage::kSignIn) return err;
  AttemptOutcome at = *o;
  at.stage = AttemptOutcome::Stage::kSignIn;
  return WithOutcome(err, std::move(at));
}

// What an AUTHENTICATE XOAUTH2 that failed means for the token, from the
// record of its try: the server refusing the sign-in itself rejects the
// token (a fresh one is worth one more try); a server that answered for
// now only, or turned the session down for its own load, limits the rate.
// A try nothing answered (a connection closed, a front that is not the
// server) says nothing of the token and stays as it is. An error without a
// record is this program's own (no token at all): refreshing may mend it.
Error ClassifyTokenFailure(const Error& err) {
  const AttemptOutcome* o = OutcomeOf(err);
  if (o == nullptr) return WrapWith(ErrOAuthTokenRejected, err);
  Error classified;
  // Comes before the test of said, so that a refusal which also counts as an answer rejects the
  // token instead of passing for a rate limit.
  if (SignInRefused(*o)) {
    classified = WrapWith(ErrOAuthTokenRejected, err);
  } else if (o->said == AttemptOutcome::Said::kAnswer || o->said == AttemptOutcome::Said::kLater) {
    classified = WrapWith(ErrAuthRateLimited, err);
  } else {
    // Adds neither mark, so this failure by itself prompts neither a token refresh nor a
    // rate-limit pause.
    return Wrap("failed to login", err);
  }
  return WithOutcome(classified, *o);
}

}  // namespace

// ---- XOAUTH2 ------------------------------------------------------------------

Result<std::pair<std::string, std::string>> xoauth2Client::Start() {
  // Both values go into the initial response, so an empty one fails before anything is sent.
  if (email.empty() || accessToken.empty()) return Fail(Error::New("xoauth2: empty email or access token"));
  done = true;
  return std::make_pair(std::string("XOAUTH2"), netguard::XOAUTH2InitialResponse(email, accessToken));
}

// Gives the empty answer once Start has run. Called without Start, the first call returns the
// initial response and sets done through Start; if Start fails, the answer is empty as well.
std::string xoauth2Client::Next(std::string_view) {
  if (done) return "";
  auto s = Start();
  return s ? s->second : "";
}

xoauth2Client NewXOAUTH2(std::string email, std::string access_token) {
  return xoauth2Client(std::move(email), std::move(access_token));
}

// ---- Connecting -----------------------------------------------------------------

Client::~Client() {
  if (conn_) conn_->Close();
  if (end_life_) end_life_();
}

// The common path behind the Connect variants: dial, sign in with LOGIN or XOAUTH2, bring the
// capabilities up to date and wrap the connection in a Client. The secret is a password, or an
// access token when token is set. Each failure after the dial closes the connection before
// returning, so no half-signed-in connection is left behind.
Result<std::shared_ptr<Client>> Client::Login(const Context& ctx, const std::string& host, uint16_t port,
                                              const std::string& email, const std::string& secret, bool token,
                                              UnilateralHandler handler, const ConnectOptions& opts) {
  DialOptions dial;
  dial.host = host;
  dial.port = port;
  dial.ca_file = opts.ca_file;
  dial.trace = opts.trace;
  dial.connect_timeout = kDialTimeout;
  // Reaching the server, greeting included, under its own bound when the
  // caller asked for steps.
  auto [reach_ctx, end_reach] = opts.reach > Duration::zero() ? WithTimeout(ctx, opts.reach) : WithCancel(ctx);
  auto conn = Connection::Dial(reach_ctx, dial, std::move(handler));
  // Dialling is over on success and failure alike, so the reach bound is released before the
  // sign-in begins.
  end_reach();
  if (!conn) {
    // A private address is reported by its own error, without the connect prefix, so callers can
    // recognise it.
    if (Is(conn.error(), netguard::ErrPrivateAddress)) return Fail(netguard::ErrMailServerNotPublic);
    return Fail(Wrap("failed to connect to IMAP server", conn.error()));
  }
  std::shared_ptr<Connection> c = *conn;

  // The caller's context bounds login and the capability read after it
  // (Dial held it until here), and so does the sign-in's own bound when
  // given; afterwards commands are bounded by RunBounded instead.
  auto [sign_in_ctx, end_sign_in] =
      opts.sign_in > Duration::zero() ? WithTimeout(ctx, opts.sign_in) : WithCancel(ctx);
  // Ends the sign-in context on each way out of Login, early returns included.
  struct EndSignIn {
    CancelFunc end;
    ~EndSignIn() { end(); }
  } end_sign_in_on_return{end_sign_in};
  // The commands below block on the socket and do not watch the context; closing the connection is
  // what makes them return when it ends. The callback holds its own reference to the connection.
  auto reg = sign_in_ctx.OnCancel([c] { c->Close(); });
  c->SetStage(AttemptOutcome::Stage::kSignIn);
  // Runs just before the first sign-in command is written, once the server has been reached.
  if (opts.sign_in_sent) opts.sign_in_sent();
  // A server that sends the session away at the sign-in (too many
  // connections, busy) said why before it closed: its BYE is the answer.
  auto ctx_err = [&](Error e) {
    // The context is asked first: when it has ended, the connection was closed from this side, and
    // the command's own error would merely say so. A cancellation is returned as it is, while a
    // deadline gets a record of a sign-in that nothing answered.
    if (Error ended = sign_in_ctx.Err()) {
      if (!Is(ended, kErrDeadlineExceeded)) return ended;
      AttemptOutcome none;
      none.protocol = AttemptOutcome::Protocol::kIMAP;
      none.stage = AttemptOutcome::Stage::kSignIn;
      return WithOutcome(ended, std::move(none));
    }
    // The BYE takes over only when the failed command has no status answer of its own. The new
    // error carries the BYE's text and status, and keeps the command's error as its cause.
    if (Error bye = c->Farewell(); bye && !FindPayload<StatusError>(e)) {
      Error said = Error::WithPayload(bye.Message(), *FindPayload<StatusError>(bye), e);
      if (const AttemptOutcome* o = OutcomeOf(bye)) said = WithOutcome(said, *o);
      return AtSignIn(said);
    }
    return AtSignIn(e);
  };

  // A failed placeholder; both branches below assign it before it is read.
  Result<Response> done = Fail(Error());
  if (!token) {
    Command cmd;
    cmd.Raw("LOGIN ").String(email).Sp().String(secret);
    done = c->Execute(cmd);
    if (!done) {
      c->Close();
      return Fail(Wrap("failed to login", ctx_err(done.error())));
    }
  } else {
    xoauth2Client sasl = NewXOAUTH2(email, secret);
    auto start = sasl.Start();
    // An empty email or token fails without a record, so ClassifyTokenFailure reports
    // ErrOAuthTokenRejected although the server was never asked.
    if (!start) {
      c->Close();
      return Fail(ClassifyTokenFailure(start.error()));
    }
    std::string ir = Base64Encode(start->second);
    // With SASL-IR the initial response rides on the command line; without
    // it the first continuation asks for it. Any later challenge (a server
    // reporting a token error) gets the empty answer so the server can
    // finish with its refusal.
    bool inline_ir = c->HasCapability("SASL-IR");
    bool ir_sent = inline_ir;
    auto answer = [&](const Response& cont) -> Error {
      if (!ir_sent) {
        ir_sent = true;
        return c->WriteRaw(ir + "\r\n");
      }
      // Start has already set done, so Next returns an empty string, its Base64 form is empty too,
      // and a bare line end goes out.
      return c->WriteRaw(Base64Encode(sasl.Next(cont.text)) + "\r\n");
    };
    Command cmd;
    cmd.Raw("AUTHENTICATE XOAUTH2");
    if (inline_ir) cmd.Raw(" ").Raw(ir);
    done = c->Execute(cmd, {}, answer);
    if (!done) {
      c->Close();
      return Fail(ClassifyTokenFailure(ctx_err(done.error())));
    }
  }
  // A server may list its capabilities in the answer to the sign-in. If it did not, they are asked
  // for, since those announced before signing in can differ from those that hold after it.
  if (done->code != "CAPABILITY") {
    if (Error err = c->RefreshCapabilities()) {
      c->Close();
      return Fail(Wrap("failed to login", ctx_err(err)));
    }
  }
  c->SetStage(AttemptOutcome::Stage::kRequest);
  // Must happen before the return: end_sign_in_on_return then ends the sign-in context, and with
  // the callback still registered that would close the connection just handed to the client.
  reg.Stop();
  std::shared_ptr<Client> client(new Client());
  client->conn_ = c;
  client->email_ = email;
  // Starts from a fresh context and not from ctx, so the end of the caller's context after the
  // login does not end the client's life.
  auto [life, end] = WithCancel(Context());
  client->life_ = life;
  client->end_life_ = end;
  return client;
}

Result<std::shared_ptr<Client>> Client::Connect(const Context& ctx, const std::string& host, uint16_t port,
                                                const std::string& email, const std::string& password,
                                                const ConnectOptions& opts) {
  return ConnectWithHandler(ctx, host, port, email, password, {}, opts);
}

Result<std::shared_ptr<Client>> Client::ConnectWithHandler(const Context& ctx, const std::string& host, uint16_t port,
                                                           const std::string& email, const std::string& password,
                                                           UnilateralHandler handler, const ConnectOptions& opts) {
  return Login(ctx, host, port, email, password, false, std::move(handler), opts);
}

Result<std::shared_ptr<Client>> Client::ConnectWithToken(const Context& ctx, const std::string& host, uint16_t port,
                                                         const std::string& email, const std::string& access_token,
                                                         const ConnectOptions& opts) {
  return ConnectWithHandlerAndToken(ctx, host, port, email, access_token, {}, opts);
}

Result<std::shared_ptr<Client>> Client::ConnectWithHandlerAndToken(const Context& ctx, const std::string& host,
                                                                   uint16_t port, const std::string& email,
                                                                   const std::string& access_token,
                                                                   UnilateralHandler handler,
                                                                   const ConnectOptions& opts) {
  return Login(ctx, host, port, email, access_token, true, std::move(handler), opts);
}

Result<std::shared_ptr<Client>> Client::ConnectProbe(const Context& ctx, const std::string& host, uint16_t port,
                                                     const std::string& email, const std::string& password,
                                                     const ConnectOptions& opts) {
  // The login runs on the caller's thread under a derived 20 s context: its
  // end closes the socket under the login, so nothing outlives the bound.
  auto [pctx, cancel] = WithTimeout(ctx, kProbeConnectTimeout);
  auto c = ConnectWithHandler(pctx, host, port, email, password, {}, opts);
  // Read before cancel(), after which pctx would be done in any case and a plain login failure
  // would look like a timeout.
  bool probe_ended = pctx.Done();
  cancel();
  // A login that succeeded counts even if the bound ran out just afterwards.
  if (c) return c;
  if (probe_ended) {
    // pctx also ends when the caller's context does, and that is reported as the caller's own
    // error. What remains is the probe's bound, reported as ErrOperationTimedOut with the connect
    // stage, whichever step the login had reached.
    if (Error err = ctx.Err()) return Fail(err);
    AttemptOutcome silent;
    silent.protocol = AttemptOutcome::Protocol::kIMAP;
    silent.stage = AttemptOutcome::Stage::kConnect;
    return Fail(WithOutcome(
        Error::WithCause(ErrOperationTimedOut.Message() + " after " + FormatDuration(kProbeConnectTimeout) +
                             " (connect to " + host + ":" + std::to_string(port) + ")",
                         ErrOperationTimedOut),
        silent));
  }
  return c;
}

// ---- Plain operations -------------------------------------------------------------

Result<std::shared_ptr<Connection>> Client::Conn() const {
  // A client without a connection gives ErrClientClosed. A connection that has closed since gives
  // ErrConnectionClosed with an IMAP record, which isConnDeadErr recognises as a lost connection.
  if (!conn_) return Fail(ErrClientClosed);
  if (conn_->closed()) {
    AttemptOutcome none;
    none.protocol = AttemptOutcome::Protocol::kIMAP;
    return Fail(WithOutcome(ErrConnectionClosed, std::move(none)));
  }
  return conn_;
}

// Folds one response to a SELECT into d and returns whether it belonged there. An EXISTS with the
// number 172 sets exists to 172; UIDVALIDITY, UIDNEXT and the like arrive as codes on an OK.
// Fields the server does not mention keep their values.
bool TakeSelectData(const Response& r, SelectData* d) {
  if (r.has_number && r.name == "EXISTS") {
    d->exists = r.number;
    return true;
  }
  if (r.name == "FLAGS" && !r.args.empty()) {
    for (const Arg& a : r.args[0].list) d->flags.push_back(a.value);
    return true;
  }
  if (r.status == "OK" && !r.code.empty()) {
    if (r.code == "UIDVALIDITY" && !r.code_args.empty()) ParseNumber32(r.code_args[0].value, &d->uid_validity);
    if (r.code == "UIDNEXT" && !r.code_args.empty()) ParseNumber32(r.code_args[0].value, &d->uid_next);
    if (r.code == "HIGHESTMODSEQ" && !r.code_args.empty()) ParseNumber(r.code_args[0].value, &d->highest_mod_seq);
    if (r.code == "PERMANENTFLAGS" && !r.code_args.empty()) {
      for (const Arg& a : r.code_args[0].list) d->permanent_flags.push_back(a.value);
    }
    // An OK with a code counts as taken even when the code is not one stored above.
    return true;
  }
  // The RECENT count is claimed as part of the SELECT but not kept.
  return r.has_number && r.name == "RECENT";
}

// Sends the SELECT even when the mailbox is already current, and updates the remembered selection
// on success and failure. An unmet UIDVALIDITY requirement turns a successful SELECT into an
// error.
Result<SelectData> Client::Select(const std::string& mailbox, bool condstore) {
  auto c = Conn();
  if (!c) return Fail(c.error());
  SelectData d;
  Command cmd;
  cmd.Raw("SELECT ").Mailbox(mailbox);
  if (condstore) cmd.Raw(" (CONDSTORE)");
  auto res = (*c)->Execute(cmd, [&](const Response& r) { return TakeSelectData(r, &d); });
  if (!res) {
    // A failed SELECT leaves the server with no mailbox selected. Were the old name kept,
    // ensureSelected would skip the next SELECT and the command after it would find nothing
    // selected.
    noteSelected("", 0);
    // A refusal leaves the connection usable; callers tell it apart from a
    // lost connection by its mark, not by the server's words.
    if (const StatusError* st = FindPayload<StatusError>(res.error())) {
      Error refused = Error::WithPayload(res.error().Message(), *st, ErrMailboxUnavailable);
      if (const AttemptOutcome* o = OutcomeOf(res.error())) refused = WithOutcome(refused, *o);
      return Fail(refused);
    }
    return Fail(res.error());
  }
  // Noted before the check, since the server has opened the mailbox whatever the check says.
  // ensureSelected repeats the check against the noted value, so a mismatch is not forgotten.
  noteSelected(mailbox, d.uid_validity);
  if (Error err = checkRequiredValidity(mailbox, d.uid_validity)) return Fail(err);
  return d;
}

// Fails only when the calling thread has a requirement for this very mailbox and the server gave
// another value. With 7 required, 9 fails with 7 → 9 in the text, while 0, meaning that no value
// was reported, passes.
Error Client::checkRequiredValidity(const std::string& mailbox, uint32_t got) const {
  uint32_t want = 0;
  {
    std::lock_guard lk(required_mu_);
    if (required_validity_ == 0 || required_by_ != std::this_thread::get_id() || mailbox != required_mailbox_) {
      return {};
    }
    want = required_validity_;
  }
  if (got == 0 || got == want) return {};
  return Error::WithCause(std::string(ErrUIDValidityChanged.Message()) + " (" + std::to_string(want) + " → " +
                              std::to_string(got) + ")",
                          ErrUIDValidityChanged);
}

// Holds for commands issued by the calling thread until the returned scope ends. There is room for
// one requirement per client: a second call replaces the first, and the end of either scope clears
// it, so scopes must not be nested.
Client::ValidityScope Client::RequireUIDValidity(const std::string& mailbox, uint32_t validity) {
  std::lock_guard lk(required_mu_);
  required_mailbox_ = mailbox;
  required_validity_ = validity;
  required_by_ = std::this_thread::get_id();
  return ValidityScope(*this);
}

Client::ValidityScope::~ValidityScope() {
  std::lock_guard lk(c_.required_mu_);
  c_.required_mailbox_.clear();
  c_.required_validity_ = 0;
  c_.required_by_ = {};
}

// An empty name stands for no selection and forces the validity to 0, so the two fields cannot
// disagree.
void Client::noteSelected(const std::string& mailbox, uint32_t validity) {
  selected_folder_ = mailbox;
  selected_validity_ = mailbox.empty() ? 0 : validity;
}

// Answers from memory without asking the server. There is no value when the connection is gone,
// another mailbox is selected, or the server reported no UIDVALIDITY.
std::optional<uint32_t> Client::SelectedUIDValidity(const std::string& mailbox) const {
  if (!conn_ || conn_->closed() || selected_folder_.empty() || selected_folder_ != mailbox || selected_validity_ == 0) {
    return std::nullopt;
  }
  return selected_validity_;
}

Result<uint32_t> Client::SelectFolder(const std::string& mailbox) {
  auto d = Select(mailbox, false);
  if (!d) return Fail(d.error());
  return d->uid_validity;
}

// Saves the SELECT when the mailbox is already current. The data returned is then empty, so
// callers may rely on the success but not on the counts. A required UIDVALIDITY is still checked,
// against the value noted at the last SELECT.
Result<SelectData> Client::ensureSelected(const std::string& mailbox) {
  if (!conn_) return Fail(ErrClientClosed);
  if (!selected_folder_.empty() && selected_folder_ == mailbox) {
    if (Error err = checkRequiredValidity(mailbox, selected_validity_)) return Fail(err);
    return SelectData{};
  }
  return Select(mailbox, false);
}

Error Client::Noop() {
  auto c = Conn();
  if (!c) return c.error();
  Command cmd;
  cmd.Raw("NOOP");
  auto r = (*c)->Execute(cmd);
  return r ? Error() : r.error();
}

// Leaves conn_ in place, so later operations report ErrConnectionClosed and not ErrClientClosed.
Error Client::Close() {
  if (end_life_) end_life_();
  if (!conn_) return {};
  conn_->Close();
  return {};
}

Error Client::Logout() {
  if (!conn_) return {};
  Command cmd;
  cmd.Raw("LOGOUT");
  auto r = conn_->Execute(cmd);
  // The connection stays open on this path; LogoutBounded closes it afterwards whatever the
  // outcome.
  if (!r) return r.error();
  return Close();
}

// ---- IDLE -----------------------------------------------------------------------------

struct IdleCommand::State {
  // The handle and the reader thread share this state. The connection, tag and wake_fd are set
  // before the thread starts and then stay unchanged, which is why mu need not cover them.
  std::shared_ptr<Connection> conn;
  std::string tag;
  int wake_fd = -1;
  std::thread reader;
  std::mutex mu;  // guards done, result, close_requested
  std::condition_variable cv;
  bool done = false;
  bool close_requested = false;
  Error result;

  // The reader's last act. It notifies after letting go of the lock, so a woken waiter does not
  // run straight into it.
  void Finish(Error e) {
    {
      std::lock_guard lk(mu);
      done = true;
      result = std::move(e);
    }
    cv.notify_all();
  }

  // The reader thread's loop, waiting on the socket and wake_fd together. Each way out goes
  // through Finish, without which Wait would block for ever. A tagged answer to the IDLE itself
  // ends the loop unasked, and untagged responses go to the connection's dispatch as they arrive.
  void Run() {
    while (true) {
      auto readable = conn->WaitReadable(wake_fd);
      if (!readable) return Finish(readable.error());
      // False means that wake_fd was signalled: Close wants the IDLE ended.
      if (!*readable) {
        uint64_t v;
        (void)!::read(wake_fd, &v, sizeof v);
        // DONE carries no tag. The server then completes the original IDLE, so the answer to wait
        // for is the one with that command's tag.
        if (Error err = conn->WriteRaw("DONE\r\n")) return Finish(err);
        auto fin = conn->FinishCommand(tag, {});
        return Finish(fin ? Error() : fin.error());
      }
      Response r;
      if (Error err = conn->ReadResponse(&r)) return Finish(err);
      if (r.kind == ResponseKind::kTagged && r.tag == tag) {
        return Finish(r.status == "OK" ? Error() : StatusToError(r));
      }
      if (r.kind == ResponseKind::kUntagged) conn->Dispatch(r, {});
    }
  }
};

IdleCommand::~IdleCommand() {
  if (!st_) return;
  {
    std::lock_guard lk(st_->mu);
    if (!st_->done && !st_->close_requested) {
      // Dropped without Close: end it the hard way so the reader returns.
      st_->conn->Close();
    }
  }
  // The join comes before wake_fd is closed, because the reader may still be waiting on it.
  if (st_->reader.joinable()) st_->reader.join();
  if (st_->wake_fd >= 0) ::close(st_->wake_fd);
}

// Asks the reader to end the IDLE in the orderly way and returns its result. Further calls, or a
// call after the reader has ended, signal nothing and return the stored result.
Error IdleCommand::Close() {
  {
    std::lock_guard lk(st_->mu);
    if (!st_->done && !st_->close_requested) {
      st_->close_requested = true;
      // An eventfd takes a write of eight bytes and adds the value to its counter; anything above
      // zero makes it readable.
      uint64_t one = 1;
      (void)!::write(st_->wake_fd, &one, sizeof one);
    }
  }
  return Wait();
}

// Blocks until the reader has ended, whether through Close, a server's answer or a lost
// connection. The result stays stored, so it can be asked for again.
Error IdleCommand::Wait() {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->done; });
  return st_->result;
}

// Returns once the server has agreed to idle. From then on the reader thread does the reading, so
// no other command may run on this client until the IDLE has ended.
Result<std::unique_ptr<IdleCommand>> Client::StartIdle() {
  auto c = Conn();
  if (!c) return Fail(c.error());
  Command cmd;
  cmd.Raw("IDLE");
  Response cont;
  auto tag = (*c)->StartContinued(cmd, {}, &cont);
  if (!tag) return Fail(tag.error());
  auto st = std::make_shared<IdleCommand::State>();
  st->conn = *c;
  st->tag = *tag;
  st->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  // The server is already idling here and no reader exists to end it, so the connection is given
  // up.
  if (st->wake_fd < 0) {
    (*c)->Close();
    return Fail(Error::New("imap: eventfd failed"));
  }
  // The thread holds its own reference, so the state lives at least as long as Run.
  st->reader = std::thread([st] { st->Run(); });
  std::unique_ptr<IdleCommand> idle(new IdleCommand());
  idle->st_ = st;
  return idle;
}

// ---- Bounded operations -------------------------------------------------------------

Error RunBounded(const std::shared_ptr<Client>& c, const Context& ctx, Duration timeout,
                 const std::function<Error(Client&)>& op) {
  // Runs op on the calling thread and limits it from outside. A timeout or cancellation costs the
  // connection, so the client cannot carry further commands afterwards. op must do its waiting on
  // this connection, as closing it does not cut short a wait on anything else.
  if (!c || !c->conn_) return ErrClientClosed;
  if (Error err = ctx.Err()) return err;
  std::shared_ptr<Connection> conn = c->conn_;
  // A server silent past the bound answered nothing.
  AttemptOutcome silent;
  silent.protocol = AttemptOutcome::Protocol::kIMAP;
  Error timed_out = WithOutcome(
      Error::WithCause(ErrOperationTimedOut.Message() + " after " + FormatDuration(timeout), ErrOperationTimedOut),
      silent);
  // A bound that is already used up counts as a timeout, with the connection closed as usual, and
  // op is not run.
  if (timeout <= Duration::zero()) {
    conn->Close();
    return timed_out;
  }

  // Whichever of result, timer and context comes first decides; the timer
  // and the context act by closing the connection, which makes the running
  // operation fail at once.
  enum class Outcome { kRunning, kDone, kTimedOut, kCanceled };
  struct Race {
    std::mutex mu;  // guards outcome
    Outcome outcome = Outcome::kRunning;
  };
  // Shared with the callbacks, so that one still running when this function returns does not touch
  // a dead local.
  auto race = std::make_shared<Race>();
  auto end = [race, conn](Outcome why) {
    std::lock_guard lk(race->mu);
    // The first caller settles the outcome. One that comes after the operation finished must not
    // close a connection that is still good.
    if (race->outcome != Outcome::kRunning) return;
    race->outcome = why;
    conn->Close();
  };
  auto timer = ctx.clock().AfterFunc(timeout, [end] { end(Outcome::kTimedOut); });
  auto reg = ctx.OnCancel([end] { end(Outcome::kCanceled); });

  Error result;
  try {
    result = op(*c);
  } catch (const std::exception& e) {
    // Caught so that an exception cannot skip the clean-up of the timer and the registration
    // below. The error has ErrOperationTimedOut as its cause, so callers handle it like a timeout.
    result = Error::WithCause(ErrOperationTimedOut.Message() + " (panic in imap op: " + e.what() + ")",
                              ErrOperationTimedOut);
  } catch (...) {
    result = Error::WithCause(ErrOperationTimedOut.Message() + " (panic in imap op: unknown exception)",
                              ErrOperationTimedOut);
  }
  Outcome outcome;
  {
    std::lock_guard lk(race->mu);
    // Claims the outcome if the timer and the context have not. If the timer fired first, op's
    // result is dropped even when it succeeded, since the connection is closed by then.
    if (race->outcome == Outcome::kRunning) race->outcome = Outcome::kDone;
    outcome = race->outcome;
  }
  timer->Stop();
  reg.Stop();
  switch (outcome) {
    case Outcome::kTimedOut:
      return timed_out;
    case Outcome::kCanceled:
      return ctx.Err();
    default:
      return result;
  }
}

Result<uint32_t> SelectFolderBounded(const std::shared_ptr<Client>& c, const Context& ctx, Duration timeout,
                                     const std::string& mailbox) {
  uint32_t v = 0;
  // Capturing v by reference works because op runs on this thread and is over when RunBounded
  // returns. The other bounded helper relies on the same.
  Error err = RunBounded(c, ctx, timeout, [&](Client& cl) {
    auto r = cl.SelectFolder(mailbox);
    if (!r) return r.error();
    v = *r;
    return Error();
  });
  if (err) return Fail(err);
  return v;
}

Result<std::vector<FolderStatus>> GetAllFolderStatsBounded(const std::shared_ptr<Client>& c, const Context& ctx,
                                                           Duration timeout) {
  std::vector<FolderStatus> v;
  Error err = RunBounded(c, ctx, timeout, [&](Client& cl) {
    auto r = cl.GetAllFolderStats();
    if (!r) return r.error();
    v = std::move(*r);
    return Error();
  });
  if (err) return Fail(err);
  return v;
}

Error LogoutBounded(const std::shared_ptr<Client>& c, const Context& ctx, Duration timeout) {
  if (!c || !c->HasConnection()) return {};
  Error err = RunBounded(c, ctx, timeout, [](Client& cl) { return cl.Logout(); });
  // Closes whatever became of the LOGOUT, as a refused one leaves the connection open. The
  // logout's error takes precedence over that of the close.
  Error close_err = c->Close();
  return err ? err : close_err;
}

// ---- Helpers -----------------------------------------------------------------------------

bool isConnDeadErr(const Error& err) {
  // Looks at the error's identity first, then at its words, for failures that arrive as plain
  // text. The text is lowered before the search, so Connection reset by peer matches connection
  // reset.
  if (!err) return false;
  if (Is(err, ErrConnectionClosed) || Is(err, kErrClosed)) return true;
  std::string lower = ToLowerASCII(err.Message());
  return ContainsAny(lower, {"use of closed network connection", "broken pipe", "connection reset", "not connected",
                             "i/o timeout", "connection closed"});
}

// Returns an empty host for a domain that is not well known, which callers must test before
// dialling. Port 993 is IMAP over TLS from the first byte.
ServerAddress getIMAPServer(std::string_view address) {
  // Whole domains only: a guess from a word inside the domain would send the
  // password to whoever owns a name that merely contains it.
  switch (netguard::WellKnownProviderOf(address)) {
    case netguard::WellKnownMailProvider::kICloud: return {"imap.mail.me.com", 993};
    case netguard::WellKnownMailProvider::kGmail: return {"imap.gmail.com", 993};
    case netguard::WellKnownMailProvider::kMicrosoft: return {"outlook.office365.com", 993};
    case netguard::WellKnownMailProvider::kYahoo: return {"imap.mail.yahoo.com", 993};
    case netguard::WellKnownMailProvider::kNone: break;
  }
  return {};
}

// ---- Connection tests -------------------------------------------------------------------

Error CheckConnectionAtHost(const Context& ctx, const std::string& host, uint16_t port, const std::string& address,
                            const std::string& password, const ConnectOptions& opts) {
  // Signing in is the whole test, so the logout's result does not change the answer.
  auto c = Client::ConnectProbe(ctx, host, port, address, password, opts);
  if (!c) return c.error();
  (void)LogoutBounded(*c, ctx, kProbeLogoutTimeout);
  return {};
}

ConnectionResult TestConnectionAtHost(const Context& ctx, const std::string& host, uint16_t port,
                                      const std::string& address, const std::string& password,
                                      const ConnectOptions& opts) {
  ConnectionResult res;
  auto c = Client::ConnectProbe(ctx, host, port, address, password, opts);
  if (!c) {
    res.Message = c.error().Message();
    return res;
  }
  // Goes a step beyond CheckConnectionAtHost: an account that can sign in but whose folders cannot
  // be read fails the test. Connecting, reading the statistics and logging out have a bound each,
  // so one slow step does not use up the time of the next.
  auto stats = GetAllFolderStatsBounded(*c, ctx, kProbeStatsTimeout);
  if (!stats) {
    Ignore((*c)->Close());  // the statistics failure is what the test reports
    res.Message = stats.error().Message();
    return res;
  }
  (void)LogoutBounded(*c, ctx, kProbeLogoutTimeout);
  res.Success = true;
  res.Message = "Connection successful";
  res.Folders = std::move(*stats);
  return res;
}

namespace {

// Without a known server nothing is dialled: the user names the host.
Error NoServerFor(const std::string& address) {
  return Error::New("imap: no server configured for " + Quote(address) + " — set the account's IMAP host");
}

}  // namespace

ConnectionResult TestConnection(const Context& ctx, const std::string& address, const std::string& password) {
  ServerAddress s = getIMAPServer(address);
  if (s.host.empty()) return ConnectionResult{.Success = false, .Message = NoServerFor(address).Message()};
  return TestConnectionAtHost(ctx, s.host, s.port, address, password);
}

// Uses the same host lookup as TestConnection, but proves the sign-in alone and returns the error
// itself in place of a message text.
Error CheckConnection(const Context& ctx, const std::string& address, const std::string& password) {
  ServerAddress s = getIMAPServer(address);
  if (s.host.empty()) return NoServerFor(address);
  return CheckConnectionAtHost(ctx, s.host, s.port, address, password);
}

}  // namespace kestiva::imap
