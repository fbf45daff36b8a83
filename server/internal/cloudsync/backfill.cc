// The slow walks of an account after its first pass: the history ladder,
// the archive walk, the Sent allow-list walk and the Imbox heal, with the
// bookkeeping they share (walker registration, walk and seed slots, the
// ceiling and the completion rule) and the post-sync kicks.
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/services/allowlist/allowlist.h"
#include "core/services/content/content_service.h"
#include "server/internal/api/mail_engine.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

// Attempts one rung may lose to errors or to passes without progress before backfill gives up.
// Progress does not hand any back, so the budget covers the whole rung.
constexpr int kRungAttempts = 6;
// Passes that move forward without finishing the rung are free up to this many, then count as
// attempts too. One rung therefore runs at most 30 + 6 = 36 extensions per walk.
constexpr int kProgressPasses = 30;
// Failures in a row, since archiveBackfill zeroes its counter after a pass that succeeds. The Sent
// walk counts the same way.
constexpr int kArchiveFailures = 5;
constexpr int kSentWalkFailures = 5;
constexpr Duration kWalkSlotWait = 30s;

// Wait before each extension of a rung, longer for deeper windows: 365 days waits 30s, 366 already
// waits 15 minutes. backfillPause replaces this table when it is set.
Duration pauseForWindow(int days) {
  if (days <= 365) return 30s;
  if (days <= 730) return 15min;
  if (days <= 1825) return 45min;
  return 2h;
}

// A failed count returns 0 with *ok false, so callers can tell it from an empty account. They stop
// at the envelope ceiling only on a count that was really read.
int64_t storedMessages(db::Database& d, int64_t account_id, bool* ok) {
  auto n = db::CountEmailsByAccount(d, account_id);
  *ok = static_cast<bool>(n);
  return n ? *n : 0;
}

}  // namespace

// ---- Registration and slots.

uint64_t userSync::claimWalker(std::map<int64_t, reg>& registry, const Context& ctx, int64_t account_id) {
  // Gives one walker per account and registry the right to run, and returns its token; 0 means
  // another live walker holds the place. Whoever gets a token must hand it back through endWalker,
  // which the End guards do on every return path.
  std::lock_guard lk(mu);
  auto it = registry.find(account_id);
  // A registration whose context is done no longer blocks, even if its walker is still unwinding.
  // The newcomer overwrites it under a new token.
  if (it != registry.end() && !it->second.ctx.Done()) {
    // The refused request is not lost: the flag stays with the running walker and comes back from
    // endWalker, where the ladder uses it to start over.
    it->second.again = true;
    return 0;
  }
  const uint64_t token = nextToken++;
  registry[account_id] = reg{ctx, token};
  return token;
}

// Removes the registration and reports whether another claim was refused meanwhile.
bool userSync::endWalker(std::map<int64_t, reg>& registry, uint64_t token, int64_t account_id) {
  std::lock_guard lk(mu);
  auto it = registry.find(account_id);
  // A walker replaced after its context ended finds a foreign token here. It must leave the entry
  // alone, or it would unregister its successor and let a third walker in beside it.
  if (it == registry.end() || it->second.token != token) return false;
  const bool again = it->second.again;
  registry.erase(it);
  return again;
}

// Lends the account's single walk slot, which keeps archive and Sent passes of one account from
// running at the same time. Waits up to kWalkSlotWait; the bool tells whether the slot was taken,
// and only then do callers invoke the release function.
std::pair<std::function<void()>, bool> userSync::acquireWalkSlot(const Context& ctx, int64_t account_id) {
  std::shared_ptr<oneSlot> s;
  {
    std::lock_guard lk(mu);
    auto& slot = walkSlots[account_id];
    if (!slot) slot = std::make_shared<oneSlot>();
    // The slot is copied out so that the wait below happens without mu; holding it for up to 30
    // seconds would stall everything else that needs the lock.
    s = slot;
  }
  return s->acquire(ctx, kWalkSlotWait);
}

// Keeps the last stall text per account. An empty text removes the entry, so the presence of a key
// means the ladder is stalled.
void userSync::setBackfillErr(int64_t account_id, const std::string& text) {
  std::lock_guard lk(mu);
  if (text.empty()) {
    backfillErr.erase(account_id);
  } else {
    backfillErr[account_id] = text;
  }
}

