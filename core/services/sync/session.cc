// The persistent session's life cycle: connect, catch up, hand over to the
// push or poll loop, back off after failures and park on a dead sign-in.
// The loops themselves are in loops.cc.
#include <cerrno>
#include <system_error>

#include "core/base/attempt.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/sync_events.h"
#include "core/db/sqlite/database.h"
#include "core/imap/client.h"
#include "core/mailprovider/factory/factory.h"
#include "core/net/transient.h"
#include "core/oauth/oauth.h"
#include "core/services/sync/internal.h"
#include "core/services/sync/sync_service.h"

namespace kestiva::services::sync {

using internal::ll;

const Error errReconnectRequested = Error::New("reconnect requested");

bool isConnClosedErr(const Error& err) {
  if (!err) return false;
  if (Is(err, mailprovider::ErrNotConnected) || Is(err, imap::ErrClientClosed) || Is(err, kErrClosed)) return true;
  if (const auto* ec = FindPayload<std::error_code>(err)) {
    if (ec->value() == EPIPE || ec->value() == ECONNRESET) return true;
  }
  const std::string& m = err.Message();
  for (const char* s :
       {"use of closed network connection", "broken pipe", "connection reset", "i/o timeout", "EOF", "not connected"}) {
    if (m.find(s) != std::string::npos) return true;
  }
  return false;
}

bool syncPassFatal(const Error& err) {
  if (!err) return false;
  return Is(err, errSyncStalled) || isConnClosedErr(err);
}

bool isStallOrDead(const Error& err) { return isConnClosedErr(err) || Is(err, errIMAPOpStalled); }

bool isDeadSignIn(const Error& err) {
  return Is(err, oauth::ErrRefreshTokenRevoked) || Is(err, mailprovider::factory::ErrNoDeviceCredential) ||
         Is(err, errLoginRefusedPark);
}

void PersistentSession::Mailbox::Notify() {
  { std::lock_guard lk(mu); }
  cv.notify_all();
}

PersistentSession::PersistentSession(SyncService& svc, int64_t account_id) : svc_(svc), account_id_(account_id) {
  reconn_ = svc_.reconnectStateFor(account_id);
  folders::SessionHooks hooks;
  // The reconciler runs on this session's task only, so the hooks may read
  // the current connection's fields without a lock.
  hooks.servicePendingPush = [this] {
    if (conn_provider_) servicePendingPush(conn_ctx_, conn_provider_);
  };
  hooks.completeLaunchCatchup = [this] { svc_.completeLaunchCatchup(account_id_); };
  hooks.markReconciled = [this] { markReconciled(); };
  hooks.noteSyncHealth = [this](const Error& err) { noteSyncHealth(err); };
  hooks.maybeForwardSyncSentFolders = [this](const Context& ctx, const ProviderPtr& provider,
                                             const std::vector<db::Folder>& sent) {
    maybeForwardSyncSentFolders(ctx, provider, sent);
  };
  hooks.extendInFlight = [this] { return svc_.extendInFlight(account_id_); };
  if (svc_.ExtendInitialSync) {
    // The quiet backfill deepens in the background: its fetches are paced.
    hooks.ExtendInitialSync = [this](const Context& ctx, int64_t days) {
      return svc_.ExtendInitialSync(mailprovider::WithBackgroundPriority(ctx), account_id_, days);
    };
  }
  if (svc_.UncategorizedTabRowIDs && svc_.CategorizeContext) {
    hooks.UncategorizedTabRowIDs = svc_.UncategorizedTabRowIDs;
    hooks.categorizeContext = [this] { return svc_.CategorizeContext(account_id_); };
    if (svc_.UnifyFiledThreads) {
      hooks.unifyThreadSplitInboxBatch = [this](const std::vector<std::string>& threads) {
        return svc_.UnifyFiledThreads(account_id_, threads);
      };
    }
  }
  rec_ = std::make_unique<folders::Reconciler>(svc_.folderSync(), account_id_, std::move(hooks), svc_.clockRef().Now());
  rec_->OwnsHistoryBackfill = svc_.OwnsHistoryBackfill;
}

PersistentSession::~PersistentSession() = default;

TimePoint PersistentSession::clock() const { return now ? now() : svc_.clockRef().Now(); }

void PersistentSession::setState(const std::string& state, const std::string& last_error) {
  std::lock_guard lk(stateMu_);
  connState_ = state;
  lastError_ = last_error;
  lastOutcome_.clear();
}

void PersistentSession::setState(const std::string& state, const Error& err) {
  const AttemptOutcome* o = OutcomeOf(err);
  std::lock_guard lk(stateMu_);
  connState_ = state;
  lastError_ = err.Message();
  lastOutcome_ = o ? EncodeAttemptOutcome(*o) : "";
}

void PersistentSession::setWatchedFolders(std::vector<std::string> names) {
  std::lock_guard lk(stateMu_);
  watchedFolders_ = std::move(names);
}

SyncHealth PersistentSession::syncHealth() const {
  std::string state, last, outcome;
  {
    std::lock_guard lk(stateMu_);
    state = connState_;
    last = lastError_;
    outcome = lastOutcome_;
  }
  if (state == kConnAuthError) {
    SyncHealth h;
    h.State = kHealthAuthError;
    h.LastError = SanitizeSyncError(last);
    h.LastOutcome = outcome;
    return h;
  }
  return health_.snapshot();
}

StatusSnapshot PersistentSession::Snapshot() const {
  StatusSnapshot s;
  {
    std::lock_guard lk(stateMu_);
    s.ConnState = connState_;
    s.LastError = lastError_;
    s.LastOutcome = lastOutcome_;
    s.LastReconciledAt = lastReconciledAt_;
    s.WatchedFolders = watchedFolders_;
  }
  s.ReconcileCadence = Duration(reconcileCadenceNanos_.load());
  s.Health = syncHealth();
  return s;
}

bool PersistentSession::initialCatchupDone() const {
  std::lock_guard lk(stateMu_);
  return connState_ == kConnPoll || connState_ == kConnPush || connState_ == kConnError || connState_ == kConnAuthError;
}

bool PersistentSession::waitingIdle() const {
  std::lock_guard lk(box_->mu);
  const Mailbox& b = *box_;
  return b.idle && !b.trigger && !b.reconcile_now && !b.reauth && !b.reconnect && !b.cadence && !b.poll &&
         !b.initial && !b.events_closed && b.events.empty();
}

void PersistentSession::noteSyncHealth(const Error& err) {
  HealthChange change = health_.observe(clock(), err);
  // The page follows the same incident. A lasting failure (a pass that
  // keeps failing while the connection stays up, say a refused login on a
  // new pooled connection) is shown with its latest error. Every success
  // takes down whatever an earlier failure put up, whenever and by whichever
  // path that reached the page (a first sync's error can arrive after this
  // session has connected).
  if (!err) {
    svc_.emit("sync:connected", Json{{"account_id", account_id_}});
  } else if (change == HealthChange::kOpened) {
    svc_.emit("sync:error", Json{{"account_id", account_id_}, {"error", err.Message()}, {"outcome", OutcomeJSON(err)}});
  }
  if (change == HealthChange::kNone) return;
  if (svc_.OnSyncHealthChange) svc_.OnSyncHealthChange(account_id_, syncHealth());
}

void PersistentSession::markReconciled() {
  TimePoint at = clock();
  {
    std::lock_guard lk(stateMu_);
    lastReconciledAt_ = at;
  }
  if (svc_.DB) {
    if (Error err = db::MarkAccountSynced(*svc_.DB, account_id_, at)) {
      Logf("session[%lld]: stamp last_synced_at: %s", ll(account_id_), err.Message().c_str());
    }
  }
  svc_.completeLaunchCatchup(account_id_);
}

// ---- Signals -------------------------------------------------------------------

void PersistentSession::raise(const std::shared_ptr<Mailbox>& box, bool Mailbox::*flag) {
  {
    std::lock_guard lk(box->mu);
    (*box).*flag = true;  // already pending: the request coalesces
  }
  box->cv.notify_all();
}

void PersistentSession::TriggerSync() {
  if (reconn_) reconn_->Wake();
  raise(box_, &Mailbox::trigger);
}
void PersistentSession::TriggerReconcile() {
  if (reconn_) reconn_->Wake();
  raise(box_, &Mailbox::reconcile_now);
}
void PersistentSession::Reconnect() {
  if (reconn_) reconn_->Wake();
  raise(box_, &Mailbox::reconnect);
}
void PersistentSession::Reauthorized() {
  {
    std::lock_guard lk(box_->mu);
    box_->reauth_elsewhere = false;
  }
  raise(box_, &Mailbox::reauth);
}

void PersistentSession::SignedInElsewhere() {
  {
    std::lock_guard lk(stateMu_);
    if (connState_ != kConnAuthError) return;
  }
  {
    std::lock_guard lk(box_->mu);
    if (box_->reauth) return;
    box_->reauth_elsewhere = true;
  }
  Logf("session[%lld]: another connection of the account signed in \xE2\x80\x94 signing in again",
       ll(account_id_));
  raise(box_, &Mailbox::reauth);
}
void PersistentSession::RequestUnreadSweep() { rec_->sweepASAP.store(true); }

bool PersistentSession::takeSignal(bool Mailbox::*flag) {
  std::lock_guard lk(box_->mu);
  bool was = (*box_).*flag;
  (*box_).*flag = false;
  return was;
}

// ---- Run -------------------------------------------------------------------------

void PersistentSession::Cancel() {
  std::lock_guard lk(run_mu_);
  stopped_ = true;
  if (cancel_) cancel_();
}

void PersistentSession::Stop() {
  Cancel();
  bool started;
  {
    std::lock_guard lk(run_mu_);
    started = running_;
  }
  if (!started) return;
  std::unique_lock lk(done_mu_);
  done_cv_.wait(lk, [&] { return done_; });
}

bool PersistentSession::WaitDone(std::chrono::steady_clock::duration d) {
  std::unique_lock lk(done_mu_);
  return done_cv_.wait_for(lk, d, [&] { return done_; });
}

bool PersistentSession::backoffSleep(const Context& ctx, Duration delay) {
  if (sleeper) return sleeper(ctx, delay);
  reconn_->DrainWake();
  WaitOutcome w = waitReconnect(ctx, delay, *reconn_, &ctx.clock());
  if (w.early && w.ok) Logf("session[%lld]: early reconnect try (user action or provider push)", ll(account_id_));
  return w.ok;
}

void PersistentSession::noteReconnected() {
  ConnectedNote n = reconn_->noteConnected(clock());
  if (n.outage_ended) {
    Logf("session[%lld]: reconnected after %s (%d failed tries)", ll(account_id_), fmtOutageDur(n.outage).c_str(),
         n.tries);
  }
  if (svc_.OnServerAnswered) svc_.OnServerAnswered(account_id_);
}

bool PersistentSession::park(const Context& ctx, const Error& err) {
  Logf("session[%lld]: %s; parking until re-authentication", ll(account_id_), err.Message().c_str());
  svc_.abandonLaunchCatchup(account_id_);
  setState(kConnAuthError, err);
  svc_.emit("sync:auth_error",
            Json{{"account_id", account_id_}, {"error", err.Message()}, {"outcome", OutcomeJSON(err)}});
  if (svc_.OnSyncHealthChange) svc_.OnSyncHealthChange(account_id_, syncHealth());
  auto box = box_;
  auto reg = ctx.OnCancel([box] { box->Notify(); });
  bool elsewhere = false;
  {
    std::unique_lock lk(box->mu);
    box->idle = true;
    box->cv.wait(lk, [&] { return box->reauth || ctx.Done(); });
    box->idle = false;
    if (ctx.Done()) return false;
    box->reauth = false;
    elsewhere = box->reauth_elsewhere;
    box->reauth_elsewhere = false;
  }
  health_.rearm();
  reconn_->resetSchedule();
  reconn_->clearLoginRefusals();
  if (elsewhere) reconn_->allowOneLoginTry();
  return true;
}

void PersistentSession::Run(const Context& parent) {
  // Every call of the session tells the page when the server stops
  // answering, and when it answers again.
  auto [ctx, cancel] = WithCancel(svc_.WithServerWatch(parent, account_id_));
  {
    std::lock_guard lk(run_mu_);
    cancel_ = cancel;
    running_ = true;
    // A Stop that came before Run had a context to cancel still counts.
    if (stopped_) cancel();
  }
  struct Exit {
    PersistentSession* s;
    CancelFunc cancel;
    ~Exit() {
      cancel();
      s->conn_provider_.reset();
      s->rec_->JoinQuietBackfill();
      s->setState(kConnDisconnected, "");
      {
        std::lock_guard lk(s->done_mu_);
        s->done_ = true;
      }
      s->done_cv_.notify_all();
    }
  } on_exit{this, cancel};

  std::string prev_class;
  for (;;) {
    Error park_err;
    for (;;) {
      setState(kConnConnecting, "");
      reconn_->noteTry(clock());
      Error err = runOnce(ctx);
      if (ctx.Done()) return;
      Duration delay;
      std::string cls;
      if (!err) {
        reconn_->resetSchedule();
        delay = reconn_->nextDelay(Duration(0));
      } else if (Is(err, errReconnectRequested)) {
        Logf("session[%lld]: forced reconnect (wake)", ll(account_id_));
        reconn_->resetSchedule();
        delay = reconn_->nextDelay(Duration(0));
      } else if (isDeadSignIn(err)) {
        park_err = err;
        break;
      } else if (isLoginRefused(err) && reconn_->noteLoginRefused()) {
        // A password the server keeps refusing is not retried forever: a
        // lock-out would follow.
        park_err = loginRefusedPark(err);
        break;
      } else if (net::attemptEndOf(err) == net::AttemptEnd::kLater) {
        // The server is there and asked for a later try (busy at its
        // greeting, short of its resources): no outage and no fault of the
        // way to it. It is left alone on the growing schedule (its own
        // Retry-After when longer), the connections it still serves stay,
        // and the status says what it said.
        reconn_->clearLoginRefusals();
        delay = reconn_->nextDelay(reconnectRetryAfter(err));
        Logf("session[%lld]: the mail server asked to try again later: %s; next try in %s", ll(account_id_),
             SanitizeSyncError(err.Message()).c_str(), fmtNextDur(delay).c_str());
        setState(kConnError, err);
        noteSyncHealth(err);
      } else {
        if (!isLoginRefused(err)) reconn_->clearLoginRefusals();
        cls = net::classifyReconnectErr(err);
        bool drain = cls != net::kResolverBrownout;
        delay = reconn_->nextDelay(reconnectRetryAfter(err));
        FailureNote note = reconn_->noteFailure(clock());
        std::string text = SanitizeSyncError(err.Message());
        const char* drain_text = drain ? "true" : "false";
        if (note.report == OutageReport::kFirstFailure) {
          Logf("session[%lld]: provider unreachable (class %s, drain=%s): %s; next try in %s", ll(account_id_),
               cls.c_str(), drain_text, text.c_str(), fmtNextDur(delay).c_str());
        } else if (cls != prev_class) {
          Logf("session[%lld]: reconnect class %s → %s (drain=%s): %s", ll(account_id_),
               prev_class.empty() ? "healthy" : prev_class.c_str(), cls.c_str(), drain_text, text.c_str());
        }
        if (note.report == OutageReport::kSummaryDue) {
          Logf("session[%lld]: still unreachable for %s, %d tries, next in %s (last: %s)", ll(account_id_),
               fmtOutageDur(note.outage).c_str(), note.tries, fmtNextDur(delay).c_str(), text.c_str());
        }
        setState(kConnError, err);
        noteSyncHealth(err);
        if (svc_.Pool) {
          svc_.Pool->MarkAccountPressure(account_id_, delay + std::chrono::seconds(60));
          if (drain) {
            if (int n = svc_.Pool->DrainAccount(account_id_); n > 0) {
              Logf("session[%lld]: drained %d idle pooled conn(s) before reconnect", ll(account_id_), n);
            }
          }
        }
      }
      if (!backoffSleep(ctx, delay)) return;
      prev_class = cls;
    }
    if (!park(ctx, park_err)) return;
    prev_class.clear();
  }
}

namespace {
// One operation record for the monitoring view.
void record(SyncService& svc, int64_t account_id, const char* op, TimePoint start, TimePoint end, const Error& err) {
  if (!svc.Monitor || !svc.DB) return;
  db::SyncEvent ev;
  ev.AccountID = account_id;
  ev.OpType = op;
  ev.StartedAt = FormatRFC3339(start);
  ev.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  ev.Status = err ? "failed" : "success";
  ev.Attempts = 1;
  if (err) {
    ev.ErrorMessage = err.Message();
    ev.ErrorCode = classifySyncHealth(err);
  }
  if (svc.RecordSyncEvent) {
    svc.RecordSyncEvent(std::move(ev));
    return;
  }
  if (auto r = db::InsertSyncEvent(*svc.DB, ev); !r) {
    Logf("monitoring: insert sync event (%s): %s", op, r.error().Message().c_str());
  }
}
}  // namespace

Error PersistentSession::runOnce(const Context& ctx) {
  TimePoint start = clock();
  rec_->OpenFullReconcileGate();
  auto built = svc_.newProvider(account_id_);
  if (!built) {
    record(svc_, account_id_, "connect", start, clock(), built.error());
    return built.error();
  }
  ProviderPtr provider = *built;
  // The connection's own context: ending it ends the watch before the
  // provider closes.
  auto [cctx, ccancel] = WithCancel(ctx);
  // The connect tells the account's watch itself, step by step: reaching
  // the server, then (a server slow to check the password) the wait for
  // its answer to the sign-in, which is no silence.
  const Context unwatched = WithStallWatch(cctx, nullptr);
  Error cerr = runIMAPWithDeadline(
      unwatched, provider, kSessionConnectBound + mailprovider::kSignInAnswerBound,
      "session[" + std::to_string(account_id_) + "] connect",
      [provider, cctx = cctx] { return connectBounded(cctx, *provider, kSessionConnectBound); }, errIMAPOpStalled);
  if (cerr) {
    ccancel();
    Ignore(provider->Close());
    record(svc_, account_id_, "connect", start, clock(), cerr);
    // A connect cut short by the session's own stop is no error to show.
    // The record of the try goes with its text: the window says what it
    // says (a connection closed before the server answered the sign-in is
    // no refused password, whatever the text's "failed to login").
    if (!ctx.Done()) {
      svc_.emit("sync:error",
                Json{{"account_id", account_id_}, {"error", cerr.Message()}, {"outcome", OutcomeJSON(cerr)}});
    }
    return cerr;
  }
  record(svc_, account_id_, "connect", start, clock(), Error());
  // What the page says about an earlier failed connect no longer holds.
  svc_.emit("sync:connected", Json{{"account_id", account_id_}});
  TimePoint connected_at = clock();
  struct Disconnect {
    PersistentSession* s;
    ProviderPtr provider;
    CancelFunc cancel;
    TimePoint at;
    ~Disconnect() {
      cancel();
      s->conn_provider_.reset();
      Ignore(provider->Close());
      record(s->svc_, s->account_id_, "disconnect", at, s->clock(), Error());
    }
  } on_disconnect{this, provider, ccancel, connected_at};
  conn_ctx_ = cctx;
  conn_provider_ = provider;

  if (Error err = svc_.folderSync().syncOnceWithProvider(cctx, account_id_, provider)) {
    if (syncPassFatal(err)) return Wrap("initial catch-up", err);
    Logf("session[%lld]: initial catch-up failed: %s", ll(account_id_), err.Message().c_str());
  }

  std::vector<std::string> names;
  std::vector<int64_t> ids;
  if (Error err = pickWatchFolders(&names, &ids)) {
    Logf("session[%lld]: pick watch folders: %s", ll(account_id_), err.Message().c_str());
    names.clear();
    ids.clear();
  }
  std::shared_ptr<mailprovider::EventQueue> queue;
  if (!names.empty()) {
    // Starting the watch dials, signs in and selects on a connection of its
    // own; it is bounded like any other provider call. The server has just
    // answered this session: a start that waits is mostly the wait for its
    // answer to that sign-in, and is told so.
    WatchedCall starting(cctx, kWatchStartBound, WatchedCall::Kind::kSignIn);
    auto w = runIMAPWithDeadline<std::shared_ptr<mailprovider::EventQueue>>(
        unwatched, provider, kWatchStartBound, "session[" + std::to_string(account_id_) + "] watch",
        [provider, cctx = cctx, names] { return provider->Watch(cctx, names); }, errIMAPOpStalled);
    if (ctx.Done()) {
      starting.Stop();
    } else {
      starting.Ended(w ? Error() : w.error());
    }
    if (w) {
      queue = *w;
    } else if (!Is(w.error(), mailprovider::ErrNotSupported)) {
      Logf("session[%lld]: watch failed: %s; falling back to polling", ll(account_id_), w.error().Message().c_str());
    }
  }
  markIDLEWatched(queue ? ids : std::vector<int64_t>{});
  noteReconnected();
  if (svc_.Pool) svc_.Pool->ClearAccountPressure(account_id_);

  if (queue) {
    Debugf("session[%lld]: push subscription on %d folders", ll(account_id_), static_cast<int>(names.size()));
    setWatchedFolders(names);
    setState(kConnPush, "");
  } else {
    Debugf("session[%lld]: polling every %s", ll(account_id_), FormatDuration(kPollInterval).c_str());
    setWatchedFolders({});
    setState(kConnPoll, "");
  }
  return runLoop(cctx, provider, queue);
}

}  // namespace kestiva::services::sync
