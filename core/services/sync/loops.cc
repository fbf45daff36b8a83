// The push and poll loops of a connected session: they serve the watch's
// events, the session's signals, the poll ticker and the reconcile cadence
// until the connection has to be rebuilt.
//
// Everything a loop waits for lands in the session's mailbox: the signals
// set flags there, the timers set flags there, and a small pump task moves
// the provider's events there one at a time (so the provider's bounded
// queue stays the buffer and drops, as it should, when the loop is busy).
#include <algorithm>
#include <cctype>
#include <future>
#include <typeinfo>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/folders.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/message_state.h"
#include "core/db/operations/masks.h"
#include "core/db/operations/operations.h"
#include "core/db/sqlite/database.h"
#include "core/services/sync/internal.h"
#include "core/services/sync/sync_service.h"

namespace kestiva::services::sync {

using internal::ll;

namespace {

using internal::excludedType;
using internal::isSocketless;

// The session's connection is closed or stuck, whichever step found out.
bool connectionGone(const Error& err) {
  // Used for events: a true result ends the loop so that the connection is rebuilt, a false one is
  // logged and the loop goes on.
  return isStallOrDead(err) || syncPassFatal(err) || Is(err, errReconcileStalled);
}

// A one-shot or repeating timer on a clock; its callback holds only what
// it was given, so it may fire after the loop that made it has ended.
class LoopTimer {
 public:
  LoopTimer(Clock& clock, Duration d, bool repeat, std::function<void()> fire)
      : core_(std::make_shared<Core>(clock, d, repeat, std::move(fire))) {
    arm(core_);
  }
  // Sets stopped under the lock, so a callback that has not passed its own check yet does nothing,
  // and stops the timer after releasing the lock, so a callback waiting for mu is not held up. A
  // fire already past the check may still run after this returns.
  ~LoopTimer() {
    std::shared_ptr<Timer> t;
    {
      std::lock_guard lk(core_->mu);
      core_->stopped = true;
      t = std::move(core_->timer);
    }
    if (t) t->Stop();
  }
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

