// The SMTP submission client: our own small protocol engine over a blocking
// socket, so that every stage's failure keeps its reply text and so that a
// stalled server is cut off from outside (cancelling the context shuts the
// socket down under a blocked read or write).
#include "core/smtp/smtp_client.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <any>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/base/attempt.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/mailheader/address.h"
#include "core/mailheader/message_id.h"
#include "core/netguard/mail_domains.h"
#include "core/netguard/netguard.h"
#include "core/netguard/sasl.h"
#include "core/netguard/tls_stream.h"
#include "core/smtp/internal.h"

namespace kestiva::smtp {

const Error ErrDeliveryOutcomeUnknown = Error::New("smtp: delivery outcome unknown");
const Error ErrXOAUTH2TokenRejected = Error::New("smtp: XOAUTH2 token rejected");
const Error ErrAuthRefused = Error::New("smtp: the server refused the sign-in");

namespace {

// The key of the data-ended hook: its address.
struct dataEndedKey {};
const dataEndedKey kDataEndedKey{};

constexpr auto kDialTimeout = std::chrono::seconds(20);
// The bound of the command phase (greeting to the go-ahead for the
// message), and how long the message and its final reply may go without a
// byte moving.
constexpr Duration kIOTimeout = std::chrono::seconds(45);
// The idle bound is moved on at most this often, not at every chunk.
constexpr Duration kIdleRearmStep = std::chrono::seconds(1);
// Message bytes go out in pieces of this size, so that progress shows
// even on a slow link.
constexpr size_t kDataChunk = 64 * 1024;
constexpr int kDefaultPort = 587;
constexpr int kImplicitTLSPort = 465;
constexpr size_t kMaxReplyLine = 64 * 1024;
// A whole reply, continuation lines included: an EHLO answer is a few dozen
// short lines, so these leave ample room while stopping a server that
// streams "250-" lines forever.
constexpr size_t kMaxReplyBytes = 256 * 1024;
constexpr size_t kMaxReplyLines = 1000;

constexpr char kGmail[] = "smtp.gmail.com";
constexpr char kYahoo[] = "smtp.mail.yahoo.com";
constexpr char kICloud[] = "smtp.mail.me.com";
constexpr char kAOL[] = "smtp.aol.com";
constexpr char kMicrosoft[] = "smtp.office365.com";
constexpr char kFastmail[] = "smtp.fastmail.com";

std::mutex tls_config_mu;  // guards tls_config_fn
TLSConfigFunc tls_config_fn;

std::string Lower(std::string_view s) { return ToLowerASCII(s); }

std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[512];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return "";
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  va_end(ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

struct Reply;
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error{} : r.error();
}

struct Reply {
  int code = 0;
  std::string message;  // lines joined with "\n"
};

using Said = AttemptOutcome::Said;
using Stage = AttemptOutcome::Stage;

AttemptOutcome SMTPOutcome(Said said, Stage stage) { return SaidAt(said, AttemptOutcome::Protocol::kSMTP, stage); }

// The server's reply, with its record: a 4xx is the server's answer for
// now only, anything else its answer, whatever its words say.
Error ReplyErr(int code, const std::string& message, Stage stage) {
  AttemptOutcome o = SMTPOutcome(code >= 400 && code <= 499 ? Said::kLater : Said::kAnswer, stage);
  o.code = code;
  o.words = OutcomeWords(message);
  return WithOutcome(Error::WithPayload(Sprintf("%03d %s", code, message.c_str()), ReplyError{code, message}),
                     std::move(o));
}

// A dial that failed: a name that does not exist is the name service's
// answer; anything else is nothing answering. The address guard's refusal
// and a cancellation are this program's own.
Error DialFailed(const Error& err) {
  if (Is(err, netguard::ErrPrivateAddress) || Is(err, kErrCanceled)) return err;
  if (const auto* re = FindPayload<netguard::ResolveError>(err); re && re->IsNotFound()) {
    AttemptOutcome o = SMTPOutcome(Said::kAnswer, Stage::kConnect);
    o.protocol = AttemptOutcome::Protocol::kDNS;
    return WithOutcome(err, o);
  }
  return WithOutcome(err, SMTPOutcome(Said::kNothing, Stage::kConnect));
}

// One connection: a socket, optionally under TLS. Abort() may be called from
// any thread (the context's cancel callback); everything else runs on the
// sending thread.
class Conn {
 public:
  Conn(int fd, Context ctx) : stream_(fd), ctx_(std::move(ctx)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Shuts the socket down; `why` (when given) is what the failed read or
  // write then reports. The first reason stays.
  void Abort(Error why = {}) {
    {
      std::lock_guard lk(abort_mu_);
      if (!aborted_) {
        aborted_ = true;
        abort_reason_ = std::move(why);
      }
    }
    stream_.Shutdown();
  }

  // Called after every read or write that moved bytes (the idle bound).
  void SetProgress(std::function<void()> fn) { on_progress_ = std::move(fn); }

  bool tls() const { return stream_.tls(); }

  // Where the exchange is, for the record of a try that ends now.
  void SetStage(Stage stage) { stage_ = stage; }
  Stage stage() const { return stage_; }
  Error NoAnswer(const Error& cause) const { return WithOutcome(cause, SMTPOutcome(Said::kNothing, stage_)); }
  Error Foreign(const Error& cause) const { return WithOutcome(cause, SMTPOutcome(Said::kForeign, stage_)); }

  Error Handshake(const TLSConfig& cfg) {
    Error err = stream_.Handshake(netguard::TLSClientConfig{cfg.server_name, cfg.ca_file});
    if (!err) return {};
    const auto* failure = FindPayload<netguard::TLSFailure>(err);
    if (failure != nullptr && failure->stage == netguard::TLSFailure::kTrustStore) {
      return Error::New("tls: load trust store: " + err.Message());
    }
    if (failure != nullptr && failure->stage == netguard::TLSFailure::kHandshake) {
      if (Error e = Ended()) return e;
      // A certificate that is not the server's, or bytes that are no TLS:
      // what answered is not the server.
      if (!failure->verify_error.empty()) {
        return Foreign(Error::New("tls: certificate verify failed: " + failure->verify_error));
      }
      if (failure->not_tls) return Foreign(Error::New("tls: handshake: not a TLS server: " + err.Message()));
      return NoAnswer(Error::New("tls: handshake: " + err.Message()));
    }
    return Error::New("tls: " + err.Message());
  }

  Error Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = stream_.Write(data.data(), std::min(data.size(), kDataChunk));
      if (n <= 0) return IOError("write");
      data.remove_prefix(static_cast<size_t>(n));
      if (on_progress_) on_progress_();
    }
    return {};
  }

