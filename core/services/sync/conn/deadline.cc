// Deadline-bounded provider calls: the runner, the force-close step and the
// registry of calls in flight that shutdown waits for.
#include "core/services/sync/conn/deadline.h"

#include <execinfo.h>

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/attempt.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/net/transient.h"

namespace kestiva::services::sync {

const Error errIMAPOpStalled = Error::New("imap op stalled (connection force-closed)");
const Error errSyncStalled = Error::New("sync stalled (connection force-closed)");
const Error errReconcileStalled = Error::New("reconcile pass stalled (connection force-closed)");

void forceCloseOnDeadline(mailprovider::MailProvider* provider) {
  if (provider == nullptr) return;
  if (auto* s = dynamic_cast<mailprovider::SocketlessProvider*>(provider); s && s->Socketless()) return;
  Ignore(provider->Close());
}

Error connectBounded(const Context& ctx, mailprovider::MailProvider& provider, Duration reach) {
  WatchedCall reaching(ctx, reach);
  // The wait for the sign-in's answer, once the server has greeted.
  std::optional<WatchedCall> signing;
  auto* stepped = dynamic_cast<mailprovider::SteppedConnect*>(&provider);
  const Duration sign_in = stepped ? mailprovider::kSignInAnswerBound : Duration::zero();
  auto [cctx, cancel] = WithTimeout(ctx, reach + sign_in);
  Error err = stepped ? stepped->ConnectInSteps(cctx, reach, sign_in,
                                                [&] {
                                                  // It greeted, which answers nothing of the
                                                  // sign-in yet: a server that greets and
                                                  // closes at every sign-in is not answering
                                                  // the account, and what waits for it cannot
                                                  // go. The sign-in's end is what tells.
                                                  reaching.Stop();
                                                  signing.emplace(ctx, sign_in, WatchedCall::Kind::kSignIn);
                                                })
                      : provider.Connect(cctx);
  cancel();
  WatchedCall& last = signing ? *signing : reaching;
  // A connect that the caller's own end cut short says nothing about the
  // server; one that ran out its bound does.
  if (ctx.Done()) {
    reaching.Stop();
    last.Stop();
  } else {
    last.Ended(err);
  }
  return err;
}

namespace {

// Calls whose task has not returned, and the tasks themselves: each is
// joined once it has ended (by the next call that starts, or by the
// shutdown), so none is still running, even destroying what it held, when
// the program's objects go. Made once and never freed: a task the shutdown
// gave up on may still finish while the process exits.
struct LiveCalls {
  std::mutex mu;  // guards calls, tasks, ended, next_id
  std::condition_variable empty;
  struct Entry {
    std::string label;
    ProviderPtr provider;
  };
  std::map<uint64_t, Entry> calls;
  std::map<uint64_t, std::thread> tasks;
  std::vector<uint64_t> ended;  // tasks that returned, to join
  uint64_t next_id = 1;

  // The tasks that returned, taken out to be joined (outside the lock).
  std::vector<std::thread> TakeEndedLocked() {
    std::vector<std::thread> out;
    std::vector<uint64_t> unstored;  // ended before its starter stored it
    for (uint64_t id : ended) {
      if (auto it = tasks.find(id); it != tasks.end()) {
        out.push_back(std::move(it->second));
        tasks.erase(it);
      } else {
        unstored.push_back(id);
      }
    }
    ended.swap(unstored);
    return out;
  }
};

void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

LiveCalls& liveCalls() {
  static LiveCalls* calls = new LiveCalls();
  return *calls;
}

// What the waiting caller and the operation's task share.
struct CallState {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool finished = false;
  bool timed_out = false;
  bool ended = false;
  Error err;
};

std::string stackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; names && i < n; ++i) {
    out += names[i];
    out += '\n';
  }
  free(names);
  return out;
}

Error panicError(const std::string& label, const Error& stall, const std::string& what) {
  return Error::WithCause(label + ": " + stall.Message() + " (panic in imap op: " + what + ")", stall);
}

}  // namespace

namespace {
const int kStallWatchKey = 0;
}  // namespace

StallWatch::~StallWatch() {
  if (unanswered_) unanswered_->Stop();
}

void StallWatch::Slow() {
  std::lock_guard lk(mu_);
  slow_ = true;
  if (shown_ == ServerStall::kSilent) return;
  shown_ = ServerStall::kSilent;
  if (tell_) tell_(shown_);
}