 private:
  struct Core {
    Core(Clock& c, Duration d, bool r, std::function<void()> f) : clock(c), period(d), repeat(r), fire(std::move(f)) {}
    std::mutex mu;  // guards timer, stopped
    // Held by reference, so the clock must outlive the timer and callbacks in progress.
    Clock& clock;
    const Duration period;
    const bool repeat;
    const std::function<void()> fire;
    std::shared_ptr<Timer> timer;
    bool stopped = false;
  };
  // Starts one wait of the period. A repeating timer arms itself again after fire returns, so its
  // firings never overlap and the time spent in fire is added to the interval.
  static void arm(const std::shared_ptr<Core>& core) {
    // Weak, so a pending timer does not keep a Core alive whose LoopTimer is gone.
    std::weak_ptr<Core> weak = core;
    auto t = core->clock.AfterFunc(core->period, [weak] {
      auto c = weak.lock();
      if (!c) return;
      {
        std::lock_guard lk(c->mu);
        if (c->stopped) return;
      }
      c->fire();
      if (c->repeat) arm(c);
    });
    std::unique_lock lk(core->mu);
    // The destructor may have run between AfterFunc and this lock. It could not have seen the new
    // timer, so that one is stopped here.
    if (core->stopped) {
      lk.unlock();
      t->Stop();
      return;
    }
    core->timer = std::move(t);
  }
  std::shared_ptr<Core> core_;
};

}  // namespace

// One base step for each started dozen of folders, up to the maximum: 12 folders keep the base, 13
// give (13 + 11) / 12 = 2 steps and 25 give 3.
Duration CadenceForFolders(int64_t n) {
  if (n <= 12) return kBaseReconcileCadence;
  int64_t steps = (n + 11) / 12;
  return std::min<Duration>(kBaseReconcileCadence * steps, kMaxReconcileCadence);
}

// Counts the watched folders whose type is not excluded. Without a database, or when the query
// fails, the base cadence applies.
Duration PersistentSession::reconcileCadence() {
  if (!svc_.DB) return kBaseReconcileCadence;
  auto folders = db::GetWatchedFolders(*svc_.DB, account_id_);
  if (!folders) return kBaseReconcileCadence;
  int64_t n = std::count_if(folders->begin(), folders->end(), [](const db::Folder& f) { return !excludedType(f); });
  Duration d = CadenceForFolders(n);
  if (d != kBaseReconcileCadence) {
    Debugf("session[%lld]: reconcile cadence backed off to %s (%lld background folders)", ll(account_id_),
           FormatDuration(d).c_str(), ll(n));
  }
  return d;
}

Duration PersistentSession::initialReconcileWait(const ProviderPtr& provider) {
  // Spreads the sessions of a launch over four slots by account id: account 8 waits 2 s, account 7
  // waits 2 + 3 × 1.5 = 6.5 s. Accounts four apart share a slot.
  if (svc_.inLaunchCatchup(account_id_) && isSocketless(provider.get())) {
    return std::chrono::milliseconds(2000) + std::chrono::milliseconds(1500) * (account_id_ % 4);
  }
  // A program test's pace shortens this wait as it does the reconnects: a
  // session that came back sees the whole mailbox again as soon.
  const double pace = svc_.ReconnectPace();
  if (pace == 1.0) return kInitialReconcileWait;
  return Duration(static_cast<int64_t>(static_cast<double>(kInitialReconcileWait.count()) * pace));
}

// Hands back one wake at a time and clears its flag, so what stays set is served by later calls in
// the same order of rank. A flag set twice before it is read gives one wake. Without push, events
// are not looked at. The event pointer is written for kEvent only.
PersistentSession::Wake PersistentSession::waitAny(const Context& ctx, bool push,
                                                   mailprovider::ProviderEventPtr* event) {
  std::unique_lock lk(box_->mu);
  for (;;) {
    if (ctx.Done()) return Wake::kDone;
    Mailbox& b = *box_;
    // Stopping requests first, then what the user or the server asked for,
    // then the clocks.
    if (b.reconnect) {
      b.reconnect = false;
      return Wake::kReconnect;
    }
    if (push && !b.events.empty()) {
      *event = std::move(b.events.front());
      b.events.pop_front();
      lk.unlock();
      box_->cv.notify_all();  // the pump may hand over the next one
      return Wake::kEvent;
    }
    // Checked after the queue, so an event delivered before the close is still handled.
    if (push && b.events_closed) return Wake::kEventsClosed;
    if (b.trigger) {
      b.trigger = false;
      return Wake::kTrigger;
    }
    if (b.reconcile_now) {
      b.reconcile_now = false;
      return Wake::kReconcileNow;
    }
    if (b.initial) {
      b.initial = false;
      return Wake::kInitial;
    }
    if (b.cadence) {
      b.cadence = false;
      return Wake::kCadence;
    }
    if (b.poll) {
      b.poll = false;
      return Wake::kPoll;
    }
    if (b.look) {
      b.look = false;
      return Wake::kLook;
    }
    // Set and cleared under mu, so another holder of the lock sees true only while the loop is
    // waiting or about to resume.
    b.idle = true;
    box_->cv.wait(lk);
    b.idle = false;
  }
}

// Runs until the context ends, which returns an empty error, or until the connection must be
// rebuilt, which returns the reason. A null queue means there is no push: the poll ticker takes
// the place of the pump.
Error PersistentSession::runLoop(const Context& ctx, const ProviderPtr& provider,
                                 std::shared_ptr<mailprovider::EventQueue> queue) {
  const bool push = queue != nullptr;
  auto box = box_;
  uint64_t gen;
  {
    std::lock_guard lk(box->mu);
    // Timers and pumps of an earlier loop may still run. They compare their own generation with
    // this one and drop out, so they cannot set flags in the new loop.
    gen = ++box->generation;
    // Only what belongs to one connection is cleared. The flags reconnect, trigger and
    // reconcile_now are left alone, so a request raised before this point is kept.
    box->cadence = box->poll = box->initial = box->events_closed = box->look = false;
    box->events.clear();
  }
  // Without this, waitAny would sleep on its condition variable and miss the cancellation.
  auto reg = ctx.OnCancel([box] { box->Notify(); });
  auto flag = [box, gen](bool Mailbox::*f) {
    return [box, gen, f] {
      {
        std::lock_guard lk(box->mu);
        if (box->generation != gen) return;
        (*box).*f = true;
      }
      box->cv.notify_all();
    };
  };

  // Read once per loop: a change in the number of folders takes effect with the next loop.
  Duration cadence = reconcileCadence();
  reconcileCadenceNanos_.store(cadence.count());
  Clock& clk = ctx.clock();
  LoopTimer cadence_ticker(clk, cadence, true, flag(&Mailbox::cadence));
  LoopTimer initial_timer(clk, initialReconcileWait(provider), false, flag(&Mailbox::initial));
  std::optional<LoopTimer> poll_ticker;
  if (!push) poll_ticker.emplace(clk, kPollInterval, true, flag(&Mailbox::poll));
  // A connection that idles hears nothing of a link gone away, nor of its
  // return: while something waits for the server, it is asked.
  std::optional<LoopTimer> look_ticker;
  if (!isSocketless(provider.get())) look_ticker.emplace(clk, kLookWhileWaiting, true, flag(&Mailbox::look));

  // The pump: one event at a time from the provider's queue into the
  // mailbox; it ends with the loop's context.
  auto [pctx, pcancel] = WithCancel(ctx);
  std::jthread pump;
  if (push) {
    pump = std::jthread([box, gen, queue, pctx = pctx] {
      // Registered before the mailbox lock is ever held here: a callback
      // on an ended context runs at once and takes that lock itself.
      auto reg = pctx.OnCancel([box] { box->Notify(); });
      for (;;) {
        auto ev = queue->Recv(pctx);
        std::unique_lock lk(box->mu);
        if (box->generation != gen) return;
        // An empty result means either the context ended or the queue closed. The check of pctx
        // tells them apart, as only a closed queue must wake the loop with kEventsClosed.
        if (!ev) {
          if (pctx.Done()) return;
          box->events_closed = true;
          lk.unlock();
          box->cv.notify_all();
          return;
        }
        box->events.push_back(std::move(*ev));
        box->cv.notify_all();
        // The pop in waitAny empties the deque and notifies, which releases this wait. The other
        // two conditions let the pump leave when the loop ends with an event nobody took.
        box->cv.wait(lk, [&] { return box->events.empty() || pctx.Done() || box->generation != gen; });
        if (pctx.Done() || box->generation != gen) return;
      }
    });
  }
  // Cancels before joining. The jthread's own destructor would join too, but the pump takes no
  // stop token and could sit in Recv until the context ended. The guard is declared last, so it
  // runs before the timers and the cancel registration go.
  struct StopPump {
    CancelFunc cancel;
    std::jthread& t;
    ~StopPump() {
      cancel();
      if (t.joinable()) t.join();
    }
  } stop_pump{pcancel, pump};

  for (;;) {
    mailprovider::ProviderEventPtr event;
    const Wake wake = waitAny(ctx, push, &event);
    switch (wake) {
      case Wake::kDone:
        return Error();
      case Wake::kReconnect:
        return errReconnectRequested;
      case Wake::kEventsClosed:
        return Error::New("watch channel closed");
      case Wake::kEvent:
        if (Error err = handleEvent(ctx, provider, *event)) {
          if (ctx.Done()) return Error();
          // The server went away under both connections (a restart, say):
          // dialled again now, not at the next reconcile minutes later.
          if (connectionGone(err)) return Wrap("push", err);
          Logf("session[%lld]: handle event: %s", ll(account_id_), err.Message().c_str());
        }
        break;
      // Both run the same full reconcile; only the log text differs. A stalled or closed
      // connection ends the loop, and other failures are logged and left to the next cadence tick.
      case Wake::kCadence:
      case Wake::kInitial: {
        const bool initial = wake == Wake::kInitial;
        Error err = reconcileAllBounded(ctx, provider);
        if (!err) break;
        if (ctx.Done()) return Error();
        if (isConnClosedErr(err) || Is(err, errReconcileStalled)) return Wrap("reconcile", err);
        Logf(initial ? "session[%lld]: initial reconcile failed: %s" : "session[%lld]: reconcile failed: %s",
             ll(account_id_), err.Message().c_str());
        break;
      }
      case Wake::kReconcileNow: {
        Error err = reconcileAllBounded(ctx, provider);
        if (!err) break;
        if (ctx.Done()) return Error();
        if (isConnClosedErr(err) || Is(err, errReconcileStalled)) return Wrap("push reconcile", err);
        Logf("session[%lld]: push reconcile failed: %s", ll(account_id_), err.Message().c_str());
        break;
      }
      // The poll ticker runs only without push, while a trigger can come in either mode. Both make
      // one sync pass over the provider already connected.
      case Wake::kTrigger:
      case Wake::kPoll: {
        const bool poll = wake == Wake::kPoll;
        Error err = svc_.folderSync().syncOnceWithProvider(ctx, account_id_, provider);
        if (!err) break;
        if (ctx.Done()) return Error();
        const char* what = poll ? "poll sync" : "triggered sync";
        if (syncPassFatal(err)) return Wrap(what, err);
        Logf("session[%lld]: %s failed: %s", ll(account_id_), what, err.Message().c_str());
        break;
      }
      case Wake::kLook: {
        if (!svc_.DB) break;
        // A failed lookup counts as nothing waiting, so the ping is skipped until the next tick.
        auto waiting = db::HasWaitingOperations(*svc_.DB, account_id_);
        if (!waiting || !*waiting) break;
        // Under the session's watch: an answer after the server was away
        // brings what waits forward; no answer tells the page it is not
        // answering, and the cut connection is dialled again.
        Error err = runIMAPWithDeadline(
            ctx, provider, kLookBound, "session[" + std::to_string(account_id_) + "] look",
            [provider, ctx] { return provider->Ping(ctx); }, errIMAPOpStalled);
        if (!err) break;
        if (ctx.Done()) return Error();
        return Wrap("look", err);
      }
      case Wake::kNone:
        break;
    }
  }
}

// Runs a full reconcile under a time limit, in one of two ways. A socketless provider runs it
// here, with a deadline on its context. One with a socket goes through runIMAPWithDeadline, where
// a stall comes back as errReconcileStalled and makes the loop reconnect.
Error PersistentSession::reconcileAllBounded(const Context& ctx, const ProviderPtr& provider) {
  std::function<void()> release;
  const bool socketless = isSocketless(provider.get());
  if (!didInitialReconcile_) {
    // Set before the slot is asked for, so each session tries for one at most once, on its first
    // reconcile. If no slot is granted, the reconcile goes ahead without one.
    didInitialReconcile_ = true;
    if (!socketless) {
      auto [rel, ok] = svc_.acquireInitialSyncSlot(ctx);
      if (ok) release = rel;
    }
  }
  struct Release {
    std::function<void()>& f;
    ~Release() {
      if (f) f();
    }
  } on_exit{release};

  if (socketless) {
    TimePoint start = clock();
    Context bctx = mailprovider::WithBackgroundPriority(ctx);
    auto [dctx, dcancel] = WithTimeout(bctx, kSocketlessReconcileLimit);
    Error err = rec_->reconcileAll(dctx, provider);
    // Tells this limit from a cancelled caller: dctx ran out of time while ctx is still alive.
    bool timed_out = Is(dctx.Err(), kErrDeadlineExceeded) && !ctx.Done();
    dcancel();
    if (timed_out) {
      // Running out of time is not reported as an error. The sync pass that follows uses bctx,
      // which does not carry the expired deadline, and its failure is logged only.
      err = Error();
      Logf("session[%lld]: socketless reconcile exceeded %s (elapsed %s); running catch-up sync", ll(account_id_),
           FormatDuration(kSocketlessReconcileLimit).c_str(),
           FormatDuration(std::chrono::round<std::chrono::seconds>(clock() - start)).c_str());
      if (Error e = svc_.folderSync().syncOnceWithProvider(bctx, account_id_, provider)) {
        Logf("session[%lld]: catch-up sync after reconcile timeout: %s", ll(account_id_), e.Message().c_str());
      }
    } else if (!err) {
      rec_->maybeQuietBackfill(ctx);
    }
    return err;
  }

  // The reconcile may be abandoned by its deadline; it keeps the session
  // alive, and the next reconcile waits for it to have let go of the
  // session's reconcile state.
  auto self = shared_from_this();
  auto finished = std::make_shared<std::promise<void>>();
  auto fut = finished->get_future();
  auto [rctx, rcancel] = WithCancel(ctx);
  Error err = runIMAPWithDeadline(
      rctx, provider, kSocketReconcileLimit, "session[" + std::to_string(account_id_) + "] reconcile",
      [self, provider, rctx = rctx, finished] {
        Error e = self->rec_->reconcileAll(rctx, provider);
        finished->set_value();
        return e;
      },
      errReconcileStalled);
  rcancel();
  // After a normal finish the promise is already set and this returns at once. An abandoned
  // reconcile gets up to 30 seconds more, then the session goes on regardless.
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    Logf("session[%lld]: abandoned reconcile still running after its connection closed", ll(account_id_));
  }
  if (!err) rec_->maybeQuietBackfill(ctx);
  return err;
}