// Marks an account as being widened by the ladder, which accountSeeding reports as seeding even
// when its first pass is long done.
void userSync::setExtending(int64_t account_id, bool on) {
  std::lock_guard lk(mu);
  if (on) {
    extending.insert(account_id);
  } else {
    extending.erase(account_id);
  }
}

// True while the ladder extends the account or while its session has not reconciled yet. An
// account with neither a session nor an extension counts as not seeding.
bool userSync::accountSeeding(int64_t account_id) {
  std::shared_ptr<services::sync::PersistentSession> s;
  {
    std::lock_guard lk(mu);
    if (extending.count(account_id)) return true;
    auto it = sessions.find(account_id);
    if (it == sessions.end()) return false;
    // The shared pointer keeps the session alive once mu is dropped, so the snapshot can be taken
    // outside the lock even if the map entry goes away.
    s = it->second.session;
  }
  return !s->Snapshot().LastReconciledAt;
}

// Collects the ids first and asks afterwards, because accountSeeding locks mu itself. Extending
// accounts are included so that one without a session is still seen.
bool userSync::anySeeding() {
  std::set<int64_t> ids;
  {
    std::lock_guard lk(mu);
    ids = extending;
    for (const auto& [id, _] : sessions) ids.insert(id);
  }
  for (int64_t id : ids) {
    if (accountSeeding(id)) return true;
  }
  return false;
}

// ---- The history ladder.

bool userSync::windowReached(int64_t account_id, int days) {
  // An account without folders has synced nothing, whatever its stored
  // window says (an extension over no folders covers its window vacuously).
  auto all = db::CountBackfillFoldersInScope(*db, account_id);
  if (!all || *all == 0) return false;
  auto acc = db::GetAccount(*db, account_id);
  // Cheap path: the account's recorded window already covers the request, so the folders need no
  // look.
  if (acc && acc->HistoryWindowDays >= days) return true;
  // A folder walked to its first message holds all of its history, however
  // deep its recorded seed window.
  db::Row seeded = db->QueryRow(
      "SELECT COUNT(*) FROM folders WHERE account_id = ? AND is_excluded = 0 AND "
      "(seed_window_days >= ? OR history_complete = 1)",
      {account_id, int64_t{days}});
  // Each folder may qualify either way. With 5 in scope, 3 seeded to 730 days and 2 walked to the
  // start give 5, so 730 is reached; one folder short and it is not. A failed query counts as not
  // reached, which at worst costs another extension.
  if (!seeded.ok() || seeded.Int64(0) < *all) return false;
  // Records the result on the account so later calls take the short path above. If the write fails
  // the answer is still true, and the next call counts the folders again.
  if (Error err = db::RaiseAccountHistoryWindow(*db, account_id, days)) {
    Logf("cloudsync: raise history window (account=%lld, %dd): %s", ll(account_id), days, err.Message().c_str());
  }
  return true;
}

// Runs one extension under the seed slot, through the extendWindow hook if set and the history
// service otherwise. Success means only that the pass ran without error; the caller still has to
// ask windowReached whether the window is complete.
Error userSync::runExtendWindow(const Context& ctx, int64_t account_id, int days) {
  // Before a first pass made the folder rows there is nothing to widen.
  if (auto n = db::CountBackfillFoldersInScope(*db, account_id); n && *n == 0) {
    return Error::New("the account has no folders yet");
  }
  auto [release, ok] = acquireSeedSlot(ctx, account_id);
  // A cancelled context is reported as such, ahead of the plain message for a slot that was not
  // obtained.
  if (!ok) return ctx.Err() ? ctx.Err() : Error::New("cloudsync: seed slot not taken");
  Error err;
  if (extendWindow) {
    err = extendWindow(ctx, account_id, days);
  } else {
    auto r = hist->ExtendInitialSync(ctx, account_id, days);
    if (!r) err = r.error();
  }
  // Both branches store their error instead of returning it, so the slot is given back whatever
  // the outcome.
  release();
  return err;
}

