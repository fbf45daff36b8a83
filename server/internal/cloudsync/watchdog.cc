// The stall watchdog: every 5 min it looks at each running account
// session, reports accounts without a successful sync for too long (and
// their recovery), and restarts stalled sessions with a growing back-off,
// unless the user's database writer is starved, where a restart would only
// add another waiter.
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

constexpr Duration kScanEvery = 5min;
constexpr Duration kDefaultThreshold = 12min;
constexpr Duration kNeverReconciledAfter = 20min;
constexpr Duration kProbeTimeout = 5s;
constexpr Duration kAlertSpacing = 1h;

// Rounds to the nearest whole minute by adding half a minute before the cast cuts off the rest:
// 12m29s gives 12, 12m30s gives 13.
std::string minutes(Duration d) {
  const auto m = std::chrono::duration_cast<std::chrono::minutes>(d + 30s);
  return FormatDuration(m);
}

int64_t wholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The argument counts restarts already granted, and the result is the wait before the next one.
// The step stays at 60 min from the third restart on, so a stalled account is retried for as long
// as it stays stalled.
Duration backoffAfter(int restarts) {
  // 15, 30, then 60 min.
  if (restarts <= 1) return 15min;
  if (restarts == 2) return 30min;
  return 60min;
}

}  // namespace

// An unset or empty variable gives the default silently. A value that does not parse, or is zero
// or negative, is logged with its reason and also gives the default, so the result is above zero
// in every case.
Duration Engine::StallThresholdFromEnv() {
  const char* v = std::getenv("KESTIVA_SYNC_STALL_AFTER");
  if (!v || !*v) return kDefaultThreshold;
  auto d = ParseDuration(v);
  if (!d || *d <= Duration(0)) {
    Logf("KESTIVA_SYNC_STALL_AFTER=%s invalid (%s); using default %s", Quote(v).c_str(),
         d ? "not positive" : d.error().Message().c_str(), FormatDuration(kDefaultThreshold).c_str());
    return kDefaultThreshold;
  }
  return *d;
}

// Judges one account from its status and the given time alone, with no lock and no stored state;
// scanStalls adds the memory of earlier scans. A default verdict means not stalled.
stallVerdict stallDecision(TimePoint start, Duration threshold, TimePoint now,
                           const services::sync::StatusSnapshot& status) {
  // Comes before the time tests, so a recent success cannot hide an expired sign-in.
  if (status.ConnState == "auth_error") return {true, "auth expired — account needs re-authorization", "error"};
  Duration limit = threshold;
  if (status.ReconcileCadence > Duration(0)) {
    // An account that reconciles rarely gets a longer limit, or its normal pauses would count as
    // stalls. With a 12 min threshold, a 10 min cadence raises the limit to 25 min, while a 4 min
    // cadence (10 min) leaves it at 12.
    limit = std::max(limit, Duration(static_cast<Duration::rep>(status.ReconcileCadence.count() * 2.5)));
  }
  if (status.LastReconciledAt) {
    const Duration silent = now - *status.LastReconciledAt;
    if (silent > limit) {
      return {true, "no successful sync in " + minutes(silent) + " (state=" + status.ConnState + ")", "info"};
    }
    return {};
  }
  // Without a first success only the session's age can tell. A zero start would make that age
  // meaningless, and a session in poll or push counts as working.
  if (start == TimePoint{} || status.ConnState == "poll" || status.ConnState == "push") return {};
  const Duration since = now - start;
  if (since > kNeverReconciledAfter) {
    return {true,
            "no successful sync since the session started " + minutes(since) + " ago (state=" + status.ConnState +
                ")",
            "info"};
  }
  return {};
}

// The time is read anew after each sleep and then holds for one whole scan, so all accounts in a
// scan are judged against the same instant. A threshold of zero or less would mark nearly every
// account as stalled, hence the default.
void Engine::RunStallWatchdog(const Context& ctx, Duration threshold) {
  if (threshold <= Duration(0)) threshold = kDefaultThreshold;
  Logf("cloudsync: stall watchdog on (scan every %s, alert after %s of silence)", FormatDuration(kScanEvery).c_str(),
       FormatDuration(threshold).c_str());
  while (SleepFor(ctx, kScanEvery)) scanStalls(ctx, threshold, ctx.clock().Now());
}