Result<folders::counts> PersistentSession::reconcileFolderBounded(const Context& ctx, const ProviderPtr& provider,
                                                                  const db::Folder& folder) {
  if (isSocketless(provider.get())) {
    auto [dctx, dcancel] = WithTimeout(ctx, kSocketlessReconcileLimit);
    auto r = rec_->reconcileFolder(dctx, provider, folder);
    bool timed_out = !r && Is(dctx.Err(), kErrDeadlineExceeded) && !ctx.Done();
    dcancel();
    if (timed_out) {
      Logf("session[%lld]: targeted reconcile of %s exceeded %s; resuming next tick", ll(account_id_),
           Quote(folder.RemoteName).c_str(), FormatDuration(kSocketlessReconcileLimit).c_str());
      // Zero counts rather than an error, so the caller sees no change and keeps the connection.
      return folders::counts{};
    }
    return r;
  }
  auto self = shared_from_this();
  auto [rctx, rcancel] = WithCancel(ctx);
  auto r = runIMAPWithDeadline<folders::counts>(
      rctx, provider, kSocketReconcileLimit,
      "session[" + std::to_string(account_id_) + "] reconcile " + Quote(folder.RemoteName),
      [self, provider, rctx = rctx, folder] { return self->rec_->reconcileFolder(rctx, provider, folder); },
      errReconcileStalled);
  rcancel();
  return r;
}