// Climbs kLadder rung by rung, each one extended until windowReached agrees. Rungs already covered
// are skipped, which is how a restarted walk resumes. The loop relies on the ladder rising, since
// the first rung above the ceiling ends it.
void userSync::backfill(const Context& ctx, int64_t account_id) {
  const uint64_t token = claimWalker(backfillActive, ctx, account_id);
  if (!token) return;
  struct End {
    userSync* us;
    uint64_t token;
    int64_t id;
    Context ctx;
    ~End() {
      // A nudge that came while this walk ran (the ceiling deepened just as
      // the ladder stopped at the old one) gets a walk of its own.
      if (us->endWalker(us->backfillActive, token, id) && !ctx.Done()) {
        // The lambda takes copies because this guard is already destroyed when it runs. endWalker
        // has cleared the registration by then, so the new walk can claim it.
        us->spawn([us = us, ctx = ctx, id = id] { us->backfill(ctx, id); });
      }
    }
  } end{this, token, account_id, ctx};

  const std::string address = accountEmail(account_id);
  bool reachedAny = false;
  int lastRung = 0;
  for (int rung : kLadder) {
    // Read again for each rung, so a ceiling changed during a long walk takes effect at the next
    // one. A ceiling of 0 means no limit.
    auto acc = db::GetAccount(*db, account_id);
    if (!acc) return;
    if (acc->BackfillCeilingDays > 0 && acc->BackfillCeilingDays < rung) {
      Logf("cloudsync: user=%s account=%lld backfill(%dd) beyond ceiling %lldd — stopping ladder", userID.c_str(),
           ll(account_id), rung, ll(acc->BackfillCeilingDays));
      break;
    }
    bool ok = false;
    const int64_t stored = storedMessages(*db, account_id, &ok);
    if (ok && stored >= kEnvelopeCeiling) {
      Logf("cloudsync: user=%s account=%lld backfill: envelope count ceiling %lld reached (%lld) — stopping ladder",
           userID.c_str(), ll(account_id), ll(kEnvelopeCeiling), ll(stored));
      break;
    }
    // Set for skipped rungs as well; it is the fallback for the completion event's window if the
    // account cannot be read at the end.
    lastRung = rung;
    if (windowReached(account_id, rung)) {
      Logf("cloudsync: user=%s account=%lld backfill(%dd) already reached — resuming past it", userID.c_str(),
           ll(account_id), rung);
      continue;
    }
    Duration pause = backfillPause ? backfillPause(rung) : pauseForWindow(rung);
    int attempts = 0, passes = 0;
    Error last;
    bool done = false;
    while (attempts < kRungAttempts) {
      if (!SleepFor(ctx, pause)) return;
      // Taken after the sleep and right before the extension, so the comparison below leaves out
      // whatever changed during the pause.
      const auto before = db::BackfillProgressMark(*db, account_id, rung).Mark;
      setExtending(account_id, true);
      Error err = runExtendWindow(ctx, account_id, rung);
      // Cleared before the context check, since a return with the flag still set would leave the
      // account reported as seeding.
      setExtending(account_id, false);
      if (ctx.Done()) return;
      if (err) {
        ++attempts;
        Logf("cloudsync: user=%s account=%lld backfill(%dd) attempt %d/%d error: %s", userID.c_str(),
             ll(account_id), rung, attempts, kRungAttempts, err.Message().c_str());
        nlohmann::json d = {{"window", rung}, {"attempt", attempts}, {"error", err.Message()}};
        emit("provider_error", "warn", address,
             "backfill(" + std::to_string(rung) + "d) attempt " + std::to_string(attempts) + "/" +
                 std::to_string(kRungAttempts) + " failed",
             &d);
        last = err;
        // Doubling stops once the pause is 300s or more. A rung starting at 30s waits 30, 60, 120,
        // 240, 480 and 480 seconds over its six attempts; one starting at 15 minutes keeps its
        // pause.
        if (pause < 300s) pause *= 2;
        continue;
      }
      if (windowReached(account_id, rung)) {
        done = true;
        break;
      }
      const auto after = db::BackfillProgressMark(*db, account_id, rung).Mark;
      // A pass without error can still leave the window incomplete. It costs an attempt if the
      // mark did not advance or if the 30 free passes are used up.
      if (!after.Advanced(before) || passes >= kProgressPasses) {
        ++attempts;
        last = Errorf("window %dd incomplete and not advancing (%lld folders seeded, %lld rows, no floor movement)",
                      rung, ll(after.FoldersAtWindow), ll(after.Rows));
        Logf("cloudsync: user=%s account=%lld backfill(%dd) attempt %d/%d made no progress", userID.c_str(),
             ll(account_id), rung, attempts, kRungAttempts);
        if (pause < 300s) pause *= 2;
        continue;
      }
      ++passes;
      Logf("cloudsync: user=%s account=%lld backfill(%dd) resuming: %lld folders seeded, %lld rows (+%lld), history "
           "floors +%lld (pass %d/%d)",
           userID.c_str(), ll(account_id), rung, ll(after.FoldersAtWindow), ll(after.Rows),
           ll(after.Rows - before.Rows), ll(after.DeepenOdometer - before.DeepenOdometer), passes, kProgressPasses);
    }
    // A stalled rung ends the whole walk: deeper rungs are not tried and no completion event goes
    // out. The text carries the rung, as in "730d: ...".
    if (!done) {
      const std::string text = std::to_string(rung) + "d: " + last.Message();
      setBackfillErr(account_id, text);
      Logf("cloudsync: user=%s account=%lld backfill(%dd) gave up after %d attempts — retries on next restart",
           userID.c_str(), ll(account_id), rung, kRungAttempts);
      nlohmann::json d = {{"window", rung}, {"error", last.Message()}};
      emit("backfill_stalled", "error", address,
           "history backfill stalled at " + std::to_string(rung) + "d after " + std::to_string(kRungAttempts) +
               " attempts",
           &d);
      return;
    }
    setBackfillErr(account_id, "");
    Logf("cloudsync: user=%s account=%lld backfilled to %d days", userID.c_str(), ll(account_id), rung);
    reachedAny = true;
  }
  // If every rung was already covered, nothing new was fetched, so a restart does not announce
  // completion again.
  if (!reachedAny || ctx.Done()) return;
  auto acc = db::GetAccount(*db, account_id);
  const int64_t window = acc && acc->HistoryWindowDays > 0 ? acc->HistoryWindowDays : lastRung;
  nlohmann::json d = {{"windowDays", window}};
  emit("backfill_complete", "info", address, "history backfill complete", &d);
  postSync(account_id);
}