// Tests and stamps under one lock, so one caller wins per hour. The key is the user, not the
// account, because the write connection is shared by all the user's accounts. A refusal leaves the
// stamp alone: granted at 12:00, refused at 12:55, granted again at 13:00.
bool Engine::claimWriterStarved(const std::string& user_id, TimePoint now) {
  std::lock_guard lk(stallMu_);
  auto it = writerStarvedAt_.find(user_id);
  if (it != writerStarvedAt_.end() && now - it->second < kAlertSpacing) return false;
  writerStarvedAt_[user_id] = now;
  return true;
}

// Same spacing as claimWriterStarved, but for each user and address. scanStalls erases the stamp
// on recovery, so a new stall need not wait out the old hour.
bool Engine::claimUnrecovered(const std::string& key, TimePoint now) {
  std::lock_guard lk(stallMu_);
  auto it = unrecoveredAt_.find(key);
  if (it != unrecoveredAt_.end() && now - it->second < kAlertSpacing) return false;
  unrecoveredAt_[key] = now;
  return true;
}

// Returns the attempt number and whether to restart now. The first attempt is granted at once.
// With a stall seen at 12:00, the grants fall at 12:00, 12:15, 12:45 and 13:45. The attempt is
// counted before the restart runs, so one that fails uses up its turn and waits too.
std::pair<int, bool> Engine::claimRemediation(const std::string& key, TimePoint now) {
  std::lock_guard lk(stallMu_);
  const int n = remediations_[key];
  auto last = lastRemediation_.find(key);
  if (n > 0 && last != lastRemediation_.end() && now - last->second < backoffAfter(n)) return {n, false};
  lastRemediation_[key] = now;
  remediations_[key] = n + 1;
  return {n + 1, true};
}

// Tells whether the user's writer is starved by comparing this scan's sample with the one before.
// The probe can take 5 s, so it runs before stallMu_ is taken.
bool Engine::sampleWriterStarvation(const Context& ctx, const std::string& user_id,
                                    const std::shared_ptr<userSync>& us, TimePoint now, nlohmann::json* detail) {
  writeSample cur;
  cur.at = now;
  if (writerHealthFn) {
    auto h = writerHealthFn(ctx, user_id);
    // No reading keeps the previous sample, so the next window simply spans more than one scan.
    if (!h) return false;
    cur.stats = h->stats;
    cur.probeBlocked = h->probeBlocked;
  } else {
    if (!us || !us->db) return false;
    auto [pctx, cancel] = WithTimeout(ctx, kProbeTimeout);
    // WriteConnAvailable returns an error when it gets no connection in time, and that error
    // converts to true, meaning blocked.
    cur.probeBlocked = static_cast<bool>(us->db->WriteConnAvailable(pctx));
    cancel();
    cur.stats = us->db->WriteStats();
  }
  cur.valid = true;
  writeSample prev;
  {
    std::lock_guard lk(stallMu_);
    auto it = writeSamples_.find(user_id);
    if (it != writeSamples_.end()) prev = it->second;
    writeSamples_[user_id] = cur;
  }
  // One slow probe is not enough: the connection must be in use and the queue must have grown
  // since the last sample. A wait count going from 7 to 9 passes with 2 queued, 7 to 7 does not. A
  // user's first sample never counts, as there is nothing to compare it with.
  const bool starved = cur.probeBlocked && cur.stats.in_use > 0 && prev.valid &&
                       cur.stats.wait_count > prev.stats.wait_count;
  if (starved && detail) {
    *detail = {{"probeTimeoutSeconds", wholeSeconds(kProbeTimeout)},
               {"inUse", cur.stats.in_use},
               {"queuedThisWindow", cur.stats.wait_count - prev.stats.wait_count},
               {"windowSeconds", wholeSeconds(cur.at - prev.at)},
               {"totalWaitCount", cur.stats.wait_count},
               {"completedWaitSecondsInWindow", wholeSeconds(cur.stats.wait_duration - prev.stats.wait_duration)}};
  }
  return starved;
}