void PersistentSession::emitNew(const nlohmann::json& payload) {
  svc_.emit("emails:new", payload);
  svc_.markDirty(account_id_);
}

// Handles one event by its dynamic type. A returned error that connectionGone accepts ends the
// loop; another one is logged there. Without a database, events are dropped.
Error PersistentSession::handleEvent(const Context& ctx, const ProviderPtr& provider,
                                     const mailprovider::ProviderEvent& event) {
  if (!svc_.DB) return Error();
  db::Database& store = *svc_.DB;
  if (const auto* e = dynamic_cast<const mailprovider::EventNewMessages*>(&event)) {
    auto folder = db::GetFolderByRemoteName(store, account_id_, e->Folder);
    if (!folder) return folder.error();
    auto account = db::GetAccount(store, account_id_);
    if (!account) return account.error();
    folders::FolderOutcome out = svc_.folderSync().syncFolder(ctx, provider, *account, *folder);
    // Stored messages are announced even when the sync also returned an error, since they are in
    // the database by then.
    if (out.stored > 0) {
      emitNew(Json{{"account_id", account_id_}, {"count", out.stored}});
      if (svc_.BackfillKick) svc_.BackfillKick(account_id_, out.stored);
    }
    return out.err;
  }
  if (const auto* e = dynamic_cast<const mailprovider::EventConnectionLost*>(&event)) {
    // A loss with no folder named concerns the whole watch and is returned. One that names a
    // folder is repaired here by reconciling that folder.
    if (e->Folder.empty()) return e->Err ? e->Err : Error::New("watch ended");
    Debugf("session[%lld]: idle dropped on %s (provider auto-retrying): %s", ll(account_id_), Quote(e->Folder).c_str(),
           e->Err.Message().c_str());
    auto watched = db::GetWatchedFolders(store, account_id_);
    if (!watched) return Error();
    auto it =
        std::find_if(watched->begin(), watched->end(), [&](const db::Folder& f) { return f.RemoteName == e->Folder; });
    if (it == watched->end()) return Error();
    auto c = reconcileFolderBounded(ctx, provider, *it);
    if (!c) {
      if (connectionGone(c.error())) return Wrap("reconcile " + Quote(e->Folder) + " after the push connection dropped", c.error());
      Logf("session[%lld]: reconcile %s after drop: %s", ll(account_id_), Quote(e->Folder).c_str(),
           c.error().Message().c_str());
      return Error();
    }
    if (c->del > 0 || c->rcv > 0 || c->add > 0 || c->fc > 0) {
      emitNew(Json{{"account_id", account_id_}, {"reason", "reconcile"}});
      if (c->add > 0 && svc_.BackfillKick) svc_.BackfillKick(account_id_, c->add);
    }
    return Error();
  }
  if (const auto* e = dynamic_cast<const mailprovider::EventStateChanged*>(&event)) {
    if (e->MessageID.empty()) return Error();
    auto row = db::GetEmailDBByProviderMessageID(store, account_id_, e->MessageID);
    if (!row || !*row) return Error();
    // The report may be older than the user's last change of a mark here
    // (on a busy machine the report of this device's previous change of
    // the mark comes late): a mark whose change the server has not
    // confirmed yet stays as the user left it, as the reconcile holds it,
    // and so does one the server confirmed at a later modification
    // sequence than the report's.
    folders::OpMask open;
    const auto ops = svc_.OpenOps ? svc_.OpenOps : folders::NewStoreOpenOps(svc_.DB);
    if (auto masks = ops->OpenOpsForEmails({(*row)->ID}); !masks) {
      Logf("session[%lld]: open-ops lookup for %s failed: %s (applying the server's marks)", ll(account_id_),
           (*row)->ID.c_str(), masks.error().Message().c_str());
    } else if (auto it = masks->find((*row)->ID); it != masks->end()) {
      open = it->second;
    }
    db::MarkModSeqs confirmed;
    if (e->ModSeq > 0) {
      if (auto seqs = db::ConfirmedMarkModSeqs(store, (*row)->ID); seqs) {
        confirmed = *seqs;
      } else {
        Logf("session[%lld]: confirmed-changes lookup for %s failed: %s", ll(account_id_), (*row)->ID.c_str(),
             seqs.error().Message().c_str());
      }
    }
    // If no change is open and the confirmed sequence is 42, a report at 40 is older and the mark
    // stays, while one at 42 or later is applied. The two marks are judged apart, so one may be
    // held while the other changes.
    const bool keep_read = open.Seen || e->ModSeq < confirmed.Seen;
    const bool keep_flagged = open.Flagged || e->ModSeq < confirmed.Flagged;
    bool wrote = false;
    // An unset mark was not part of the report. An equal one is skipped, so a repeated report
    // writes and announces nothing.
    if (e->IsRead && *e->IsRead != (*row)->IsRead && !keep_read) {
      Logf(
          "is_read write [IDLE/EventStateChanged]: email=%s acct=%lld folder=%s local=%s → server=%s "
          "(state-changed-elsewhere)",
          (*row)->ID.c_str(), ll(account_id_), Quote(e->Folder).c_str(), (*row)->IsRead ? "true" : "false",
          *e->IsRead ? "true" : "false");
      if (Error err = db::SetEmailReadState(store, (*row)->ID, *e->IsRead)) return err;
      wrote = true;
    }
    if (e->Flagged && *e->Flagged != (*row)->IsImportant && !keep_flagged) {
      if (Error err = db::MarkEmailImportant(store, (*row)->ID, *e->Flagged)) return err;
      wrote = true;
    }
    if (wrote) {
      emitNew(Json{{"account_id", account_id_}, {"reason", "flags"}});
      if (svc_.PostSyncHook) svc_.PostSyncHook(account_id_);
    }
    return Error();
  }
  if (const auto* e = dynamic_cast<const mailprovider::EventMessageGone*>(&event)) {
    Debugf("session[%lld]: message-gone in %s (will reconcile next pass)", ll(account_id_), Quote(e->Folder).c_str());
    // No row is removed here; listeners are told at once and the removal is left to a reconcile.
    emitNew(Json{{"account_id", account_id_}, {"reason", "expunge"}});
    if (svc_.PostSyncHook) svc_.PostSyncHook(account_id_);
    return Error();
  }
  Debugf("session[%lld]: unknown event type %s", ll(account_id_), typeid(event).name());
  return Error();
}