  // True when the server has sent bytes that no reply has read yet.
  bool HasUnread() const { return pos_ < buf_.size(); }

  // One line without CRLF.
  Result<std::string> ReadLine() {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() - pos_ > kMaxReplyLine) return Fail(Foreign(Error::New("read: reply line too long")));
      buf_.erase(0, pos_);
      pos_ = 0;
      char tmp[4096];
      ssize_t n = stream_.Read(tmp, sizeof tmp);
      if (n <= 0) return Fail(IOError("read"));
      buf_.append(tmp, static_cast<size_t>(n));
      if (on_progress_) on_progress_();
    }
  }

 private:
  // Why I/O was stopped from outside (a bound, or the context's end): a
  // bound or deadline that passed is a server that did not answer in time;
  // a cancellation is this program's.
  Error Ended() const {
    Error why;
    {
      std::lock_guard lk(abort_mu_);
      why = abort_reason_;
    }
    if (!why && ctx_.Done()) why = ctx_.Err();
    if (!why || !Is(why, kErrDeadlineExceeded)) return why;
    return NoAnswer(why);
  }

  Error IOError(const char* op) {
    int err = errno;
    if (Error e = Ended()) return Wrap(op, e);
    if (stream_.tls() && ERR_peek_error() != 0) {
      return NoAnswer(Error::New(std::string(op) + ": tls: " + netguard::TLSErrorText()));
    }
    if (err == 0) return NoAnswer(Error::New(std::string(op) + ": connection closed by server"));
    return NoAnswer(Error::New(std::string(op) + ": " + std::strerror(err)));
  }

  netguard::TLSStream stream_;
  Context ctx_;
  std::string buf_;
  size_t pos_ = 0;
  std::function<void()> on_progress_;
  mutable std::mutex abort_mu_;  // guards aborted_, abort_reason_
  bool aborted_ = false;
  Error abort_reason_;
  Stage stage_ = Stage::kConnect;
};

