// One IMAP connection over implicit TLS with blocking sockets.
//
// A Connection frames commands (tags, synchronising literals or LITERAL+),
// reads responses through parser.h, hands untagged data to the running
// command and, when the command does not claim it, to the unsolicited-data
// handler. It serves one caller at a time; Close() may be called from any
// thread and makes every pending and later read or write fail at once, which
// is how a stuck command is cut short. A closed connection is never reused.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/attempt.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/imap/parser.h"
#include "core/imap/quote.h"

namespace kestiva::netguard {
class TLSStream;
}

namespace kestiva::imap {

// Reads and writes on a closed connection fail with this (it wraps
// kErrClosed); the text matches the dead-connection test.
extern const Error ErrConnectionClosed;
// A response the parser could not make sense of; the connection is closed.
extern const Error ErrProtocol;

// The server's refusal of a command (tagged NO or BAD), carried as payload
// on the error whose text is "imap: NO [CODE] text".
//
// Every failure of a connection carries the record of how its try ended
// (AttemptOutcome, protocol IMAP): a tagged NO or BAD is the server's
// answer (NO [UNAVAILABLE] and a BYE its answer for now only); a read or
// write that fails, a connection closed or a handshake cut off is nothing
// answering; bytes that are not IMAP (or not TLS) where the server should
// be, before a session stands, are something else answering. The stage is
// where the connection was: the dial and handshake, the greeting, the
// sign-in (SetStage), a command.
struct StatusError {
  std::string status;
  std::string code;
  std::string text;
};

// Callbacks for data the server sends on its own (new mail, expunges, flag
// changes made elsewhere). They run on the thread that reads the connection,
// concurrently with the caller, and must not block.
struct UnilateralHandler {
  std::function<void(uint32_t count)> Exists;
  std::function<void(uint32_t seq)> Expunge;
  // A FETCH response not requested by the running command (flag changes).
  std::function<void(const Response& fetch)> Fetch;
  // Any other untagged data no command claimed.
  std::function<void(const Response& other)> Other;
};

// Called with each command line as sent, without tag and literal contents;
// LOGIN and AUTHENTICATE are never shown. For benchmarks and tests that
// replay a session with another client.
using CommandTrace = std::function<void(const std::string& line)>;

struct DialOptions {
  std::string host;
  uint16_t port = 993;
  // PEM file of extra trusted roots; empty uses the system trust store only.
  std::string ca_file;
  Duration connect_timeout = std::chrono::seconds(30);
  ParserLimits limits;
  CommandTrace trace;  // optional
};

// A command sent ahead with Connection::Send: the connection offers its
// untagged data to `claim` while later reads run, and keeps its completion
// here once the tagged answer arrives.
struct PendingCommand {
  // True when the response belongs to this command; it may then move data
  // out of the response. Offered only while the command is incomplete.
  using ClaimFn = std::function<bool(Response& r)>;

  std::string tag;
  ClaimFn claim;  // may be empty: the command claims nothing
  bool complete = false;
  Response completion;  // the tagged answer, once complete
};

class Connection {
 public:
  // Called for each untagged response while a command runs; true when the
  // command consumed it, and then it may move data out of the response.
  using UntaggedFn = std::function<bool(Response&)>;

  ~Connection();

  // Dials through the address guard (refusals match ErrPrivateAddress),
  // completes the TLS handshake with SNI and certificate checks, and reads
  // the greeting. The dial timeout covers TCP and TLS together; ctx ending
  // earlier wins. Fails on a BYE greeting.
  static Result<std::shared_ptr<Connection>> Dial(const Context& ctx, const DialOptions& opts,
                                                  UnilateralHandler handler);

  // Sends one command and reads until its tagged completion. Untagged data
  // goes to on_untagged first (may be empty), then to the handler. A tagged
  // NO or BAD is an error carrying StatusError; a transport or protocol
  // failure closes the connection and returns ErrConnectionClosed-wrapped or
  // ErrProtocol errors. A command that cannot be built (NUL in a value) is
  // refused before anything is sent.
  // Continuation requests go to on_cont when given (it writes the answer),
  // else they are answered with an empty line.
  Result<Response> Execute(const Command& cmd, const UntaggedFn& on_untagged = {},
                           const std::function<Error(const Response&)>& on_cont = {});

  // Starts a command and returns after the server's "+" continuation, for
  // IDLE and AUTHENTICATE. The tag of the running command is returned.
  Result<std::string> StartContinued(const Command& cmd, const UntaggedFn& on_untagged, Response* cont);
  // Writes raw bytes (a SASL response, "DONE\r\n").
  Error WriteRaw(std::string_view bytes);
  // Reads responses until the completion of `tag`; continuation requests
  // are passed to on_cont (which may write) when given, else answered with
  // an empty line.
  Result<Response> FinishCommand(const std::string& tag, const UntaggedFn& on_untagged,
                                 const std::function<Error(const Response&)>& on_cont = {});