// Works on copies: the users are collected under mu_, then their sessions under each user's own
// lock, and all locks are released before the probes, events and restarts. Each ref holds its
// userSync, which therefore lives until the scan ends.
void Engine::scanStalls(const Context& ctx, Duration threshold, TimePoint now) {
  std::vector<std::shared_ptr<userSync>> users;
  {
    std::lock_guard lk(mu_);
    for (const auto& [_, l] : users_) {
      std::lock_guard lk2(l->mu);
      if (l->done && l->us) users.push_back(l->us);
    }
  }
  std::vector<scanRef> refs;
  for (const auto& us : users) {
    std::lock_guard lk(us->mu);
    for (const auto& [id, s] : us->sessions) refs.push_back({us->userID, s.email, id, s.session, s.startedAt, us});
  }
  std::map<std::string, nlohmann::json> starved;
  // One probe for each user, before the accounts are judged, so that all accounts of a user share
  // one answer and the sample is replaced once a scan.
  for (const auto& us : users) {
    nlohmann::json d;
    if (sampleWriterStarvation(ctx, us->userID, us, now, &d)) starved[us->userID] = d;
  }
  for (const auto& r : refs) {
    if (ctx.Done()) return;
    if (r.email.empty()) continue;
    // While the first pass is supervising the account it is left alone, and its stall state stays
    // as the last scan left it.
    if (auto fp = r.us->firstPassSnapshot(r.accountID); fp && fp->supervising) continue;
    std::optional<services::sync::StatusSnapshot> scripted;
    if (statusFn) scripted = statusFn(r.userID, r.accountID);
    const services::sync::StatusSnapshot status = scripted ? *scripted : r.session->Snapshot();
    stallVerdict v = stallDecision(r.startedAt, threshold, now, status);
    const std::string key = r.userID + "|" + r.email;
    bool was = false;
    {
      std::lock_guard lk(stallMu_);
      was = stalled_[key];
    }
    // A restarted session has no success yet and is too young for the 20 min rule, so
    // stallDecision clears it. Without this hold, each restart would be reported as a recovery and
    // would reset the back-off. Only a success, or a poll or push state, ends the stall.
    if (was && !v.stalled && !status.LastReconciledAt && status.ConnState != "push" && status.ConnState != "poll") {
      v.stalled = true;
    }
    const bool isStarved = starved.count(r.userID) > 0;
    // Events go out on the change of state only; later scans of the same stall skip this branch
    // and go on to the restart logic below.
    if (v.stalled && !was) {
      {
        std::lock_guard lk(stallMu_);
        stalled_[key] = true;
        firstStallAt_[key] = now;
      }
      nlohmann::json d = {{"state", status.ConnState}};
      if (isStarved) d["cause"] = "writer_starved";
      if (status.LastReconciledAt) {
        d["lastReconciled"] = FormatRFC3339(*status.LastReconciledAt);
        d["ageSeconds"] = wholeSeconds(now - *status.LastReconciledAt);
      }
      if (!status.LastError.empty()) d["lastError"] = status.LastError;
      emit("sync_stalled", v.severity.empty() ? "info" : v.severity, r.userID, r.email, v.reason, &d);
    } else if (!v.stalled && was) {
      {
        // Clears all that was kept for this stall, so the next one starts with an immediate
        // restart and a new attempt count.
        std::lock_guard lk(stallMu_);
        stalled_.erase(key);
        firstStallAt_.erase(key);
        lastRemediation_.erase(key);
        remediations_.erase(key);
        unrecoveredAt_.erase(key);
      }
      nlohmann::json d = {{"state", status.ConnState}};
      emit("sync_recovered", "info", r.userID, r.email, "sync resumed", &d);
      continue;
    }
    if (!v.stalled) continue;
    // No attempt is claimed here, so the back-off does not advance while the writer is starved and
    // restarts can resume once it is free.
    if (isStarved) {
      if (claimWriterStarved(r.userID, now)) {
        emit("sync_writer_starved", "warn", r.userID, r.email,
             "sync is blocked on the SQLite write connection, not on the provider — session restart withheld",
             &starved[r.userID]);
      }
      Logf("cloudsync: %s stalled behind a starved write connection — skipping restart (a restart would add another "
           "waiter)",
           r.email.c_str());
      continue;
    }
    remediateStall(ctx, r.userID, r.accountID, r.email, status.ConnState, status.LastError, status.LastReconciledAt,
                   now);
  }
}