// The connection's time bound: one timer on the context's clock that shuts
// the connection down when it fires. Arm() replaces the running bound;
// Kick() moves an idle bound on after progress. Used by the sending thread
// only; the timer's callback touches nothing but the connection.
class IOBound {
 public:
  IOBound(Clock& clock, std::shared_ptr<Conn> conn) : clock_(clock), conn_(std::move(conn)) {}
  ~IOBound() { Stop(); }
  IOBound(const IOBound&) = delete;
  IOBound& operator=(const IOBound&) = delete;

  void Arm(Duration d, Error why) {
    Stop();
    limit_ = d;
    why_ = std::move(why);
    armed_at_ = clock_.Now();
    std::weak_ptr<Conn> weak = conn_;
    timer_ = clock_.AfterFunc(d, [weak, why = why_] {
      if (auto c = weak.lock()) c->Abort(why);
    });
  }
  void Kick() {
    if (timer_ && clock_.Now() - armed_at_ >= kIdleRearmStep) Arm(limit_, why_);
  }
  void Stop() {
    if (timer_) timer_->Stop();
    timer_.reset();
  }

 private:
  Clock& clock_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Timer> timer_;
  Duration limit_{0};
  Error why_;
  TimePoint armed_at_{};
};

// The protocol engine over one connection.
class Client {
 public:
  Client(std::shared_ptr<Conn> conn, std::string host) : conn_(std::move(conn)), host_(std::move(host)) {}