// Picks the first inbox by name or type and stops there, so both lists hold one entry at most and
// stay parallel. An empty result with no error is possible: without a database, with no inbox
// watched, or when the inbox has no remote name.
Error PersistentSession::pickWatchFolders(std::vector<std::string>* names, std::vector<int64_t>* ids) {
  names->clear();
  ids->clear();
  if (!svc_.DB) return Error();
  auto folders = db::GetWatchedFolders(*svc_.DB, account_id_);
  if (!folders) return folders.error();
  for (const auto& f : *folders) {
    if (excludedType(f)) continue;
    if (EqualFoldASCII(f.RemoteName, "INBOX") || (f.FolderType && *f.FolderType == "inbox")) {
      if (!f.RemoteName.empty()) {
        names->push_back(f.RemoteName);
        ids->push_back(f.ID);
      }
      break;
    }
  }
  return Error();
}

void PersistentSession::markIDLEWatched(const std::vector<int64_t>& ids) {
  if (!svc_.DB) return;
  if (Error err = db::SetIDLEWatchedFolders(*svc_.DB, account_id_, ids)) {
    Logf("session[%lld]: persist idle-watched folders: %s", ll(account_id_), err.Message().c_str());
  }
}

// Serves a waiting reconcile_now signal in the middle of a full pass through the provider's delta,
// if the provider has one. The signal is taken first, so a push arriving during the work sets it
// anew instead of being lost.
void PersistentSession::servicePendingPush(const Context& ctx, const ProviderPtr& provider) {
  if (!dynamic_cast<mailprovider::mailboxDeltaSource*>(provider.get())) return;
  if (!takeSignal(&Mailbox::reconcile_now)) return;
  // A true value set by the running pass must survive this nested call, so the old value is merged
  // back in afterwards.
  bool discarded = rec_->discardedDeltaWindow;
  auto handled = rec_->reconcileViaDelta(mailprovider::WithForegroundPriority(ctx), provider);
  rec_->discardedDeltaWindow = rec_->discardedDeltaWindow || discarded;
  if (!handled) Logf("session[%lld]: push during a full pass: %s", ll(account_id_), handled.error().Message().c_str());
  // A failure and an unhandled delta both fall through and put the signal back.
  if (handled && *handled) return;
  // Served after the running pass instead.
  if (reconn_) reconn_->Wake();
  {
    std::lock_guard lk(box_->mu);
    box_->reconcile_now = true;
  }
  box_->cv.notify_all();
}

