#include "core/imap/connection.h"

#include <poll.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/netguard/netguard.h"
#include "core/netguard/tls_stream.h"

namespace kestiva::imap {

const Error ErrConnectionClosed = Error::WithCause("imap: connection closed", kErrClosed);
const Error ErrProtocol = Error::New("imap: protocol error");

namespace {

using Said = AttemptOutcome::Said;
using Stage = AttemptOutcome::Stage;

AttemptOutcome IMAPOutcome(Said said, Stage stage) { return SaidAt(said, AttemptOutcome::Protocol::kIMAP, stage); }

std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// A dial that failed: a name that does not exist is the name service's
// answer; anything else (refused, no route, a time-out, the resolver
// failing) is nothing answering. The address guard's refusal is this
// program's own and records nothing.
Error DialFailed(const Error& err) {
  if (Is(err, netguard::ErrPrivateAddress) || Is(err, kErrCanceled)) return err;
  if (const auto* re = FindPayload<netguard::ResolveError>(err); re && re->IsNotFound()) {
    AttemptOutcome o = IMAPOutcome(Said::kAnswer, Stage::kConnect);
    o.protocol = AttemptOutcome::Protocol::kDNS;
    return WithOutcome(err, o);
  }
  return WithOutcome(err, IMAPOutcome(Said::kNothing, Stage::kConnect));
}

// The caller's context ended the try: a passed deadline is a server that
// did not answer in time; a cancellation is this program's.
Error CallerEnded(const Error& cause, Stage stage) {
  if (Is(cause, kErrDeadlineExceeded)) return WithOutcome(cause, IMAPOutcome(Said::kNothing, stage));
  return cause;
}

}  // namespace

Error StatusToError(const Response& r) {
  std::string msg = "imap: " + r.status;
  if (!r.code.empty()) msg += " [" + r.code + "]";
  if (!r.text.empty()) msg += " " + r.text;
  // A server that sends its client away, or turns the command down for want
  // of its own resources, answers for now only.
  const std::string code = Upper(r.code);
  AttemptOutcome o = IMAPOutcome(r.status == "BYE" || code == "UNAVAILABLE" ? Said::kLater : Said::kAnswer,
                                 Stage::kRequest);
  o.status = r.status;
  o.reason = code;
  o.words = OutcomeWords(r.text);
  return WithOutcome(Error::WithPayload(msg, StatusError{r.status, r.code, r.text}), std::move(o));
}

Error Connection::NoAnswer(const Error& cause) const {
  return WithOutcome(cause, IMAPOutcome(Said::kNothing, stage_.load()));
}

Error Connection::Foreign(const Error& cause) const {
  return WithOutcome(cause, IMAPOutcome(Said::kForeign, stage_.load()));
}

Error Connection::Closed() const { return NoAnswer(ErrConnectionClosed); }

Error Connection::Unparsed(const Error& cause) const {
  const Stage stage = stage_.load();
  // Lines that are not IMAP before the server has greeted and taken the
  // sign-in (a front that passes another protocol, a web server's answer)
  // are not the server's answer to anything. Once a session stands, the
  // server itself said something this client cannot read: its answer, one
  // the same request may not get again.
  if (stage != Stage::kRequest) return Foreign(cause);
  AttemptOutcome o = IMAPOutcome(Said::kAnswer, stage);
  return WithOutcome(cause, std::move(o));
}

Connection::~Connection() { Close(); }

Result<std::shared_ptr<Connection>> Connection::Dial(const Context& ctx, const DialOptions& opts,
                                                     UnilateralHandler handler) {
  std::shared_ptr<Connection> c(new Connection());
  c->handler_ = std::move(handler);
  c->limits_ = opts.limits;
  c->trace_ = opts.trace;

  // One bound for TCP and TLS together; the caller's deadline wins when
  // earlier. Ending it closes the socket under the handshake.
  auto [dctx, cancel] = WithTimeout(ctx, opts.connect_timeout);
  netguard::Dialer dialer = netguard::MailDialer(opts.connect_timeout);
  c->stage_ = Stage::kConnect;
  auto fd = dialer.Dial(dctx, opts.host, opts.port);
  if (!fd) {
    cancel();
    return Fail(DialFailed(fd.error()));
  }
  c->stream_ = std::make_unique<netguard::TLSStream>(*fd);
  auto reg = dctx.OnCancel([raw = c.get()] { raw->Close(); });

  netguard::TLSClientConfig tls{opts.host, opts.ca_file, /*ca_file_adds_to_system=*/true};
  if (Error err = c->stream_->Handshake(tls)) {
    const auto* failure = FindPayload<netguard::TLSFailure>(err);
    if (failure != nullptr && failure->stage == netguard::TLSFailure::kTrustStore) {
      return Fail(Errorf("tls: load CA file: %s", err.Message().c_str()));
    }
    if (failure != nullptr && failure->stage == netguard::TLSFailure::kSetup) {
      return Fail(Errorf("tls: %s", err.Message().c_str()));
    }
    if (Error cause = ctx.Err()) return Fail(CallerEnded(cause, Stage::kConnect));
    if (dctx.Err()) {
      return Fail(c->NoAnswer(
          Errorf("tls handshake: timed out after %s", FormatDuration(opts.connect_timeout).c_str())));
    }
    // A certificate that is not the server's, or bytes that are no TLS at
    // all: what answered is not the server (a network's sign-in page, a
    // web server on the port).
    if (failure != nullptr && !failure->verify_error.empty()) {
      return Fail(
          c->Foreign(Errorf("tls handshake: certificate verify failed: %s", failure->verify_error.c_str())));
    }
    if (failure != nullptr && failure->not_tls) {
      return Fail(c->Foreign(Errorf("tls handshake: not a TLS server: %s", err.Message().c_str())));
    }
    return Fail(c->NoAnswer(Errorf("tls handshake: %s", err.Message().c_str())));
  }
  // The dial bound ends with the handshake; the caller's context goes on
  // bounding the greeting, so a server that never greets cannot hold us.
  auto greeting_reg = ctx.OnCancel([raw = c.get()] { raw->Close(); });
  reg.Stop();
  cancel();

  c->stage_ = Stage::kGreeting;
  Response greeting;
  if (Error err = c->ReadResponse(&greeting)) {
    if (Error cause = ctx.Err()) return Fail(CallerEnded(cause, Stage::kGreeting));
    return Fail(err);
  }
  if (greeting.kind == ResponseKind::kUntagged && greeting.status == "BYE") {
    c->Close();
    Error bye = StatusToError(greeting);
    AttemptOutcome o = IMAPOutcome(Said::kLater, Stage::kGreeting);
    if (const AttemptOutcome* seen = OutcomeOf(bye)) o = *seen;
    o.stage = Stage::kGreeting;
    return Fail(WithOutcome(Wrap("greeting", bye), std::move(o)));
  }
  // Anything but an untagged status ("* OK", "* PREAUTH") first is not an
  // IMAP server's greeting: what answered speaks something else.
  if (greeting.kind != ResponseKind::kUntagged || greeting.status.empty()) {
    c->Close();
    return Fail(c->Foreign(Error::WithCause("imap: protocol error: the server's first words are no IMAP greeting",
                                            ErrProtocol)));
  }
  c->stage_ = Stage::kRequest;
  if (greeting.code == "CAPABILITY") c->SetCapabilities(greeting.code_args);
  return c;
}

void Connection::Close() {
  std::lock_guard lk(close_mu_);
  if (closed_.exchange(true)) return;
  // Wakes any thread blocked in a read or write on this connection.
  if (stream_ != nullptr) stream_->Shutdown();
}

Error Connection::Dead(const Error& cause) {
  Close();
  return cause;
}

bool Connection::HasCapability(std::string_view name) const {
  std::lock_guard lk(caps_mu_);
  std::string up(name);
  for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (caps_.count(up) > 0) return true;
  // IMAP4rev2 includes the extensions we look for.
  return caps_.count("IMAP4REV2") > 0 &&
         (up == "MOVE" || up == "UIDPLUS" || up == "LITERAL-" || up == "ENABLE" || up == "IDLE" || up == "NAMESPACE");
}

void Connection::SetCapabilities(const std::vector<Arg>& atoms) {
  std::lock_guard lk(caps_mu_);
  caps_.clear();
  for (const Arg& a : atoms) {
    if (!a.IsText()) continue;
    std::string up = a.value;
    for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    caps_.insert(up);
  }
}

Error Connection::RefreshCapabilities() {
  Command cmd;
  cmd.Raw("CAPABILITY");
  auto r = Execute(cmd, [this](const Response& u) {
    if (u.name != "CAPABILITY") return false;
    SetCapabilities(u.args);
    return true;
  });
  return r ? Error() : r.error();
}

Error Connection::Fill(size_t need) {
  // Compact before growing so a long session does not keep old bytes.
  if (buf_start_ > 0 && (buf_start_ > (1u << 16) || buf_start_ == buf_.size())) {
    buf_.erase(0, buf_start_);
    buf_start_ = 0;
  }
  size_t want_total = buf_start_ + need;
  do {
    if (closed_.load()) return Closed();
    char tmp[65536];
    size_t room = sizeof tmp;
    if (want_total > buf_.size()) room = std::min(room, std::max<size_t>(want_total - buf_.size(), 16384));
    ssize_t n = stream_->Read(tmp, room);
    if (n <= 0) {
      if (closed_.load() || n == 0) return Dead(Closed());
      return Dead(NoAnswer(
          Error::WithCause("imap: read: " + netguard::TLSErrorText() + ": connection closed", ErrConnectionClosed)));
    }
    buf_.append(tmp, static_cast<size_t>(n));
  } while (buf_.size() < want_total);
  return {};
}

Error Connection::ReadResponse(Response* out) {
  // Frame first, parse once: the framer looks at each new byte once and
  // skips literals, so neither a long line nor a response with many literals
  // is searched or parsed again at every read.
  while (true) {
    std::string_view view(buf_.data() + buf_start_, buf_.size() - buf_start_);
    size_t length = 0;
    std::string perr;
    FrameStatus fs = framer_.Scan(view, limits_, &length, &perr);
    if (fs == FrameStatus::kError) {
      return Dead(Unparsed(Error::WithCause("imap: protocol error: " + perr, ErrProtocol)));
    }
    if (fs == FrameStatus::kNeedMore) {
      if (Error err = Fill(framer_.need())) return err;
      continue;
    }
    size_t consumed = 0, need = 0;
    ParseStatus st = ParseResponse(fs == FrameStatus::kComplete ? view.substr(0, length) : view, limits_, out,
                                   &consumed, &need, &perr);
    if (st == ParseStatus::kNeedMore && fs == FrameStatus::kFirstLineLiteral) continue;  // a real literal
    if (st == ParseStatus::kNeedMore) perr = "response ends early";
    if (st != ParseStatus::kOk) {
      Debugf("imap: unparseable response: %s", perr.c_str());
      return Dead(Unparsed(Error::WithCause("imap: protocol error: " + perr, ErrProtocol)));
    }
    buf_start_ += consumed;
    framer_.Reset();
    return {};
  }
}

Error Connection::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    if (closed_.load()) return Closed();
    ssize_t n = stream_->Write(bytes.data(), std::min<size_t>(bytes.size(), 1u << 20));
    if (n <= 0) {
      if (closed_.load()) return Closed();
      return Dead(NoAnswer(
          Error::WithCause("imap: write: " + netguard::TLSErrorText() + ": broken pipe", ErrConnectionClosed)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error Connection::WriteRaw(std::string_view bytes) { return WriteAll(bytes); }

std::string Connection::NextTag() { return "K" + std::to_string(++next_tag_); }

Error Connection::Farewell() const {
  std::lock_guard lk(farewell_mu_);
  return farewell_;
}

void Connection::Dispatch(Response& r, const UntaggedFn& on_untagged) {
  if (r.kind == ResponseKind::kUntagged && r.status == "BYE") {
    std::lock_guard lk(farewell_mu_);
    farewell_ = StatusToError(r);
  }
  if (on_untagged && on_untagged(r)) return;
  if (r.name == "CAPABILITY") {
    SetCapabilities(r.args);
    return;
  }
  if (r.code == "CAPABILITY") SetCapabilities(r.code_args);
  if (r.has_number && r.name == "EXISTS") {
    if (handler_.Exists) handler_.Exists(r.number);
  } else if (r.has_number && r.name == "EXPUNGE") {
    if (handler_.Expunge) handler_.Expunge(r.number);
  } else if (r.has_number && r.name == "FETCH") {
    if (handler_.Fetch) handler_.Fetch(r);
  } else if (handler_.Other) {
    handler_.Other(r);
  }
}

Error Connection::SendSegments(const Command& cmd, const std::string& tag, const UntaggedFn& on_untagged) {
  bool plus = HasCapability("LITERAL+");
  auto segs = cmd.Segments(plus);
  std::string first = tag + " ";
  for (size_t i = 0; i < segs.size(); i++) {
    const auto& s = segs[i];
    if (Error err = WriteAll(i == 0 ? first + s.text : s.text)) return err;
    if (!s.has_literal) continue;
    if (!plus) {
      // A synchronising literal: wait for the server's go-ahead.
      while (true) {
        Response r;
        if (Error err = ReadResponse(&r)) return err;
        if (r.kind == ResponseKind::kContinuation) break;
        if (r.kind == ResponseKind::kTagged && r.tag == tag) return StatusToError(r);
        Dispatch(r, on_untagged);
      }
    }
    if (Error err = WriteAll(s.literal)) return err;
  }
  return {};
}

void Connection::Trace(const Command& cmd) {
  commands_started_++;
  if (!trace_) return;
  std::string line = cmd.Redacted();
  // Secrets never reach a trace.
  if (line.rfind("LOGIN", 0) == 0 || line.rfind("AUTHENTICATE", 0) == 0) return;
  trace_(line);
}

Result<std::shared_ptr<PendingCommand>> Connection::Send(const Command& cmd, PendingCommand::ClaimFn claim) {
  if (cmd.error()) return Fail(cmd.error());
  if (closed_.load()) return Fail(Closed());
  // A synchronising literal waits for the server's go-ahead, which only
  // makes sense with nothing else in flight.
  if (cmd.has_literals() && !HasCapability("LITERAL+")) {
    if (Error err = DrainPending()) return Fail(err);
  }
  auto p = std::make_shared<PendingCommand>();
  p->tag = NextTag();
  p->claim = std::move(claim);
  Trace(cmd);
  bool plus = HasCapability("LITERAL+");
  if (cmd.has_literals() && !plus) {
    if (Error err = SendSegments(cmd, p->tag, {})) return Fail(err);
  } else {
    // Commands sent ahead leave in one write when the first Await comes:
    // small writes in a row would each wait for the peer's delayed ACK.
    auto segs = cmd.Segments(plus);
    for (size_t i = 0; i < segs.size(); i++) {
      if (i == 0) out_ += p->tag + " ";
      out_ += segs[i].text;
      if (segs[i].has_literal) out_ += segs[i].literal;
    }
  }
  pending_.push_back(p);
  return p;
}

Error Connection::Flush() {
  if (out_.empty()) return {};
  std::string bytes = std::move(out_);
  out_.clear();
  return WriteAll(bytes);
}

bool Connection::CompletePending(Response& r) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if ((*it)->tag != r.tag) continue;
    (*it)->completion = std::move(r);
    (*it)->complete = true;
    pending_.erase(it);
    return true;
  }
  return false;
}

bool Connection::OfferPending(Response& r) {
  for (const auto& p : pending_) {
    if (p->claim && p->claim(r)) return true;
  }
  return false;
}

Error Connection::Await(const std::shared_ptr<PendingCommand>& p) {
  if (Error err = Flush()) return err;
  while (!p->complete) {
    if (closed_.load()) return Closed();
    Response r;
    if (Error err = ReadResponse(&r)) return err;
    switch (r.kind) {
      case ResponseKind::kContinuation:
        // Nothing sent ahead waits for one; answer as FinishCommand does so
        // the server is not left hanging.
        if (Error err = WriteAll("\r\n")) return err;
        continue;
      case ResponseKind::kTagged:
        if (r.code == "CAPABILITY") SetCapabilities(r.code_args);
        CompletePending(r);  // a stray completion is dropped
        continue;
      case ResponseKind::kUntagged:
        if (!OfferPending(r)) Dispatch(r, {});
        continue;
    }
  }
  return {};
}

Error Connection::DrainPending() {
  while (!pending_.empty()) {
    if (Error err = Await(pending_.front())) return err;
  }
  return {};
}

Result<Response> Connection::Execute(const Command& cmd, const UntaggedFn& on_untagged,
                                     const std::function<Error(const Response&)>& on_cont) {
  if (cmd.error()) return Fail(cmd.error());
  if (closed_.load()) return Fail(Closed());
  if (Error err = DrainPending()) return Fail(err);
  Trace(cmd);
  std::string tag = NextTag();
  if (Error err = SendSegments(cmd, tag, on_untagged)) return Fail(err);
  return FinishCommand(tag, on_untagged, on_cont);
}

Result<std::string> Connection::StartContinued(const Command& cmd, const UntaggedFn& on_untagged, Response* cont) {
  if (cmd.error()) return Fail(cmd.error());
  if (closed_.load()) return Fail(Closed());
  if (Error err = DrainPending()) return Fail(err);
  Trace(cmd);
  std::string tag = NextTag();
  if (Error err = SendSegments(cmd, tag, on_untagged)) return Fail(err);
  while (true) {
    Response r;
    if (Error err = ReadResponse(&r)) return Fail(err);
    if (r.kind == ResponseKind::kContinuation) {
      *cont = std::move(r);
      return tag;
    }
    if (r.kind == ResponseKind::kTagged && r.tag == tag) {
      if (r.status == "OK") return Fail(Error::New("imap: command completed without continuation"));
      return Fail(StatusToError(r));
    }
    if (r.kind == ResponseKind::kUntagged && r.status == "BYE") {
      Dispatch(r, on_untagged);
      continue;
    }
    Dispatch(r, on_untagged);
  }
}

Result<Response> Connection::FinishCommand(const std::string& tag, const UntaggedFn& on_untagged,
                                           const std::function<Error(const Response&)>& on_cont) {
  while (true) {
    Response r;
    if (Error err = ReadResponse(&r)) return Fail(err);
    switch (r.kind) {
      case ResponseKind::kContinuation:
        if (on_cont) {
          if (Error err = on_cont(r)) return Fail(err);
        } else if (Error err = WriteAll("\r\n")) {
          return Fail(err);
        }
        continue;
      case ResponseKind::kTagged:
        if (r.tag != tag) {
          CompletePending(r);  // another command's, or a stray one
          continue;
        }
        if (r.code == "CAPABILITY") SetCapabilities(r.code_args);
        if (r.status != "OK") return Fail(StatusToError(r));
        return r;
      case ResponseKind::kUntagged:
        if (OfferPending(r)) continue;
        Dispatch(r, on_untagged);
        if (r.status == "BYE") {
          // The server is going away; what follows is the end of stream.
          continue;
        }
        continue;
    }
  }
}

Result<bool> Connection::WaitReadable(int wake_fd) {
  if (closed_.load()) return Fail(Closed());
  if (buf_start_ < buf_.size() || stream_->HasPending()) return true;
  pollfd fds[2] = {{stream_->fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Dead(NoAnswer(Errorf("imap: poll: %s", std::strerror(errno)))));
    if (fds[0].revents != 0) return true;
    return false;
  }
}

}  // namespace kestiva::imap
