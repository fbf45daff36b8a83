// Provider calls with a deadline.
//
// A mail server that stops answering leaves a blocking read waiting for as
// long as the socket stays open, so no provider call of the sync engine or
// the mail services runs bare: runIMAPWithDeadline runs the operation on a
// task of its own and waits for the first of its result, the deadline and
// the end of the caller's context. When the deadline or the context wins,
// the provider's connection is closed from outside (forceCloseOnDeadline)
// and the caller gets its error at once; the blocked call then fails on the
// closed socket, on its own task, and its late result is dropped.
//
// The abandoned task may outlive the caller's frame, so it holds everything
// it touches by shared ownership: the provider is a shared_ptr, the
// operation is a copied callable (capture shared_ptrs or values, never
// references to the caller's locals), and the result slot belongs to both
// sides. Each task is joined once it has ended, by the next call that
// starts or by ShutdownDeadlineCalls, which closes the connections of calls
// still in flight and waits for their tasks within a bound, so none is left
// running unseen at exit.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/mailprovider/mailprovider.h"

namespace kestiva::services::sync {

using ProviderPtr = std::shared_ptr<mailprovider::MailProvider>;

// The three stall errors, compared with Is().
extern const Error errIMAPOpStalled;     // "imap op stalled (connection force-closed)"
extern const Error errSyncStalled;       // "sync stalled (connection force-closed)"
extern const Error errReconcileStalled;  // "reconcile pass stalled (connection force-closed)"

// connectBounded's bound for reaching the server (the dial, TLS and the
// greeting); a provider that signs in with an exchange of its own has
// mailprovider::kSignInAnswerBound more for the server's answer to it.
inline constexpr Duration kConnectBound = std::chrono::seconds(20);
// The longest connectBounded takes: reaching the server and its answer to
// the sign-in.
inline constexpr Duration kConnectWithSignInBound = kConnectBound + mailprovider::kSignInAnswerBound;

// Closes the provider's connection to break a hung call. Nothing for an
// absent provider or one that holds no socket (SocketlessProvider answering
// true). The close's own error is of no use here and is dropped.
void forceCloseOnDeadline(mailprovider::MailProvider* provider);
// The provider's Connect under deadlines derived from ctx: `reach` for
// reaching the server and, for a provider that connects in steps
// (mailprovider::SteppedConnect), mailprovider::kSignInAnswerBound for the
// server's answer to the sign-in. Told to ctx's stall watch (WatchedCall,
// below): reaching the server as a call, the wait for the sign-in's answer
// as a sign-in's (a server that greeted and is slow to check a password is
// answering, only slowly); the greeting alone is no answer (a server that
// greets and closes at every sign-in is not answering the account).
Error connectBounded(const Context& ctx, mailprovider::MailProvider& provider, Duration reach = kConnectBound);

// How long a bounded call may go unanswered before the user is told that
// the server is not answering (the call itself runs on to its own limit).
inline constexpr Duration kStallNoticeAfter = std::chrono::seconds(15);

// What a stall watch tells of its server.
enum class ServerStall {
  kNone,        // it answers (again)
  kSilent,      // it does not answer
  kSlowSignIn,  // it took the sign-in and has not answered it yet
};

// Told kSilent when a bounded call under a context that carries it has had
// no answer for kStallNoticeAfter, or when calls have ended with nothing
// answering them (net::attemptEndOf: refused, closed before the server
// spoke, a connect that timed out) and nothing has answered since for
// kStallNoticeAfter; kSlowSignIn when a sign-in whose server greeted has
// waited that long for its answer (also over a silence told before: the
// greeting shows the server is there); and kNone once a call under it is
// answered after that: a success, or the server's own refusal. Each change
// is told once. `again` is told, outside the watch's lock, at the first call
// answered after one that nothing answered or that waited
// kStallNoticeAfter (told or not yet): the server is there again, whatever
// was waiting for it can go. Held by shared ownership (its timer holds it
// weakly).
class StallWatch : public std::enable_shared_from_this<StallWatch> {
 public:
  explicit StallWatch(std::function<void(ServerStall)> tell, std::function<void()> again = nullptr)
      : tell_(std::move(tell)), again_(std::move(again)) {}
  ~StallWatch();
  void Slow();
  void SlowSignIn();
  void Answered();
  // A call ended and nothing answered it: unless something answers within
  // kStallNoticeAfter of the first such end (timed on `clock`), the server
  // is not answering.
  void Unanswered(Clock& clock);