void PersistentSession::maybeForwardSyncSentFolders(const Context& ctx, const ProviderPtr& provider,
                                                    const std::vector<db::Folder>& sent) {
  if (sent.empty()) return;
  TimePoint at = clock();
  if (lastSentForwardSyncAt_ && at - *lastSentForwardSyncAt_ < kSentForwardSyncSpacing) return;
  // Stamped before the work, so the spacing counts attempts: a failed one also waits out the
  // interval.
  lastSentForwardSyncAt_ = at;
  if (!svc_.DB) return;
  auto account = db::GetAccount(*svc_.DB, account_id_);
  if (!account) {
    Logf("session[%lld]: sent forward-sync: get account: %s", ll(account_id_), account.error().Message().c_str());
    return;
  }
  for (const auto& f : sent) {
    if (ctx.Done()) return;
    folders::FolderOutcome out = svc_.folderSync().forwardSyncSentIncremental(ctx, provider, *account, f);
    if (out.err) {
      // On a closed connection the other folders would fail too, so the rest are skipped.
      if (isConnClosedErr(out.err)) return;
      Logf("session[%lld]: sent forward-sync %s: %s", ll(account_id_), Quote(f.RemoteName).c_str(),
           out.err.Message().c_str());
    }
    if (out.stored > 0) {
      Debugf("session[%lld]: sent forward-sync %s pulled %lld new message(s)", ll(account_id_),
             Quote(f.RemoteName).c_str(), ll(out.stored));
      emitNew(Json{{"account_id", account_id_}, {"reason", "sent_sync"}});
    }
  }
}

}  // namespace kestiva::services::sync