  Result<Reply> ReadReply(int expect) {
    Reply r;
    size_t total = 0;
    for (size_t count = 1;; ++count) {
      bool first = count == 1;
      auto line = conn_->ReadLine();
      if (!line) return Fail(line.error());
      const std::string& l = *line;
      total += l.size() + 2;
      // Lines that are no SMTP reply: what answered speaks something else.
      if (count > kMaxReplyLines || total > kMaxReplyBytes) {
        return Fail(conn_->Foreign(Error::New("read: reply too long")));
      }
      if (l.size() < 3 || !std::isdigit(static_cast<unsigned char>(l[0])) ||
          !std::isdigit(static_cast<unsigned char>(l[1])) || !std::isdigit(static_cast<unsigned char>(l[2])) ||
          (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
        return Fail(conn_->Foreign(Error::New("invalid reply: " + Quote(l))));
      }
      int code = std::stoi(l.substr(0, 3));
      if (!first && code != r.code) {
        return Fail(conn_->Foreign(Error::New("invalid multi-line reply: " + Quote(l))));
      }
      r.code = code;
      if (!first) r.message += '\n';
      if (l.size() > 4) r.message += l.substr(4);
      if (l.size() <= 3 || l[3] == ' ') break;
    }
    bool ok = expect == 0 || (expect < 10 && r.code / 100 == expect) || (expect >= 10 && expect < 100 && r.code / 10 == expect) ||
              r.code == expect;
    if (!ok) return Fail(ReplyErr(r.code, r.message, conn_->stage()));
    return r;
  }

  Result<Reply> Cmd(int expect, const std::string& line) {
    if (Error e = conn_->Write(line + "\r\n")) return Fail(e);
    return ReadReply(expect);
  }

  Error Greeting() {
    conn_->SetStage(Stage::kGreeting);
    return ErrorOf(ReadReply(220));
  }

  Error Hello(const std::string& name) {
    auto r = Cmd(250, "EHLO " + name);
    if (!r) {
      // Only a server that answered with a refusal gets HELO; a broken
      // reply or connection leaves nothing to talk to.
      if (!FindPayload<ReplyError>(r.error())) return r.error();
      ext_.clear();
      return ErrorOf(Cmd(250, "HELO " + name));
    }
    ext_.clear();
    auth_.clear();
    size_t start = r->message.find('\n');
    while (start != std::string::npos) {
      size_t end = r->message.find('\n', start + 1);
      std::string line = r->message.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
      size_t sp = line.find(' ');
      std::string key = ToUpper(line.substr(0, sp));
      std::string params = sp == std::string::npos ? "" : line.substr(sp + 1);
      ext_.emplace_back(key, params);
      if (key == "AUTH") {
        for (size_t p = 0; p < params.size();) {
          size_t q = params.find(' ', p);
          if (q == std::string::npos) q = params.size();
          if (q > p) auth_.push_back(params.substr(p, q - p));
          p = q + 1;
        }
      }
      start = end;
    }
    return {};
  }

  const std::string* Extension(const std::string& key) const {
    for (const auto& [k, v] : ext_) {
      if (k == key) return &v;
    }
    return nullptr;
  }

  Error StartTLS(const std::string& ehlo_name) {
    if (auto r = Cmd(220, "STARTTLS"); !r) return r.error();
    // Nothing may follow the 220 in clear text: whoever sent it is not the
    // server we are about to authenticate, and those bytes would later read
    // as the encrypted session's replies.
    if (conn_->HasUnread()) return conn_->Foreign(Error::New("unexpected data after the STARTTLS reply"));
    if (Error e = conn_->Handshake(tlsConfigFor(host_))) return e;
    return Hello(ehlo_name);
  }

  // SASL exchange (RFC 4954). A mechanism failure while a challenge is
  // outstanding cancels the exchange with "*".
  Error Authenticate(Auth& a) {
    conn_->SetStage(Stage::kSignIn);
    auto start = a.Start(ServerInfo{host_, conn_->tls(), auth_});
    if (!start) return start.error();
    std::string line = "AUTH " + start->first;
    if (!start->second.empty()) line += " " + Base64(start->second);
    auto r = Cmd(0, line);
    for (;;) {
      if (!r) return r.error();
      std::string challenge;
      if (r->code == 334) {
        challenge = Unbase64(r->message);
      } else if (r->code == 235) {
        challenge = r->message;
      } else {
        return ReplyErr(r->code, r->message, Stage::kSignIn);
      }
      auto next = a.Next(challenge, r->code == 334);
      if (!next) {
        if (r->code != 334) return next.error();
        (void)Cmd(0, "*");
        // The server answered, with a challenge the mechanism has no
        // answer to: no refusal of the sign-in, and no silence either.
        AttemptOutcome o = SMTPOutcome(Said::kAnswer, Stage::kSignIn);
        o.code = r->code;
        o.words = OutcomeWords(r->message);
        return WithOutcome(next.error(), std::move(o));
      }
      if (!next->has_value()) return r->code == 235 ? Error{} : Error::New("smtp: authentication exchange ended early");
      r = Cmd(0, Base64(**next));
    }
  }

  Error QuitQuietly() { return ErrorOf(Cmd(221, "QUIT")); }

 private:
  static std::string ToUpper(std::string s) {
    for (char& c : s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
  }
  static std::string Base64(std::string_view in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
  }
  static std::string Unbase64(std::string_view in) {
    std::string out(3 * (in.size() / 4) + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return std::string(in);
    size_t len = static_cast<size_t>(n);
    for (size_t k = in.size(); k > 0 && in[k - 1] == '=' && len > 0; --k) --len;
    out.resize(len);
    return out;
  }

  std::shared_ptr<Conn> conn_;
  std::string host_;
  std::vector<std::pair<std::string, std::string>> ext_;
  std::vector<std::string> auth_;
};

// Message bytes as DATA wants them: every line break CRLF (a bare CR or LF
// becomes one, so no relay that splits lines its own way can find an early
// end of data), lines starting with "." doubled, and a final line break; the
// end-of-data line is not added.
std::string DotStuff(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + msg.size() / 64 + 2);
  bool line_start = true;
  for (size_t i = 0; i < msg.size(); ++i) {
    char c = msg[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = false;
  }
  if (!line_start || out.empty()) out += "\r\n";
  return out;
}

// Envelope addresses go into command lines: nothing in them may end the
// path or the line.
bool UnsafeInCommand(std::string_view addr) {
  return addr.find_first_of(std::string_view("\r\n\0<>", 5)) != std::string_view::npos;
}

// The server's answer that the sign-in was refused or is required (530,
// 534, 535), wherever in the exchange it came.
bool isAuthError(const Error& err) {
  const AttemptOutcome* o = OutcomeOf(err);
  return o != nullptr && o->said == AttemptOutcome::Said::kAnswer &&
         (o->code == 530 || o->code == 534 || o->code == 535);
}

// PLAIN (RFC 4616) with an empty authorisation identity, only over TLS and
// only to the host it was made for.
class PlainAuth : public Auth {
 public:
  PlainAuth(std::string user, std::string password, std::string host)
      : user_(std::move(user)), password_(std::move(password)), host_(std::move(host)) {}
  Result<std::pair<std::string, std::string>> Start(const ServerInfo& info) override {
    if (!info.tls) return Fail(Error::New("smtp/plain: refusing to send password over plaintext connection"));
    if (info.name != host_) return Fail(Error::New("smtp/plain: wrong host name"));
    return std::pair<std::string, std::string>{"PLAIN", Credentials()};
  }
  // An empty challenge after the initial response is the server asking
  // for the response after all (it did not take the one on the AUTH
  // line): PLAIN's one answer is the credentials again, once. What the
  // server does then (235, a refusal, a close) is its answer to them.
  Result<std::optional<std::string>> Next(std::string_view challenge, bool more) override {
    if (!more) return std::optional<std::string>();
    if (!challenge.empty() || answered_) return Fail(Error::New("smtp/plain: unexpected server challenge"));
    answered_ = true;
    return std::optional<std::string>(Credentials());
  }

 private:
  std::string Credentials() const {
    return std::string("\0", 1) + user_ + std::string("\0", 1) + password_;
  }

  std::string user_, password_, host_;
  bool answered_ = false;
};

std::pair<std::string, int> resolveServer(const std::string& host, int port, const std::string& sender);

std::pair<std::string, int> smtpServerFor(std::string_view sender) {
  // Whole domains only: a guess from a word inside the domain would send the
  // password to whoever owns a name that merely contains it.
  switch (netguard::WellKnownProviderOf(sender)) {
    case netguard::WellKnownMailProvider::kICloud: return {kICloud, kDefaultPort};
    case netguard::WellKnownMailProvider::kGmail: return {kGmail, kDefaultPort};
    case netguard::WellKnownMailProvider::kMicrosoft: return {kMicrosoft, kDefaultPort};
    case netguard::WellKnownMailProvider::kYahoo: return {kYahoo, kDefaultPort};
    case netguard::WellKnownMailProvider::kNone: break;
  }
  return {"", 0};
}

std::pair<std::string, int> resolveServer(const std::string& host, int port, const std::string& sender) {
  if (!host.empty()) return {host, port == 0 ? kDefaultPort : port};
  return smtpServerFor(sender);
}

// The reply to AUTH of a server that will not take these credentials: a
// permanent refusal (5xx), not a passing trouble (454).
Error authFailure(const Error& err) {
  const auto* reply = FindPayload<ReplyError>(err);
  if (reply == nullptr || reply->code < 500 || reply->code > 599) return Wrap("smtp auth", err);
  Error refused = Error::WithPayload("smtp auth: " + err.Message(), *reply, ErrAuthRefused);
  const AttemptOutcome* o = OutcomeOf(err);
  return o ? WithOutcome(refused, *o) : refused;
}

// One signed-in connection: dialled, greeted, under TLS and authenticated.
// The command bound (kIOTimeout, or the context's deadline when earlier)
// runs from the dial on; the context's end shuts the socket down at once.
struct Session {
  std::shared_ptr<Conn> conn;
  std::unique_ptr<IOBound> bound;
  CancelRegistration on_cancel;
  std::unique_ptr<Client> client;
};

Result<std::unique_ptr<Session>> openSession(const Context& ctx, const std::string& host, int port,
                                             const std::string& sender, Auth& auth) {
  if (port <= 0 || port > 65535) return Fail(Errorf("smtp dial: invalid port %d", port));
  auto fd = netguard::MailDialer(kDialTimeout).Dial(ctx, host, static_cast<uint16_t>(port));
  if (!fd) {
    if (Is(fd.error(), netguard::ErrPrivateAddress)) return Fail(netguard::ErrMailServerNotPublic);
    return Fail(Wrap("smtp dial", DialFailed(fd.error())));
  }
  auto s = std::make_unique<Session>();
  s->conn = std::make_shared<Conn>(*fd, ctx);
  s->bound = std::make_unique<IOBound>(ctx.clock(), s->conn);
  s->bound->Arm(kIOTimeout, kErrDeadlineExceeded);
  s->on_cancel = ctx.OnCancel([conn = s->conn] { conn->Abort(); });
  s->client = std::make_unique<Client>(s->conn, host);
  Client& c = *s->client;
  if (port == kImplicitTLSPort) {
    if (Error e = s->conn->Handshake(tlsConfigFor(host))) return Fail(Wrap("smtp new client", e));
  }
  if (Error e = c.Greeting()) return Fail(Wrap("smtp new client", e));
  std::string ehlo_name = clientHostname(sender);
  if (Error e = c.Hello(ehlo_name)) return Fail(Wrap("smtp ehlo", e));
  if (!s->conn->tls()) {
    if (!c.Extension("STARTTLS")) {
      return Fail(Error::New("smtp: server does not advertise STARTTLS — refusing to send in cleartext"));
    }
    if (Error e = c.StartTLS(ehlo_name)) return Fail(Wrap("smtp starttls", e));
  }
  if (Error e = c.Authenticate(auth)) return Fail(authFailure(e));
  s->conn->SetStage(Stage::kRequest);
  return s;
}

Error sendWith(const Context& ctx, const std::string& host, int port, const std::string& sender, Auth& auth,
               const std::vector<std::string>& recipients, std::string_view message) {
  if (recipients.empty()) return Error::New("smtp: no recipients");
  std::vector<std::string> rcpts;
  for (const std::string& r : recipients) {
    std::string s = sanitizeAddress(r);
    if (s.empty() || std::find(rcpts.begin(), rcpts.end(), s) != rcpts.end()) continue;
    rcpts.push_back(std::move(s));
  }
  if (rcpts.empty()) return Error::New("smtp: no valid recipients after sanitisation");
  if (UnsafeInCommand(sender)) return Error::New("smtp: invalid sender address " + Quote(sender));
  for (const std::string& r : rcpts) {
    if (UnsafeInCommand(r)) return Error::New("smtp: invalid recipient address " + Quote(r));
  }
  std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                          : host + ":" + std::to_string(port);
  Logf("smtp: dialing %s, from=%s, %zu recipient(s)", addr.c_str(), Quote(sender).c_str(), rcpts.size());

  auto opened = openSession(ctx, host, port, sender, auth);
  if (!opened) return opened.error();
  Session& s = **opened;
  Client& c = *s.client;

  std::string mail = "MAIL FROM:<" + sender + ">";
  if (c.Extension("8BITMIME")) mail += " BODY=8BITMIME";
  if (c.Extension("SMTPUTF8")) mail += " SMTPUTF8";
  if (c.Extension("SIZE")) mail += " SIZE=" + std::to_string(message.size());
  if (auto r = c.Cmd(250, mail); !r) return Wrap("smtp mail from", r.error());
  for (const std::string& r : rcpts) {
    if (auto rr = c.Cmd(25, "RCPT TO:<" + r + ">"); !rr) return Wrap("smtp rcpt to " + Quote(r), rr.error());
  }
  if (auto r = c.Cmd(354, "DATA"); !r) return Wrap("smtp data", r.error());

  // The message has no bound as a whole, so that a large one on a slow
  // link goes out; it ends only when no byte has moved for kIOTimeout
  // (and at the context's end).
  s.bound->Arm(kIOTimeout,
               Error::WithCause("no progress for " + FormatDuration(kIOTimeout), kErrDeadlineExceeded));
  s.conn->SetProgress([bound = s.bound.get()] { bound->Kick(); });
  if (Error e = s.conn->Write(DotStuff(message))) return Wrap("smtp data write", e);

  // The end-of-data line is the point of no return: a reply with a code is
  // a definite answer, anything else leaves the delivery unknown.
  Error close_err = s.conn->Write(".\r\n");
  if (!close_err) {
    // Nothing moves now until the server answers for the whole message:
    // its own time to answer, not a silence of the link (the socket's
    // keep-alive tells a connection that died).
    s.conn->SetProgress(nullptr);
    s.bound->Arm(kFinalReplyWait, Error::WithCause("no answer to the end of the message within " +
                                                       FormatDuration(kFinalReplyWait),
                                                   kErrDeadlineExceeded));
    if (const std::any* v = ctx.Value(&kDataEndedKey)) {
      if (const auto* hook = std::any_cast<std::function<void()>>(v); hook && *hook) (*hook)();
    }
    auto r = c.ReadReply(250);
    if (r) {
      s.bound->Arm(kIOTimeout, kErrDeadlineExceeded);
      if (Error q = c.QuitQuietly()) Logf("smtp: message accepted; QUIT failed (ignored): %s", q.Message().c_str());
      return {};
    }
    if (FindPayload<ReplyError>(r.error())) {
      // The server's answer to the whole message: definite, even a refusal.
      AttemptOutcome answered = SMTPOutcome(Said::kAnswer, Stage::kRequest);
      if (const AttemptOutcome* o = OutcomeOf(r.error())) answered = *o;
      answered.handed = true;
      return WithOutcome(Wrap("smtp data close", r.error()), std::move(answered));
    }
    close_err = r.error();
  }
  // Whatever ended it after the end of data went out (a connection closed,
  // a silent server, lines that are no reply), the server holds the whole
  // message and nobody knows whether it took it.
  AttemptOutcome unknown = SMTPOutcome(Said::kNothing, Stage::kRequest);
  if (const AttemptOutcome* o = OutcomeOf(close_err)) unknown = *o;
  unknown.handed = true;
  return WithOutcome(Error::WithCause(ErrDeliveryOutcomeUnknown.Message() + ": smtp data close: " +
                                          close_err.Message(),
                                      ErrDeliveryOutcomeUnknown),
                     std::move(unknown));
}

}  // namespace

Context WithDataEndedHook(const Context& ctx, std::function<void()> fn) {
  return WithValue(ctx, &kDataEndedKey, std::any(std::move(fn)));
}

TLSConfigFunc SetTLSConfigFor(TLSConfigFunc fn) {
  std::lock_guard lk(tls_config_mu);
  std::swap(fn, tls_config_fn);
  return fn;
}

TLSConfig tlsConfigFor(const std::string& host) {
  TLSConfigFunc fn;
  {
    std::lock_guard lk(tls_config_mu);
    fn = tls_config_fn;
  }
  if (fn) return fn(host);
  return TLSConfig{host, ""};
}

std::string sanitizeAddress(std::string_view addr) {
  std::string_view s = TrimSpace(addr);
  if (s.empty()) return "";
  if (auto mb = mailheader::ParseMailbox(s); mb && !mb->address.empty()) return Lower(mb->address);
  return Lower(mailheader::StripAngles(s, mailheader::Brackets::kOnePairTrimmed));
}

std::string clientHostname(std::string_view from) {
  size_t at = from.find('@');
  if (at == std::string_view::npos || at == 0) return "localhost";
  return std::string(from.substr(at + 1));
}

std::pair<std::string, int> DefaultServerForProvider(const std::string& provider) {
  std::string key = Lower(TrimSpace(provider));
  if (key == "gmail") return {kGmail, kDefaultPort};
  if (key == "yahoo") return {kYahoo, kDefaultPort};
  if (key == "icloud") return {kICloud, kDefaultPort};
  if (key == "aol") return {kAOL, kDefaultPort};
  if (key == "outlook") return {kMicrosoft, kDefaultPort};
  if (key == "fastmail") return {kFastmail, kDefaultPort};
  return {"", 0};
}

std::pair<std::string, int> ServerFromIMAPHost(const std::string& imap_host) {
  std::string h = Lower(TrimSpace(imap_host));
  if (h.size() > 5 && h.starts_with("imap.")) return {"smtp." + h.substr(5), kDefaultPort};
  return {"", 0};
}

std::pair<std::string, int> ResolveServer(const std::string& smtp_host, int smtp_port, const std::string& provider,
                                          const std::string& imap_host) {
  std::string host(TrimSpace(smtp_host));
  if (!host.empty()) return {host, smtp_port == 0 ? kDefaultPort : smtp_port};
  if (auto d = DefaultServerForProvider(provider); !d.first.empty()) return d;
  return ServerFromIMAPHost(imap_host);
}

Error Send(const Context& ctx, const std::string& host, int port, const std::string& from,
           const std::string& password, const std::vector<std::string>& recipients, std::string_view message) {
  std::string sender = sanitizeAddress(from);
  auto [h, p] = resolveServer(host, port, sender);
  if (h.empty()) return Error::New("smtp: no server configured for " + Quote(sender) + " — set the account's SMTP host");
  PlainAuth auth(sender, password, h);
  return sendWith(ctx, h, p, sender, auth, recipients, message);
}

Error SendWithToken(const Context& ctx, const std::string& host, int port, const std::string& from,
                    const std::string& access_token, const std::vector<std::string>& recipients,
                    std::string_view message) {
  std::string sender = sanitizeAddress(from);
  auto [h, p] = resolveServer(host, port, sender);
  if (h.empty()) return Error::New("smtp: no server configured for " + Quote(sender) + " — set the account's SMTP host");
  xoauth2Auth auth(sender, access_token, h);
  Error err = sendWith(ctx, h, p, sender, auth, recipients, message);
  if (err && isAuthError(err) && !Is(err, ErrDeliveryOutcomeUnknown)) {
    // isAuthError found the record.
    return WithOutcome(
        Error::WithCause(ErrXOAUTH2TokenRejected.Message() + ": " + err.Message(), ErrXOAUTH2TokenRejected),
        *OutcomeOf(err));
  }
  return err;
}

Error CheckLogin(const Context& ctx, const std::string& host, int port, const std::string& from,
                 const std::string& password) {
  std::string sender = sanitizeAddress(from);
  auto [h, p] = resolveServer(host, port, sender);
  if (h.empty()) return Error::New("smtp: no server configured for " + Quote(sender) + " — set the account's SMTP host");
  Logf("smtp: checking the sign-in of %s at %s:%d", Quote(sender).c_str(), h.c_str(), p);
  PlainAuth auth(sender, password, h);
  auto opened = openSession(ctx, h, p, sender, auth);
  if (!opened) return opened.error();
  (*opened)->bound->Arm(std::chrono::seconds(3), kErrDeadlineExceeded);
  Ignore((*opened)->client->QuitQuietly());
  return {};
}

std::string xoauth2Auth::Credentials() const { return netguard::XOAUTH2InitialResponse(email, accessToken); }

Result<std::pair<std::string, std::string>> xoauth2Auth::Start(const ServerInfo& info) {
  if (email.empty() || accessToken.empty()) return Fail(Error::New("smtp/xoauth2: empty email or access token"));
  if (!info.tls) return Fail(Error::New("smtp/xoauth2: refusing to send token over plaintext connection"));
  sent = true;
  return std::pair<std::string, std::string>{"XOAUTH2", Credentials()};
}

Result<std::optional<std::string>> xoauth2Auth::Next(std::string_view, bool more) {
  if (!more) return std::optional<std::string>();
  if (sent) return std::optional<std::string>(std::string());
  return std::optional<std::string>(Credentials());
}

}  // namespace kestiva::smtp