void StallWatch::SlowSignIn() {
  std::lock_guard lk(mu_);
  slow_ = true;
  // The server greeted this sign-in and is checking it: whatever went
  // unanswered before, it is there, answering slowly, and the ends that
  // nothing answered are no longer what holds.
  if (unanswered_) unanswered_->Stop();
  unanswered_.reset();
  if (shown_ == ServerStall::kSlowSignIn) return;
  shown_ = ServerStall::kSlowSignIn;
  if (tell_) tell_(shown_);
}

void StallWatch::Answered() {
  bool back = false;
  {
    std::lock_guard lk(mu_);
    back = shown_ != ServerStall::kNone || slow_ || unanswered_ != nullptr;
    slow_ = false;
    if (unanswered_) unanswered_->Stop();
    unanswered_.reset();
    if (shown_ != ServerStall::kNone) {
      shown_ = ServerStall::kNone;
      if (tell_) tell_(shown_);
    }
  }
  if (back && again_) again_();
}

void StallWatch::Unanswered(Clock& clock) {
  std::lock_guard lk(mu_);
  if (shown_ == ServerStall::kSilent || unanswered_) return;
  std::weak_ptr<StallWatch> weak = weak_from_this();
  unanswered_ = clock.AfterFunc(kStallNoticeAfter, [weak] {
    if (auto self = weak.lock()) self->Slow();
  });
}

nlohmann::json StallEvent(int64_t account_id, ServerStall stall, std::string_view what) {
  const auto id = static_cast<long long>(account_id);
  const std::string work(what);
  if (stall == ServerStall::kSilent) Logf("session[%lld]: the mail server is not answering%s", id, work.c_str());
  if (stall == ServerStall::kSlowSignIn) {
    Logf("session[%lld]: the mail server has not answered the sign-in%s yet \xE2\x80\x94 waiting for its answer", id,
         work.c_str());
  }
  nlohmann::json ev = {{"account_id", account_id}, {"stalled", stall != ServerStall::kNone}};
  if (stall == ServerStall::kSlowSignIn) ev["signin"] = true;
  return ev;
}

Context WithStallWatch(const Context& ctx, std::shared_ptr<StallWatch> watch) {
  return WithValue(ctx, &kStallWatchKey, std::move(watch));
}

std::shared_ptr<StallWatch> StallWatchOf(const Context& ctx) {
  const std::any* v = ctx.Value(&kStallWatchKey);
  if (!v) return nullptr;
  const auto* w = std::any_cast<std::shared_ptr<StallWatch>>(v);
  return w ? *w : nullptr;
}

WatchedCall::WatchedCall(const Context& ctx, Duration limit, Kind kind)
    : clock_(&ctx.clock()), watch_(StallWatchOf(ctx)) {
  if (!watch_) return;
  state_ = std::make_shared<State>();
  // A call that goes unanswered for a while is news for the user long
  // before its own limit cuts it.
  if (limit > kStallNoticeAfter) {
    slow_ = ctx.clock().AfterFunc(kStallNoticeAfter, [state = state_, watch = watch_, kind] {
      {
        std::lock_guard lk(state->mu);
        if (state->done) return;
      }
      if (kind == Kind::kSignIn) {
        watch->SlowSignIn();
      } else {
        watch->Slow();
      }
    });
  }
}

void WatchedCall::Stop() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->mu);
    state_->done = true;
  }
  if (slow_) slow_->Stop();
}

void WatchedCall::Ended(const Error& err) {
  if (!state_) return;
  {
    std::lock_guard lk(state_->mu);
    if (state_->done) return;
  }
  Stop();
  // An end that nothing answered (a refusal of the connection, a
  // connection closed before the server spoke) is no answer.
  if (net::attemptEndOf(err) == net::AttemptEnd::kAway) {
    watch_->Unanswered(*clock_);
  } else {
    watch_->Answered();
  }
}

