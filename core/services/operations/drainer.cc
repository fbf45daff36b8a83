// The operation drainer. See drainer.h.
#include "core/services/operations/drainer.h"

#include <exception>

#include "core/base/attempt.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/operations/operations.h"
#include "core/db/operations/payloads.h"
#include "core/db/operations/sends.h"
#include "core/services/operations/claims.h"
#include "core/services/operations/errors.h"

namespace kestiva::services::operations {
namespace {

// The outcome slot of one execution, shared with its task so that a late
// result lands in memory that is still alive.
struct ExecSlot {
  std::mutex mu;  // guards result
  std::condition_variable cv;
  std::optional<std::pair<uint64_t, Error>> result;
};

// Waits for the slot's result or the end of `until` (or of `also`, when
// given); true with a result.
bool WaitResult(ExecSlot& slot, const Context& until, const Context* also = nullptr) {
  auto wake = [&slot] {
    { std::lock_guard lk(slot.mu); }
    slot.cv.notify_all();
  };
  auto reg = until.OnCancel(wake);
  std::optional<CancelRegistration> reg_also;
  if (also) reg_also.emplace(also->OnCancel(wake));
  std::unique_lock lk(slot.mu);
  slot.cv.wait(lk, [&] { return slot.result.has_value() || until.Done() || (also && also->Done()); });
  return slot.result.has_value();
}

Error WatchdogError(const std::string& kind, const Error* cut) {
  std::string text = errOpWatchdog.Message() + " (" + kind + ")";
  if (cut) text += ": " + cut->Message();
  return Error::WithCause(text, errOpWatchdog);
}

}  // namespace

std::shared_ptr<OperationDrainer> OperationDrainer::New(std::shared_ptr<OperationsService> svc, DrainerOptions opts) {
  return std::shared_ptr<OperationDrainer>(new OperationDrainer(std::move(svc), std::move(opts)));
}

OperationDrainer::OperationDrainer(std::shared_ptr<OperationsService> svc, DrainerOptions opts)
    : svc_(std::move(svc)),
      opts_(std::move(opts)),
      claim_token_(NewClaimToken()),
      failures_([svc = svc_.get()] { return svc->Events(); }, kFailureWindow, svc_->DB().clock()),
      handover_(static_cast<size_t>(std::max(opts_.workers, 1))) {
  if (opts_.workers < 1) opts_.workers = 1;
}

OperationDrainer::~OperationDrainer() {
  UnregisterClaimant(claim_token_);
  // Every thread holds this object until it returns, so the ones left here
  // have finished their work; the last of them may be running this very
  // destructor and cannot join itself.
  for (auto& t : threads_) {
    if (t.joinable()) t.detach();
  }
}

TimePoint OperationDrainer::now() const { return svc_->DB().clock().Now(); }

void OperationDrainer::Wake() { wake_.Notify(); }

void OperationDrainer::Start(const Context& ctx) {
  if (stopped_.load() || started_.exchange(true)) return;
  db::Database& db = svc_->DB();
  // Rows another drainer of this database still runs (one stopping beside
  // this start, another process) stay its own: only the claims of drainers
  // that are gone are recovered.
  RegisterClaimant(claim_token_);
  const auto held = [](const std::string&, const std::string& claimant) { return ClaimHeldAtStart(claimant); };
  if (auto n = db::ResetInflightOperations(db, held); !n) {
    Logf("drainer: reset inflight ops: %s", n.error().Message().c_str());
  } else if (*n > 0) {
    Logf("drainer: recovered %lld orphaned inflight op(s) → pending", static_cast<long long>(*n));
  }
  if (auto n = db::RequeueRateLimitedFailures(db); !n) {
    Logf("drainer: requeue rate-limited failures: %s", n.error().Message().c_str());
  } else if (*n > 0) {
    Logf("drainer: requeued %lld rate-limited failure(s) → pending", static_cast<long long>(*n));
  }
  if (auto n = db::DropPlaceholderFailedOperations(db); !n) {
    Logf("drainer: drop placeholder failures: %s", n.error().Message().c_str());
  } else if (*n > 0) {
    Logf("drainer: dropped %lld unpropagatable placeholder failure(s)", static_cast<long long>(*n));
  }
  rearmTransientSends(now());
  svc_->undoOwedFailures();

  std::tie(ctx_, cancel_) = WithCancel(ctx);
  std::weak_ptr<OperationDrainer> weak = weak_from_this();
  ctx_.OnCancel([weak] {
        if (auto self = weak.lock()) {
          self->wake_.Notify();
          { std::lock_guard lk(self->idle_mu_); }
          self->idle_cv_.notify_all();
        }
      })
      .Release();

  auto spawn = [this](void (OperationDrainer::*fn)()) {
    auto self = shared_from_this();
    live_->Add();
    std::lock_guard lk(threads_mu_);
    threads_.emplace_back([self, fn] {
      (self.get()->*fn)();
      self->live_->Done();
    });
  };
  for (int i = 0; i < opts_.workers; ++i) spawn(&OperationDrainer::worker);
  spawn(&OperationDrainer::dispatch);
  spawn(&OperationDrainer::gcLoop);
  rearmSentCopies(now());
}

bool OperationDrainer::Stop() {
  if (stopped_.exchange(true)) return true;
  if (cancel_) cancel_();
  wake_.Notify();
  { std::lock_guard lk(idle_mu_); }
  idle_cv_.notify_all();
  handover_.Close();
  {
    std::lock_guard lk(copy_timer_mu_);
    if (copy_timer_) copy_timer_->Stop();
    copy_timer_.reset();
  }
  bool all = live_->WaitFor(opts_.stop_wait);
  // Nothing of this drainer runs its rows any more: a later start may
  // recover them. With a task still running they stay held until it ends.
  if (all) UnregisterClaimant(claim_token_);
  {
    std::lock_guard lk(threads_mu_);
    for (auto& t : threads_) {
      if (!t.joinable()) continue;
      if (all) {
        t.join();
      } else {
        t.detach();
      }
    }
    threads_.clear();
  }
  if (!all) {
    Logf("drainer: stop: tasks still running after %s — left to finish on their own",
         FormatDuration(opts_.stop_wait).c_str());
  }
  failures_.Flush();
  return all;
}

int OperationDrainer::BringForwardWaiting(int64_t account_id) {
  if (stopping()) return 0;
  auto n = db::BringForwardWaitingOperations(svc_->DB(), account_id);
  if (!n) {
    Logf("drainer: bring forward waiting ops of account %lld: %s", static_cast<long long>(account_id),
         n.error().Message().c_str());
    return 0;
  }
  if (*n == 0) return 0;
  Logf("drainer: the server of account %lld answers again — %lld waiting op(s) tried now",
       static_cast<long long>(account_id), static_cast<long long>(*n));
  Wake();
  return static_cast<int>(*n);
}

int OperationDrainer::RequeueAfterSignIn(int64_t account_id, db::SignedInBy by) {
  if (stopping()) return 0;
  // What waited for this sign-in goes now, not at the end of its wait.
  BringForwardWaiting(account_id);
  return requeueSignInFailures(account_id, by);
}

int OperationDrainer::requeueSignInFailures(int64_t account_id, db::SignedInBy by) {
  auto n = db::RequeueSignInFailures(svc_->DB(), account_id, by);
  if (!n) {
    Logf("drainer: requeue ops of account %lld after its sign-in: %s", static_cast<long long>(account_id),
         n.error().Message().c_str());
    return 0;
  }
  if (*n == 0) return 0;
  Logf("drainer: account %lld is signed in again%s — %lld op(s) that failed for want of a sign-in → pending",
       static_cast<long long>(account_id),
       by == db::SignedInBy::kUser       ? ""
       : by == db::SignedInBy::kIncoming ? " at its incoming server"
                                         : " at its outgoing server",
       static_cast<long long>(*n));
  announceRearmed(static_cast<int>(*n));
  return static_cast<int>(*n);
}

void OperationDrainer::noteSignedIn(const db::Operation& op) {
  const bool send = op.Kind == db::kOpSend;
  // Sends and Sent copies dial a connection of their own: their success is
  // a sign-in now. A change goes through a pooled connection, which may
  // have signed in long before; it counts when it had met the refusal.
  const bool fresh = send || op.Kind == db::kOpAppendSent || op.WaitingServer == db::kWaitsForSignIn;
  bool owed = false;
  {
    std::lock_guard lk(sign_in_mu_);
    owed = awaiting_sign_in_.erase(op.AccountID) > 0;
  }
  if (!fresh && !owed) return;
  // Made through the sync server, it signed in to nothing here.
  if (svc_->options().CrossDevice && !svc_->options().ServerPrimary) {
    if (auto a = db::GetAccount(svc_->DB(), op.AccountID); !a || a->CloudMode) return;
  }
  // Only what waited for the sign-in is brought forward: a change waiting
  // out its back-off after its server's own refusal keeps its wait.
  if (auto n = db::BringForwardSignInWaits(svc_->DB(), op.AccountID); n && *n > 0) {
    Logf("drainer: account %lld signed in \xE2\x80\x94 %lld op(s) that waited for the sign-in tried now",
         static_cast<long long>(op.AccountID), static_cast<long long>(*n));
    Wake();
  }
  requeueSignInFailures(op.AccountID, send ? db::SignedInBy::kOutgoing : db::SignedInBy::kIncoming);
  if (fresh && svc_->options().SignedIn) svc_->options().SignedIn(op.AccountID);
}

int OperationDrainer::AccountServedAgain(int64_t account_id) {
  if (stopping()) return 0;
  auto n = db::BringForwardSignInWaits(svc_->DB(), account_id);
  if (!n) {
    Logf("drainer: bring forward the ops of account %lld that waited for a sign-in: %s",
         static_cast<long long>(account_id), n.error().Message().c_str());
    return 0;
  }
  if (*n == 0) return 0;
  Logf("drainer: account %lld is served by the sync server again \xE2\x80\x94 %lld op(s) that waited for a sign-in "
       "tried now",
       static_cast<long long>(account_id), static_cast<long long>(*n));
  Wake();
  return static_cast<int>(*n);
}

// ---------------------------------------------------------------- dispatch

bool OperationDrainer::waitForIdleWorker() {
  std::unique_lock lk(idle_mu_);
  idle_cv_.wait(lk, [&] { return idle_workers_ > 0 || stopping() || ctx_.Done(); });
  return !stopping() && !ctx_.Done();
}

void OperationDrainer::handOver(std::vector<db::Operation> batch) {
  {
    std::unique_lock lk(idle_mu_);
    idle_cv_.wait(lk, [&] { return idle_workers_ > 0 || stopping() || ctx_.Done(); });
    // Stopping: the claimed rows stay in flight until the next start.
    if (stopping() || ctx_.Done()) {
      for (const auto& op : batch) ReleaseClaim(claim_token_, op.ID);
      return;
    }
    --idle_workers_;
  }
  std::vector<std::string> ids;
  for (const auto& op : batch) ids.push_back(op.ID);
  if (!handover_.TrySend(std::move(batch))) {
    for (const auto& id : ids) ReleaseClaim(claim_token_, id);
    std::lock_guard lk(idle_mu_);
    ++idle_workers_;
  }
}

void OperationDrainer::dispatch() {
  db::Database& db = svc_->DB();
  CloudRoute* cloud = svc_->options().CrossDevice;
  while (!stopping() && !ctx_.Done()) {
    if (!waitForIdleWorker()) return;
    auto claimed = db::ClaimNextOperationAny(db, claim_token_);
    if (opts_.on_look) opts_.on_look(claimed && claimed->has_value());
    if (claimed && *claimed) HoldClaim(claim_token_, (*claimed)->ID);
    if (!claimed) {
      Logf("drainer: claim: %s", claimed.error().Message().c_str());
    } else if (*claimed) {
      db::Operation op = std::move(**claimed);
      if (cloud && cloud->cloudTriageBatchable(op)) {
        std::vector<db::Operation> batch{op};
        while (batch.size() < kCloudBatchMax && !stopping()) {
          auto next = db::ClaimNextOperation(db, op.AccountID, claim_token_);
          if (!next || !*next) break;
          HoldClaim(claim_token_, (*next)->ID);
          if (cloud->cloudTriageBatchable(**next)) {
            batch.push_back(std::move(**next));
          } else {
            handOver({std::move(**next)});
          }
        }
        handOver(std::move(batch));
      } else {
        handOver({std::move(op)});
      }
      continue;
    }
    wake_.WaitFor(kIdleTick);
  }
}

void OperationDrainer::worker() {
  {
    std::lock_guard lk(idle_mu_);
    ++idle_workers_;
  }
  idle_cv_.notify_all();
  while (auto batch = handover_.Recv()) {
    // Batches still queued at a stop stay in flight for the next start.
    std::vector<std::string> ids;
    for (const auto& op : *batch) ids.push_back(op.ID);
    if (!stopping() && !ctx_.Done()) runBatch(std::move(*batch));
    // Settled, or left in flight for the next start (or the stale reset).
    for (const auto& id : ids) ReleaseClaim(claim_token_, id);
    {
      std::lock_guard lk(idle_mu_);
      ++idle_workers_;
    }
    idle_cv_.notify_all();
  }
}

void OperationDrainer::runBatch(std::vector<db::Operation> batch) {
  if (batch.size() == 1) {
    run(batch.front());
    return;
  }
  for (const auto& op : batch) svc_->applyAgain(op);
  std::vector<Error> errs;
  try {
    errs = svc_->options().CrossDevice->runCloudTriageBatch(ctx_, batch);
  } catch (const std::exception& e) {
    errs.assign(batch.size(), Errorf("panic in cloud triage batch: %s", e.what()));
  } catch (...) {
    errs.assign(batch.size(), Error::New("panic in cloud triage batch: unknown exception"));
  }
  errs.resize(batch.size(), Error::New("cloud triage batch: no result for the operation"));
  for (size_t i = 0; i < batch.size(); ++i) settle(batch[i], 0, errs[i]);
}

void OperationDrainer::gcLoop() {
  db::Database& db = svc_->DB();
  while (SleepFor(ctx_, kGCPeriod)) {
    if (stopping()) return;
    TimePoint t = now();
    if (auto kept = db::ConfirmedReplyFilesBefore(db, t - kConfirmedSendsKept); !kept) {
      Logf("drainer: gc confirmed replies' files: %s", kept.error().Message().c_str());
    } else {
      for (const auto& ref : *kept) svc_->Files().deleteOutboxRaw(ref);
    }
    if (auto n = db::GCConfirmedOperationsKeepingSends(db, t - kConfirmedKept, t - kConfirmedSendsKept); !n) {
      Logf("drainer: gc confirmed ops: %s", n.error().Message().c_str());
    }
    // A row of this process's drainers that a worker still runs is not
    // stale, however long its try lasts.
    const auto running = [](const std::string& id, const std::string& claimant) {
      return ClaimRunningHere(id, claimant);
    };
    if (auto n = db::ResetStaleInflightOperations(db, t - kStaleInflight, t - kStaleInflightSend, running); !n) {
      Logf("drainer: reset stale inflight ops: %s", n.error().Message().c_str());
    } else if (*n > 0) {
      Logf("drainer: recovered %lld stale inflight op(s) → pending", static_cast<long long>(*n));
      Wake();
    }
    rearmTransientSends(t);
    rearmSentCopies(t);
  }
}

// ---------------------------------------------------------------- run

Result<uint64_t> OperationDrainer::exec(const Context& exec_ctx, const db::Operation& claimed) {
  const db::Operation op = svc_->followStandingCopy(claimed);
  if (svc_->heldForSend(op)) return Fail(errWaitingForSend);
  if (Error wait = svc_->waitsForItsAccount(op)) return Fail(wait);
  const auto& watch = svc_->options().WatchMailServer;
  const Context ctx = watch ? watch(exec_ctx, op.AccountID) : exec_ctx;
  auto no_modseq = [](Error err) -> Result<uint64_t> {
    if (err) return Fail(err);
    return uint64_t{0};
  };
  if (op.Kind == db::kOpMove) return no_modseq(svc_->runMoveOp(ctx, op));
  if (op.Kind == db::kOpSend) return no_modseq(svc_->runSendOp(ctx, op));
  if (op.Kind == db::kOpDelete) return no_modseq(svc_->runDeleteOp(ctx, op));
  if (op.Kind == db::kOpSetFlag) return svc_->runFlagOp(ctx, op);
  if (op.Kind == db::kOpAppendSent) return no_modseq(svc_->runAppendSentOp(ctx, op));
  if (op.Kind == db::kOpSetFlagBulk) return no_modseq(svc_->runBulkFlagOp(ctx, op));
  return Fail(Errorf("unknown op kind %s", Quote(op.Kind).c_str()));
}

void OperationDrainer::run(const db::Operation& op) {
  // A change undone after an earlier failure shows in the window again as
  // its try begins.
  svc_->applyAgain(op);
  const bool send = op.Kind == db::kOpSend;
  // A send does not end with the drainer's context: a quit lets it hear
  // the server's answer first (below).
  auto [exec_ctx, cancel_exec] = WithTimeout(send ? WithoutCancel(ctx_) : ctx_, send ? kSendDeadline : kOpDeadline);
  auto slot = std::make_shared<ExecSlot>();
  auto self = shared_from_this();
  live_->Add();
  std::thread([self, exec_ctx = exec_ctx, op = db::Operation(op), slot]() mutable {
    std::pair<uint64_t, Error> out;
    try {
      auto r = self->exec(exec_ctx, op);
      out = r ? std::make_pair(*r, Error()) : std::make_pair(uint64_t{0}, r.error());
    } catch (const std::exception& e) {
      Logf("drainer: recovered panic in exec op %s (%s): %s\n%s", op.ID.c_str(), op.Kind.c_str(), e.what(),
           "(no stack trace)");
      out = {0, Errorf("panic in op exec (%s): %s", op.Kind.c_str(), e.what())};
    } catch (...) {
      Logf("drainer: recovered panic in exec op %s (%s): %s\n%s", op.ID.c_str(), op.Kind.c_str(), "unknown exception",
           "(no stack trace)");
      out = {0, Errorf("panic in op exec (%s): unknown exception", op.Kind.c_str())};
    }
    {
      std::lock_guard lk(slot->mu);
      slot->result = std::move(out);
    }
    slot->cv.notify_all();
    std::shared_ptr<WaitGroup> live = self->live_;
    self.reset();
    exec_ctx = Context();
    op = db::Operation();
    slot.reset();
    live->Done();
  }).detach();

  // Cut by the stop, not by the operation. A send that surely went nowhere
  // waits as pending; anything else stays in flight for the next start
  // (where a send only runs its Sent check).
  auto leave_for_next_start = [&](const Error* cut) {
    if (send && cut && *cut && !Is(*cut, errSendOutcomeUnknown)) {
      Ignore(db::ReturnOperationToPending(svc_->DB(), op.ID));
      return;
    }
    Logf("drainer: op %s (%s) cut by shutdown — left in flight for the next start", op.ID.c_str(), op.Kind.c_str());
  };
  uint64_t mod_seq = 0;
  Error err;
  bool got = WaitResult(*slot, exec_ctx, &ctx_);
  if (!got && send && ctx_.Done() && !exec_ctx.Done()) {
    // A quit while a message is being handed over: the server's answer is
    // waited for, within a bound, so that a message it took is recorded as
    // sent instead of ending as one whose outcome is unknown.
    auto [linger, cancel_linger] = WithTimeout(WithClock(Context(), ctx_.clock()), opts_.send_stop_wait);
    got = WaitResult(*slot, linger, &exec_ctx);
    cancel_linger();
  }
  if (got) {
    std::tie(mod_seq, err) = *slot->result;
    if (err && ctx_.Done()) {
      cancel_exec();
      leave_for_next_start(&err);
      return;
    }
    if (err && !Is(err, errSendOutcomeUnknown) && Is(exec_ctx.Err(), kErrDeadlineExceeded)) {
      err = WatchdogError(op.Kind, &err);
    }
  } else if (ctx_.Done()) {
    cancel_exec();
    auto [grace, cancel_grace] = WithTimeout(WithClock(Context(), ctx_.clock()), kSendResultGrace);
    bool got = WaitResult(*slot, grace);
    cancel_grace();
    if (!got || slot->result->second) {
      leave_for_next_start(got ? &slot->result->second : nullptr);
      return;
    }
    mod_seq = slot->result->first;
  } else {
    cancel_exec();
    err = WatchdogError(op.Kind, nullptr);
    if (send) {
      // The message may be with the server already: give the send a short
      // grace, and without a result assume the worst.
      auto [grace, cancel_grace] = WithTimeout(WithClock(Context(), ctx_.clock()), kSendResultGrace);
      bool got = WaitResult(*slot, grace);
      cancel_grace();
      if (!got) {
        AttemptOutcome unknown;
        unknown.handed = true;
        err = WithOutcome(errSendOutcomeUnknown, std::move(unknown));
      } else if (!slot->result->second) {
        err = Error();
        mod_seq = slot->result->first;
      } else if (Is(slot->result->second, errSendOutcomeUnknown)) {
        err = slot->result->second;
      }
    }
  }
  settle(op, mod_seq, err);
  cancel_exec();
}

// ---------------------------------------------------------------- settle

void OperationDrainer::settle(const db::Operation& op, uint64_t mod_seq, const Error& err_in) {
  db::Database& db = svc_->DB();
  Error err = err_in;
  if (err && op.Kind == db::kOpSend) {
    // The server's acceptance is on record though the execution ended
    // otherwise (cut by the watchdog after it): the send is sent.
    if (auto accepted = db::SendAccepted(db, op.ID); accepted && *accepted) err = Error();
  }
  const TimePoint t = now();
  const Duration asked_later_for = op.AskedLaterAt == TimePoint{} ? Duration(0) : t - op.AskedLaterAt;
  SettleDecision d =
      DecideSettle(err, op.Kind, op.Attempts, opts_.unattended, op.Claims, RetryPace(), asked_later_for);
  const std::string text = err.Message();
  // The record of how the try ended goes with the row, for the readers
  // after it (Cancel sending, the Outbox, after a restart too).
  const AttemptOutcome* seen = OutcomeOf(err);
  const std::string outcome = seen ? EncodeAttemptOutcome(*seen) : "";
  if (d.call == SettleCall::kRetry || d.call == SettleCall::kRetrySoft) {
    // Look again when the gate opens rather than at the next idle tick. Set
    // before the row changes, so the wake-up cannot miss the gate.
    std::weak_ptr<OperationDrainer> weak = weak_from_this();
    ctx_.clock().AfterFunc(d.gate, [weak] {
      if (auto self = weak.lock()) self->Wake();
    });
  }
  switch (d.call) {
    case SettleCall::kConfirm:
      if (Error e = db::MarkOperationConfirmed(db, op.ID, mod_seq)) {
        Logf("drainer: confirm op %s: %s", op.ID.c_str(), e.Message().c_str());
      }
      svc_->dropDeletedRow(op);
      notify(op);
      noteSignedIn(op);
      break;
    case SettleCall::kDropMoot:
      if (Error e = db::MarkOperationConfirmed(db, op.ID, 0)) {
        Logf("drainer: drop moot op %s: %s", op.ID.c_str(), e.Message().c_str());
      }
      svc_->dropDeletedRow(op);
      Logf("drainer: op %s (%s) target gone locally — dropped as no-op", op.ID.c_str(), op.Kind.c_str());
      notify(op);
      break;
    case SettleCall::kRetrySoft:
      if (d.row == 10 || d.row == 11) {
        // What else the account owes the same server would meet the same
        // closed door: it waits with this one instead of each trying.
        const bool hub = d.row == 10;
        const int server = hub ? db::kWaitsForSyncServer : db::kWaitsForMailServer;
        auto held = db::MarkOperationWaitingForServer(db, op.ID, op.AccountID, server, op.Kind == db::kOpSend, text,
                                                      t + d.gate, outcome);
        const std::string with = held && *held > 0 ? "; " + std::to_string(*held) + " more wait with it" : "";
        Logf("drainer: op %s (%s) waits for the %s of account %lld — next try in %s or when it answers again "
             "(attempt NOT spent%s): %s",
             op.ID.c_str(), op.Kind.c_str(), hub ? "sync server" : "mail server", static_cast<long long>(op.AccountID),
             FormatDuration(d.gate).c_str(), with.c_str(), text.c_str());
        // The Outbox shows what waits; a row already shown as waiting for
        // that server has nothing new to show at each look.
        if (events::Emitter* ev = svc_->Events(); ev && op.WaitingServer != server) {
          ev->Emit("operations:changed",
                   Json{{"account_id", op.AccountID}, {"waiting", 1 + (held ? *held : 0)}, {"kind", op.Kind}});
        }
        break;
      }
      if (d.row == 13) {
        // What else of the account would meet the same sign-in (its other
        // sends for a send, its other changes for a change) waits with it.
        auto held = db::MarkOperationWaitingForServer(db, op.ID, op.AccountID, db::kWaitsForSignIn,
                                                      op.Kind == db::kOpSend, text, t + d.gate, outcome);
        {
          std::lock_guard lk(sign_in_mu_);
          awaiting_sign_in_.insert(op.AccountID);
        }
        const std::string with = held && *held > 0 ? "; " + std::to_string(*held) + " more wait with it" : "";
        Logf("drainer: op %s (%s) of account %lld waits for a sign-in — next try in %s or when the account signs in "
             "again (attempt NOT spent%s): %s",
             op.ID.c_str(), op.Kind.c_str(), static_cast<long long>(op.AccountID), FormatDuration(d.gate).c_str(),
             with.c_str(), text.c_str());
        if (events::Emitter* ev = svc_->Events(); ev && op.WaitingServer != db::kWaitsForSignIn) {
          ev->Emit("operations:changed",
                   Json{{"account_id", op.AccountID}, {"waiting", 1 + (held ? *held : 0)}, {"kind", op.Kind}});
        }
        break;
      }
      Ignore(db::MarkOperationRetrySoft(db, op.ID, text, t + d.gate, outcome));
      if (d.row == 6) {
        Logf("drainer: op %s (%s) overloaded — cooling down %s (attempt NOT spent): %s", op.ID.c_str(), op.Kind.c_str(),
             FormatDuration(d.gate).c_str(), text.c_str());
      }
      break;
    case SettleCall::kRetry:
      if (d.row == 12) {
        // The server is there and asked for later: what else the account
        // owes it waits with this one rather than pressing it too.
        const bool hub = serverOfTry(err) == AwayServer::kSyncServer;
        auto held = db::MarkOperationAskedLater(db, op.ID, op.AccountID,
                                                hub ? db::kWaitsForSyncServer : db::kWaitsForMailServer,
                                                op.Kind == db::kOpSend, text, t + d.gate, outcome);
        const std::string with = held && *held > 0 ? "; " + std::to_string(*held) + " more wait with it" : "";
        Logf("drainer: op %s (%s) — the %s asked to try later (attempt %d, asked since %s), next try in %s or when "
             "the account connects again%s: %s",
             op.ID.c_str(), op.Kind.c_str(), hub ? "sync server" : "mail server", op.Attempts + 1,
             FormatDuration(asked_later_for).c_str(), FormatDuration(d.gate).c_str(), with.c_str(), text.c_str());
        // The Outbox says when the next try is, which each answer moves.
        if (events::Emitter* ev = svc_->Events()) {
          ev->Emit("operations:changed",
                   Json{{"account_id", op.AccountID}, {"waiting", 1 + (held ? *held : 0)}, {"kind", op.Kind}});
        }
        break;
      }
      Ignore(db::MarkOperationRetry(db, op.ID, text, t + d.gate, outcome));
      if (d.row == 5) {
        Logf("drainer: send op %s cut off by the watchdog (attempt %d) — retry in %s after a Sent check: %s",
             op.ID.c_str(), op.Attempts + 1, FormatDuration(d.gate).c_str(), text.c_str());
      } else if (d.row == 7) {
        Logf("drainer: op %s (%s) transient error (attempt %d), retry in %s: %s", op.ID.c_str(), op.Kind.c_str(),
             op.Attempts + 1, FormatDuration(d.gate).c_str(), text.c_str());
      } else {
        if (d.retry_exhausted) notifyRetryExhausted(op, err);
        Logf("drainer: op %s (%s) still failing after %d attempt(s) — slow retry in %s: %s", op.ID.c_str(),
             op.Kind.c_str(), op.Attempts + 1, FormatDuration(d.gate).c_str(), text.c_str());
      }
      break;
    case SettleCall::kFail:
      failOp(op, op.Attempts + 1, err);
      break;
  }
  // A claim passes over a message while one of its operations is in flight:
  // the next one, queued meanwhile (a second device's change of the same
  // message), goes now rather than at the next idle tick.
  if (auto waiting = db::HasPendingOperationFor(db, op.EmailID); waiting && *waiting) Wake();
  svc_->noteSettled();
  if (opts_.on_settled) opts_.on_settled(op, err);
}

void OperationDrainer::failOp(const db::Operation& op, int attempt, const Error& err) {
  if (op.Kind == db::kOpSend && !Is(err, errSendOutcomeUnknown)) {
    if (auto p = db::ParseSendPayload(op.Payload); p && p->HandedReply) {
      // Another device's reply: that device hears of the failure and undoes
      // the answer there; any new try is its own, with the answer it holds
      // then. Kept here, even for a moment as a failed row, an account's
      // start or a retry could mail an answer the invitation no longer
      // reads.
      svc_->dropHandedReply(op);
      Logf("drainer: op %s (send) FAILED after %d attempt(s): %s \xE2\x80\x94 a reply to %s that another device "
           "handed over: dropped here, that device sends it again",
           op.ID.c_str(), attempt, err.Message().c_str(), Quote(p->HandedReply->ICalUID).c_str());
      notify(op);
      notifyFailed(op, err);
      return;
    }
  }
  const AttemptOutcome* seen = OutcomeOf(err);
  Ignore(db::MarkOperationFailed(svc_->DB(), op.ID, err.Message(), seen ? EncodeAttemptOutcome(*seen) : ""));
  Logf("drainer: op %s (%s) FAILED after %d attempt(s): %s", op.ID.c_str(), op.Kind.c_str(), attempt,
       err.Message().c_str());
  // An invitation's reply that may have reached the organiser keeps its
  // answer: the invitation must not read unanswered while the organiser
  // holds it. The user decides from the Outbox.
  if (!Is(err, errSendOutcomeUnknown) && !revertRSVPIfAny(op)) {
    // A later answer to the invitation stands: this reply has nothing left
    // to say, and nothing the user could retry.
    if (Error e = db::MarkOperationConfirmed(svc_->DB(), op.ID, 0)) {
      Logf("drainer: drop moot op %s: %s", op.ID.c_str(), e.Message().c_str());
    }
    if (auto p = db::ParseSendPayload(op.Payload); p && !p->RawRef.empty()) svc_->Files().deleteOutboxRaw(p->RawRef);
    Logf("drainer: op %s (%s) answered an invitation answered again since \xE2\x80\x94 dropped", op.ID.c_str(),
         op.Kind.c_str());
    notify(op);
    return;
  }
  // The window shows the message as the server has it again.
  svc_->undoFailedChange(op);
  if (op.Kind == db::kOpAppendSent) {
    // Its next try is timed from now. The user heard of it the first time;
    // a try again that fails too stays in the list without a new notice.
    rearmSentCopies(now());
    if (op.Rearms > 0) return;
  }
  notifyFailed(op, err);
}

bool OperationDrainer::revertRSVPIfAny(const db::Operation& op) {
  if (op.Kind != db::kOpSend || !svc_->options().RevertCalendarRSVP) return true;
  auto payload = db::ParseSendPayload(op.Payload);
  if (!payload || !payload->RSVP) return true;
  return svc_->options().RevertCalendarRSVP(*payload);
}

void OperationDrainer::notify(const db::Operation& op) {
  if (op.Kind == db::kOpSend && !op.RFCMessageID.empty()) {
    if (Error e = db::ReleaseHeldOps(svc_->DB(), op.AccountID, op.RFCMessageID)) {
      Logf("drainer: release ops held for send %s: %s", op.RFCMessageID.c_str(), e.Message().c_str());
    } else {
      Wake();
    }
  }
  if (events::Emitter* ev = svc_->Events()) {
    ev->Emit("operations:changed",
             Json{{"account_id", op.AccountID}, {"batch_id", op.BatchID}, {"kind", op.Kind}, {"email_id", op.EmailID}});
  }
}

void OperationDrainer::notifyRetryExhausted(const db::Operation& op, const Error& err) {
  if (events::Emitter* ev = svc_->Events()) {
    ev->Emit(
        "operations:retry_exhausted",
        Json{{"account_id", op.AccountID}, {"kind", op.Kind}, {"email_id", op.EmailID}, {"detail", err.Message()}});
  }
}

void OperationDrainer::notifyFailed(const db::Operation& op, const Error& err) {
  if (!svc_->Events()) return;
  failures_.Add(failureItem(op, err));
}

}  // namespace kestiva::services::operations