// ---- The archive walk.

void userSync::archiveBackfill(const Context& ctx, int64_t account_id) {
  // The delay comes before the claim, so a walk still waiting holds no registration. If several
  // wait for one account, the first to wake claims it and the others leave.
  if (!SleepFor(ctx, archiveDelay.value_or(3min))) return;
  const uint64_t token = claimWalker(archiveActive, ctx, account_id);
  if (!token) return;
  struct End {
    userSync* us;
    uint64_t token;
    int64_t id;
    // The result is dropped here: unlike the ladder, this walk does not restart for a refused
    // claim.
    ~End() { us->endWalker(us->archiveActive, token, id); }
  } end{this, token, account_id};
  const std::string address = accountEmail(account_id);
  Logf("cloudsync: user=%s account=%lld archive backfill started", userID.c_str(), ll(account_id));
  int failures = 0;
  int64_t total = 0;
  const Duration idle = archivePause.value_or(10min);
  while (!ctx.Done()) {
    // Checked before every pass, so setting a ceiling stops a running archive walk at its next
    // round. Only an account without a ceiling has its archive walked.
    auto acc = db::GetAccount(*db, account_id);
    if (!acc) return;
    if (acc->BackfillCeilingDays > 0) {
      Logf("cloudsync: user=%s account=%lld archive backfill skipped — ceiling %lldd (not Everything)",
           userID.c_str(), ll(account_id), ll(acc->BackfillCeilingDays));
      return;
    }
    bool ok = false;
    const int64_t stored = storedMessages(*db, account_id, &ok);
    if (ok && stored >= kEnvelopeCeiling) {
      Logf("cloudsync: user=%s account=%lld archive backfill: envelope count ceiling %lld reached (%lld) — stopping",
           userID.c_str(), ll(account_id), ll(kEnvelopeCeiling), ll(stored));
      return;
    }
    auto [release, leased] = acquireWalkSlot(ctx, account_id);
    if (ctx.Done()) return;
    // A busy slot is not a failure. It costs a pause and leaves the failure count as it was.
    if (!leased) {
      Logf("cloudsync: user=%s account=%lld archive backfill: walk slot busy, retrying after pause", userID.c_str(),
           ll(account_id));
      if (!SleepFor(ctx, idle)) return;
      continue;
    }
    auto pass = archivePass ? archivePass(ctx, account_id) : hist->BackfillArchivePass(ctx, account_id);
    // Released before any sleep, so the Sent walk can use the slot during the pause.
    release();
    if (ctx.Done()) return;
    if (!pass) {
      ++failures;
      Logf("cloudsync: user=%s account=%lld archive backfill pass %d/%d error: %s", userID.c_str(), ll(account_id),
           failures, kArchiveFailures, pass.error().Message().c_str());
      if (failures >= kArchiveFailures) {
        nlohmann::json d = {{"error", pass.error().Message()}, {"stored", total}};
        emit("provider_error", "warn", address,
             "archive backfill paused after repeated failures — resumes next session", &d);
        return;
      }
      if (!SleepFor(ctx, idle)) return;
      continue;
    }
    total += pass->Stored;
    if (pass->Skipped) {
      Logf("cloudsync: user=%s account=%lld archive backfill exiting — no archive source to walk", userID.c_str(),
           ll(account_id));
      return;
    }
    if (pass->Complete) {
      Logf("cloudsync: user=%s account=%lld archive backfill exiting — archive fully walked (%lld stored this "
           "session)",
           userID.c_str(), ll(account_id), ll(total));
      // total covers this session only. A walk that finds the archive complete at once, having
      // stored nothing, ends without an event or kicks.
      if (total > 0) {
        Logf("cloudsync: user=%s account=%lld archive backfill complete — %lld archived message(s) downloaded",
             userID.c_str(), ll(account_id), ll(total));
        nlohmann::json d = {{"stored", total}};
        emit("backfill_complete", "info", address, "archive backfill complete", &d);
        postSync(account_id);
      }
      return;
    }
    if (pass->Stored > 0) {
      Logf("cloudsync: user=%s account=%lld archive backfill: +%lld (%lld this session)", userID.c_str(),
           ll(account_id), ll(pass->Stored), ll(total));
      postSync(account_id);
    }
    failures = 0;
    // While messages keep coming the next pass follows after 90 seconds; a pass that stored
    // nothing waits the full idle pause.
    if (!SleepFor(ctx, pass->Stored > 0 ? Duration(90s) : idle)) return;
  }
}