namespace deadline_detail {

Outcome Run(const Context& ctx, ProviderPtr provider, Duration limit, const std::string& label,
            std::function<Error()> body, const Error& stall) {
  auto state = std::make_shared<CallState>();
  LiveCalls& live = liveCalls();
  uint64_t id;
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(live.mu);
    id = live.next_id++;
    live.calls[id] = LiveCalls::Entry{label, provider};
    ended = live.TakeEndedLocked();
  }
  JoinAll(ended);
  std::thread task([state, body = std::move(body), label, stall, id] {
    Error err;
    std::string failure;
    bool threw = false;
    try {
      err = body();
    } catch (const std::exception& e) {
      threw = true;
      failure = e.what();
    } catch (...) {
      threw = true;
      failure = "unknown exception";
    }
    if (threw) {
      Logf("runIMAPWithDeadline[%s]: recovered panic in IMAP op (connection discarded): %s", label.c_str(),
           failure.c_str());
      if (DebugEnabled()) Logf("runIMAPWithDeadline[%s] panic stack:\n%s", label.c_str(), stackTrace().c_str());
      err = panicError(label, stall, failure);
    }
    {
      std::lock_guard lk(state->mu);
      state->finished = true;
      state->err = std::move(err);
    }
    state->cv.notify_all();
    LiveCalls& calls = liveCalls();
    {
      std::lock_guard lk(calls.mu);
      calls.calls.erase(id);
      calls.ended.push_back(id);
      if (calls.calls.empty()) calls.empty.notify_all();
    }
  });
  {
    std::lock_guard lk(live.mu);
    live.tasks.emplace(id, std::move(task));
  }

  auto timer = ctx.clock().AfterFunc(limit, [state] {
    {
      std::lock_guard lk(state->mu);
      state->timed_out = true;
    }
    state->cv.notify_all();
  });
  auto reg = ctx.OnCancel([state] {
    {
      std::lock_guard lk(state->mu);
      state->ended = true;
    }
    state->cv.notify_all();
  });
  WatchedCall watched(ctx, limit);

  Outcome out;
  bool timed_out = false;
  {
    std::unique_lock lk(state->mu);
    state->cv.wait(lk, [&] { return state->finished || state->timed_out || state->ended; });
    if (state->finished) {
      out.finished = true;
      out.err = state->err;
    } else {
      timed_out = !state->ended;
    }
  }
  timer->Stop();
  reg.Stop();
  if (out.finished) {
    watched.Ended(out.err);
    return out;
  }
  forceCloseOnDeadline(provider.get());
  if (timed_out) {
    // Cut by its own limit: the server answered nothing in time.
    out.err = WithOutcome(Error::WithCause(label + ": " + stall.Message() + " (timeout after " +
                                               FormatDuration(limit) + " \xE2\x80\x94 connection force-closed)",
                                           stall),
                          AttemptOutcome{});
    // Cut by its own limit: a call nothing answered, however short.
    watched.Ended(out.err);
  } else {
    watched.Stop();
    out.err = Wrap(label, ctx.Err());
  }
  return out;
}

}  // namespace deadline_detail

Error runIMAPWithDeadline(const Context& ctx, ProviderPtr provider, Duration limit, const std::string& label,
                          std::function<Error()> op, const Error& stall) {
  return deadline_detail::Run(ctx, std::move(provider), limit, label, std::move(op), stall).err;
}

size_t LiveDeadlineCalls() {
  LiveCalls& live = liveCalls();
  std::lock_guard lk(live.mu);
  return live.calls.size();
}

void CutDeadlineCalls() {
  LiveCalls& live = liveCalls();
  std::vector<ProviderPtr> providers;
  {
    std::lock_guard lk(live.mu);
    for (auto& [id, e] : live.calls) providers.push_back(e.provider);
  }
  for (auto& p : providers) forceCloseOnDeadline(p.get());
}

bool ShutdownDeadlineCalls(Duration wait) {
  LiveCalls& live = liveCalls();
  CutDeadlineCalls();
  std::unique_lock lk(live.mu);
  const bool all = live.empty.wait_for(lk, wait, [&] { return live.calls.empty(); });
  std::vector<std::thread> ended = live.TakeEndedLocked();
  std::string names;
  for (auto& [id, e] : live.calls) names += (names.empty() ? "" : ", ") + e.label;
  lk.unlock();
  JoinAll(ended);
  if (all) return true;
  Logf("shutdown: provider calls %s did not finish within %s \xE2\x80\x94 exiting anyway", names.c_str(),
       FormatDuration(wait).c_str());
  return false;
}

}  // namespace kestiva::services::sync