// Does at most one restart, and only when claimRemediation grants it. The restart runs with no
// stall lock held.
void Engine::remediateStall(const Context& ctx, const std::string& user_id, int64_t account_id,
                            const std::string& address, const std::string& state, const std::string& last_error,
                            const std::optional<TimePoint>& last_reconciled, TimePoint now) {
  // A restart cannot renew an expired sign-in; only the user can.
  if (state == "auth_error") return;
  const std::string key = user_id + "|" + address;
  auto [n, granted] = claimRemediation(key, now);
  if (!granted) return;
  // Attempt 2 means that the first restart did not end the stall. The message counts the restarts
  // already made, so attempt 3 says "after 2 auto-restarts". This claim comes after the grant, so
  // a refused restart does not use up the hourly report.
  if (n >= 2 && claimUnrecovered(key, now)) {
    std::optional<TimePoint> first;
    {
      std::lock_guard lk(stallMu_);
      auto it = firstStallAt_.find(key);
      if (it != firstStallAt_.end()) first = it->second;
    }
    nlohmann::json d = {{"attempts", n}, {"state", state}};
    std::string msg = "still stalled after " + std::to_string(n - 1) + " auto-restarts";
    if (first) {
      msg += " over " + minutes(now - *first);
      d["firstStalledAt"] = FormatRFC3339(*first);
      d["stalledForSeconds"] = wholeSeconds(now - *first);
    }
    if (last_reconciled) d["lastReconciled"] = FormatRFC3339(*last_reconciled);
    if (!last_error.empty()) d["lastError"] = last_error;
    emit("sync_unrecovered", "warn", user_id, address, msg, &d);
  }
  Logf("cloudsync: auto-remediating stalled account %s, attempt %d (drain pool + restart session; next retry in %s if "
       "it stays stalled)",
       address.c_str(), n, FormatDuration(backoffAfter(n)).c_str());
  auto drained = restartFn ? restartFn(ctx, user_id, account_id, address)
                           : restartAccount(ctx, user_id, account_id, address);
  if (!drained) {
    Logf("cloudsync: remediate %s: restart failed: %s", address.c_str(), drained.error().Message().c_str());
    emit("sync_remediation_failed", "error", user_id, address, "auto-restart failed: " + drained.error().Message(),
         nullptr);
    return;
  }
  nlohmann::json d = {{"drainedConns", *drained}, {"attempt", n}};
  emit("sync_remediated", "info", user_id, address, "auto-restarted stalled session", &d);
}

// The order matters: the session stops first, then its pooled connections are drained, and only
// then does a new one start, so that it does not pick up connections of the stalled session.
// Returns the number drained, 0 when the user has no pool.
Result<int> Engine::restartAccount(const Context& ctx, const std::string& user_id, int64_t account_id,
                                   const std::string& address) {
  auto us = loadedUser(user_id);
  if (!us) return Fail(Errorf("no sync context for user %s", user_id.c_str()));
  StopAccount(user_id, account_id);
  const int drained = us->pool ? us->pool->DrainAccount(account_id) : 0;
  if (Error err = StartAccount(ctx, user_id, address)) return Fail(err);
  return drained;
}

}  // namespace kestiva::server::cloudsync