 private:
  std::mutex mu_;  // guards the fields below, and orders the calls of tell_
  ServerStall shown_ = ServerStall::kNone;
  std::shared_ptr<Timer> unanswered_;  // armed from the first unanswered end
  bool slow_ = false;                  // a call waited kStallNoticeAfter since the last answer
  const std::function<void(ServerStall)> tell_;
  const std::function<void()> again_;
};
// The "sync:stalled" event of an account's watch: {"account_id",
// "stalled", and "signin": true for a slow sign-in}, logged as it is told
// (`what`: "" or the work the watch stands for, as " of the set-up").
nlohmann::json StallEvent(int64_t account_id, ServerStall stall, std::string_view what);

// ctx carrying the watch, for every bounded call made under it.
Context WithStallWatch(const Context& ctx, std::shared_ptr<StallWatch> watch);
// The watch ctx carries; null without one.
std::shared_ptr<StallWatch> StallWatchOf(const Context& ctx);

// One call to the server under ctx's watch, told to it as a bounded call
// is: Slow (SlowSignIn for the wait for a sign-in's answer) once the call
// has waited kStallNoticeAfter (when its limit is longer than that), and at
// Ended how it ended, unanswered (net::attemptEndOf says away) or
// answered. Stop instead of Ended for a call that its caller gave up, which
// says nothing about the server. Nothing without a watch in ctx.
class WatchedCall {
 public:
  enum class Kind { kCall, kSignIn };
  WatchedCall(const Context& ctx, Duration limit, Kind kind = Kind::kCall);
  ~WatchedCall() { Stop(); }
  WatchedCall(const WatchedCall&) = delete;
  WatchedCall& operator=(const WatchedCall&) = delete;
  void Ended(const Error& err);
  void Stop();

 private:
  struct State {
    std::mutex mu;  // guards done
    bool done = false;
  };
  Clock* clock_;
  std::shared_ptr<StallWatch> watch_;
  std::shared_ptr<State> state_;
  std::shared_ptr<Timer> slow_;
};

namespace deadline_detail {
// How a bounded call ended: finished (the body's own error, possibly empty)
// or cut short (err is the timeout, context or failure error).
struct Outcome {
  bool finished = false;
  Error err;
};
// The one untyped runner behind every runIMAPWithDeadline. `body` runs on a
// task of its own and returns the operation's error; it writes its value
// into storage it owns. An exception escaping `body` is logged and becomes
// "%s: %w (panic in imap op: %v)" around `stall` (finished = true then, so
// that the caller does not read a value).
Outcome Run(const Context& ctx, ProviderPtr provider, Duration limit, const std::string& label,
            std::function<Error()> body, const Error& stall);
}  // namespace deadline_detail

// Runs op under the deadline. Returns op's own value or error unchanged when
// it finishes first. When `limit` passes first: the connection is
// force-closed and the error is "<label>: <stall> (timeout after <limit> —
// connection force-closed)", matching `stall`. When ctx ends first: closed
// too, and the error is "<label>: <ctx error>", matching kErrCanceled or
// kErrDeadlineExceeded, not `stall`. The deadline runs on ctx's clock.
//
//   auto st = runIMAPWithDeadline<mailprovider::FolderState>(
//       ctx, provider, std::chrono::seconds(60), "folder \"INBOX\" state",
//       [provider, ctx] { return provider->FolderState(ctx, "INBOX"); }, errSyncStalled);
template <class T>
Result<T> runIMAPWithDeadline(const Context& ctx, ProviderPtr provider, Duration limit, const std::string& label,
                              std::function<Result<T>()> op, const Error& stall) {
  auto slot = std::make_shared<std::optional<T>>();
  auto out = deadline_detail::Run(
      ctx, std::move(provider), limit, label,
      [op = std::move(op), slot]() -> Error {
        Result<T> r = op();
        if (!r) return r.error();
        *slot = std::move(*r);
        return Error();
      },
      stall);
  if (out.err) return Fail(out.err);
  // Finished without error: the task stored its value before handing over.
  return std::move(**slot);
}

// The same for operations that return only an error.
Error runIMAPWithDeadline(const Context& ctx, ProviderPtr provider, Duration limit, const std::string& label,
                          std::function<Error()> op, const Error& stall);

// Calls whose tasks have not returned yet (abandoned ones included).
size_t LiveDeadlineCalls();
// Force-closes the providers of every call in flight, without waiting: the
// program's stop does it first, so that the sessions and the drainer
// parked in a call (a large FETCH on a slow machine) return at once.
void CutDeadlineCalls();
// Force-closes the providers of every call still in flight and waits up to
// `wait` for their tasks, then joins every task that has ended (so that
// none is still letting go of what it held). True when all returned;
// otherwise their labels are logged and the tasks are left to finish on
// their own (they own everything they touch). The program calls it at its
// shutdown, after the sessions and the drainer stopped.
bool ShutdownDeadlineCalls(Duration wait);

}  // namespace kestiva::services::sync