// ---- The Sent allow-list walk and the Imbox heal.

void userSync::sentAllowListBackfill(const Context& ctx, int64_t account_id) {
  // Repeats Sent passes until one reports Complete, sharing the walk slot with the archive walk.
  // Totals cover this session; errors in a row end it, and a successful pass resets the count.
  if (!SleepFor(ctx, sentWalkDelay.value_or(6min))) return;
  const std::string address = accountEmail(account_id);
  Logf("cloudsync: user=%s account=%lld sent allow-list walk started", userID.c_str(), ll(account_id));
  int64_t promoted = 0, refiled = 0;
  int failures = 0;
  // A set sentWalkPause replaces both values, so the fast and slow pauses become equal.
  const Duration slow = sentWalkPause.value_or(20min);
  const Duration fast = sentWalkPause.value_or(5min);
  services::allowlist::SentAllowListResult last;
  for (;;) {
    if (ctx.Done()) return;
    auto [release, leased] = acquireWalkSlot(ctx, account_id);
    if (ctx.Done()) return;
    if (!leased) {
      Logf("cloudsync: user=%s account=%lld sent allow-list walk: walk slot busy, retrying after pause",
           userID.c_str(), ll(account_id));
      if (!SleepFor(ctx, slow)) return;
      continue;
    }
    auto pass = sentWalkPass ? sentWalkPass(ctx, account_id) : allow->BackfillSentAllowListPass(ctx, account_id);
    release();
    if (ctx.Done()) return;
    if (!pass) {
      ++failures;
      Logf("cloudsync: user=%s account=%lld sent allow-list walk pass %d/%d error: %s", userID.c_str(),
           ll(account_id), failures, kSentWalkFailures, pass.error().Message().c_str());
      if (failures >= kSentWalkFailures) {
        nlohmann::json d = {{"error", pass.error().Message()}, {"promoted", promoted}};
        emit("provider_error", "warn", address,
             "sent allow-list walk paused after repeated failures — resumes next session", &d);
        return;
      }
      if (!SleepFor(ctx, slow)) return;
      continue;
    }
    // Kept beyond the loop, because Skipped and its Reason are looked at only after a Complete
    // pass has ended it.
    last = *pass;
    promoted += pass->Promoted;
    refiled += pass->Refiled;
    if (pass->Complete) break;
    Logf("cloudsync: user=%s account=%lld sent allow-list walk: window=%s listed=%lld +%lld sender(s) %lld re-filed "
         "(%lld/%lld this session) — %s",
         userID.c_str(), ll(account_id), pass->Window.c_str(), ll(pass->Listed), ll(pass->Promoted),
         ll(pass->Refiled), ll(promoted), ll(refiled), pass->Reason.c_str());
    // Kicks follow only when messages were re-filed; newly allowed senders alone change no stored
    // mail here.
    if (pass->Refiled > 0) postSync(account_id);
    failures = 0;
    if (!SleepFor(ctx, pass->Advanced ? fast : slow)) return;
  }
  if (last.Skipped) {
    Logf("cloudsync: user=%s account=%lld sent allow-list walk exiting — no sent folder to walk (%s)", userID.c_str(),
         ll(account_id), last.Reason.c_str());
    return;
  }
  Logf("cloudsync: user=%s account=%lld sent allow-list walk exiting — sent history exhausted (%lld sender(s), %lld "
       "re-filed this session)",
       userID.c_str(), ll(account_id), ll(promoted), ll(refiled));
  if (promoted > 0) {
    Logf("cloudsync: user=%s account=%lld sent allow-list walk complete — %lld sender(s) allow-listed, %lld "
         "message(s) re-filed",
         userID.c_str(), ll(account_id), ll(promoted), ll(refiled));
    nlohmann::json d = {{"promoted", promoted}, {"refiled", refiled}};
    emit("backfill_complete", "info", address, "sent allow-list walk complete", &d);
  }
}