  // ---- Pipelining. Several commands may be in flight at once: Send writes
  // one without waiting and Await reads until its completion. Untagged data
  // is offered to the claims of the incomplete sent commands in the order
  // they were sent, then to the handler; a completion is matched to its
  // command by tag, so answers never mix. Execute and StartContinued first
  // finish every sent command, so a plain command never reads another's
  // answer. A command that needs a synchronising literal finishes the sent
  // ones before it goes out (it cannot be pipelined).
  Result<std::shared_ptr<PendingCommand>> Send(const Command& cmd, PendingCommand::ClaimFn claim);
  // Reads until `p` completes; an error is a transport or protocol failure
  // (the connection is closed). A refusal is p->completion's status.
  Error Await(const std::shared_ptr<PendingCommand>& p);
  // Awaits every sent command.
  Error DrainPending();
  // Writes the commands sent and not yet written (Await does so too):
  // commands sent together leave in one write, since small writes in a row
  // would each wait for the peer's delayed ACK.
  Error Flush();
  // Commands started on this connection so far (sent, executed or
  // continued); lets a caller tell whether another command ran in between.
  uint64_t commands_started() const { return commands_started_; }

  // Waits until the connection has bytes to read or `wake_fd` is readable;
  // true when the connection is readable. For the IDLE reader.
  Result<bool> WaitReadable(int wake_fd);

  // Reads one response (blocking). For readers that run their own loop.
  Error ReadResponse(Response* out);
  // Hands one untagged response to on_untagged, then to the handler.
  void Dispatch(Response& r, const UntaggedFn& on_untagged);

  // Where the exchange is, for the record of a try that ends now: the
  // client marks its sign-in (a new connection is past its greeting).
  void SetStage(AttemptOutcome::Stage stage) { stage_ = stage; }

  // Safe from any thread; idempotent. Pending reads and writes fail at once.
  void Close();
  bool closed() const { return closed_.load(); }

  // Capabilities as last announced, upper-cased.
  bool HasCapability(std::string_view name) const;
  void SetCapabilities(const std::vector<Arg>& atoms);
  // Asks for CAPABILITY and stores the answer.
  Error RefreshCapabilities();
  // The server's last untagged BYE ("imap: BYE [CODE] text", StatusError as
  // payload), for the error of a command it ended; an empty error when it
  // sent none.
  Error Farewell() const;

 private:
  Connection() = default;
  Error Fill(size_t need);
  Error WriteAll(std::string_view bytes);
  Error Dead(const Error& cause);
  // `cause` with the record of a try that nothing answered, or that
  // something other than an IMAP server answered, at the current stage.
  Error NoAnswer(const Error& cause) const;
  Error Foreign(const Error& cause) const;
  // ErrConnectionClosed with its record.
  Error Closed() const;
  // A response that does not parse, recorded for the stage it came at.
  Error Unparsed(const Error& cause) const;
  std::string NextTag();
  Error SendSegments(const Command& cmd, const std::string& tag, const UntaggedFn& on_untagged);
  void Trace(const Command& cmd);
  // The tagged answer of a sent command other than the one being read for:
  // true when it was one.
  bool CompletePending(Response& r);
  // Offers untagged data to the sent commands; true when one claimed it.
  bool OfferPending(Response& r);

  std::unique_ptr<netguard::TLSStream> stream_;
  std::atomic<bool> closed_{false};
  std::atomic<AttemptOutcome::Stage> stage_{AttemptOutcome::Stage::kRequest};
  std::mutex close_mu_;  // guards closed_ against the stream's shutdown
  UnilateralHandler handler_;
  ParserLimits limits_;
  std::string buf_;
  size_t buf_start_ = 0;
  ResponseFramer framer_;  // how far the response at buf_start_ has been framed
  uint64_t next_tag_ = 0;
  uint64_t commands_started_ = 0;
  CommandTrace trace_;
  // Sent commands still waiting for their completion, in sending order.
  std::vector<std::shared_ptr<PendingCommand>> pending_;
  std::string out_;             // bytes of sent commands not yet written
  mutable std::mutex caps_mu_;  // guards caps_
  std::set<std::string> caps_;
  mutable std::mutex farewell_mu_;  // guards farewell_
  Error farewell_;
};

// "imap: NO [CODE] text" with StatusError as payload and the record of the
// server's answer (for now only for a BYE or NO [UNAVAILABLE]).
Error StatusToError(const Response& r);

}  // namespace kestiva::imap