// A single synchronous call that takes no walk slot and is not retried; an error is logged and
// goes no further.
void userSync::healImbox(int64_t account_id) {
  auto r = allow->HealImboxAllowList(account_id);
  if (!r) {
    Logf("cloudsync: user=%s account=%lld imbox allow-list heal: %s", userID.c_str(), ll(account_id),
         r.error().Message().c_str());
    return;
  }
  if (r->Promoted > 0) {
    Logf("cloudsync: user=%s account=%lld imbox allow-list heal: %lld sender(s) promoted, %lld message(s) re-filed",
         userID.c_str(), ll(account_id), ll(r->Promoted), ll(r->Refiled));
  }
}

// ---- Completion, ceiling controls, kicks.

std::pair<bool, bool> userSync::backfillDone(const db::Account& account) {
  bool ok = false;
  const int64_t stored = storedMessages(*db, account.ID, &ok);
  // At the envelope ceiling the walks stop, but history is not complete.
  if (ok && stored >= kEnvelopeCeiling) return {false, true};
  if (account.BackfillCeilingDays > 0) {
    // Ends as the deepest rung within the ceiling, because backfill never goes beyond that one.
    // Comparing with the ceiling itself would leave a ceiling between two rungs incomplete for
    // good. A ceiling below the first rung keeps 1.
    int fit = 1;
    for (int rung : kLadder) {
      if (rung <= account.BackfillCeilingDays) fit = rung;
    }
    return {account.HistoryWindowDays >= fit, false};
  }
  // Without a ceiling, two things are needed: a window of at least 3650 days and no archive source
  // left to walk. If the archive lookup fails, the window alone decides.
  if (account.HistoryWindowDays < 3650) return {false, false};
  auto unwalked = db::ArchiveSourceUnwalked(*db, account.ID);
  if (!unwalked) return {true, false};
  return {!*unwalked, false};
}

// Restarts both walks under the session's own context, so they end with it. A ladder already
// running notes the request and runs again; without a session nothing starts.
void userSync::nudgeBackfill(int64_t account_id) {
  Context ctx;
  {
    std::lock_guard lk(mu);
    auto it = sessions.find(account_id);
    if (it == sessions.end()) return;
    ctx = it->second.ctx;
  }
  spawn([this, ctx, account_id] { backfill(ctx, account_id); });
  spawn([this, ctx, account_id] { archiveBackfill(ctx, account_id); });
}

void userSync::kickAttachmentIndex(int64_t account_id) {
  if (!content) return;
  const TimePoint now = engine->clock().Now();
  {
    std::lock_guard lk(mu);
    auto& st = attachIndex[account_id];
    // Allows one run at a time and at most one start in 10 minutes. The time is taken at the
    // start, so a failed run also has to wait out the interval.
    if (st.running || (st.lastRun != TimePoint{} && now - st.lastRun < 10min)) return;
    st.running = true;
    st.lastRun = now;
  }
  spawn([this, account_id] {
    // Derived from life, so the run ends with this object's lifetime context or after 5 minutes,
    // whichever comes first.
    auto [ctx, cancel] = WithTimeout(life, 5min);
    auto n = content->indexGmailAttachmentsForAccount(ctx, account_id);
    cancel();
    if (!n) {
      Logf("cloudsync: attachment index account=%lld: %s", ll(account_id), n.error().Message().c_str());
    } else if (*n > 0) {
      Logf("cloudsync: attachment index account=%lld: indexed %d message(s)", ll(account_id), *n);
    }
    // The flag is cleared after success and failure alike; left set, it would block every later
    // run for this account.
    std::lock_guard lk(mu);
    attachIndex[account_id].running = false;
  });
}

// Tells the rest of the engine that stored mail changed. The walks call it after passes that
// stored or re-filed messages, so it may run often and the attachment index limits itself.
// shared_from_this requires the object to be owned by a shared_ptr.
void userSync::postSync(int64_t account_id) {
  if (engine->OnActivity) engine->OnActivity(userID);
  engine->kickLumbetSnapshot(userID);
  kickBodyWarm(account_id, 20);
  kickAttachmentIndex(account_id);
  if (EngineCalendar* cal = engine->calendar()) cal->KickIngest(shared_from_this(), account_id);
  if (engine->OnUserPasses) engine->OnUserPasses(shared_from_this(), Engine::PassEvent::kMailChanged);
}

// Stores the ceiling, 0 lifting it, and then nudges the walks. The write has to come first,
// because they read the ceiling from the database.
Error Engine::SetBackfillCeiling(const std::string& user_id, const std::string& account, int64_t days) {
  if (days < 0) return Error::New("set-backfill-ceiling: days must be >= 0");
  auto us = getUserSync(user_id);
  if (!us) return us.error();
  auto id = db::AccountIDByEmail(*(*us)->db, account);
  // Two cases share this branch: a lookup that worked but found no account gives
  // ErrAccountNotFound, and a failed lookup passes on its own error.
  if (!id || !*id) {
    return Wrap("set-backfill-ceiling: account " + Quote(account), id ? api::ErrAccountNotFound : id.error());
  }
  if (Error err = db::SetAccountBackfillCeiling(*(*us)->db, **id, days)) {
    return Wrap("set-backfill-ceiling", err);
  }
  (*us)->nudgeBackfill(**id);
  return {};
}

// Moves the ceiling one rung deeper, or lifts it when no deeper rung exists.
Error Engine::DeepenBackfillCeiling(const std::string& user_id, const std::string& account) {
  auto us = getUserSync(user_id);
  if (!us) return us.error();
  auto id = db::AccountIDByEmail(*(*us)->db, account);
  if (!id || !*id) {
    return Wrap("deepen-backfill-ceiling: account " + Quote(account), id ? api::ErrAccountNotFound : id.error());
  }
  auto acc = db::GetAccount(*(*us)->db, **id);
  if (!acc) return Wrap("deepen-backfill-ceiling", acc.error());
  const int64_t current = acc->BackfillCeilingDays;
  // Stays 0, meaning unlimited, if the current ceiling is at or above the last rung. A ceiling
  // between two rungs moves to the upper one.
  int64_t next = 0;
  if (current > 0) {
    for (int rung : kLadder) {
      if (rung > current) {
        next = rung;
        break;
      }
    }
  }
  // Equal only when both are 0: the account is already unlimited, so there is nothing to write or
  // nudge.
  if (next == current) return {};
  if (Error err = db::SetAccountBackfillCeiling(*(*us)->db, **id, std::max<int64_t>(next, 0))) {
    return Wrap("deepen-backfill-ceiling", err);
  }
  Logf("cloudsync: user=%s account=%lld backfill ceiling deepened %lldd -> %lldd (0 = unlimited)", user_id.c_str(),
       ll(**id), ll(current), ll(next));
  (*us)->nudgeBackfill(**id);
  return {};
}

}  // namespace kestiva::server::cloudsync
