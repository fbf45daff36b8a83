/*
 * Syncs provider calendars per account and serves the stored rows as a change feed. The timed loop
 * and delayed retries both end in kick, which checks the gates under mu_, marks the account
 * running and spawns pass; pass syncs into the database, records the write grant, reports
 * failures, clears the mark and then asks for push upkeep. The per-account state in calAPI_
 * carries the running flag, last start, secret and token source between these steps. Feed reads go
 * straight to the database and touch none of that state.
 */
#include "server/internal/hubcalendar/calendar_loop.h"

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/calendarapi/clients/google.h"
#include "core/calendarapi/clients/graph.h"
#include "core/db/accounts/accounts.h"
#include "core/db/calendar/sync_state.h"
#include "core/oauth/calendar_scopes.h"
#include "core/services/hubcalendar/calendar_api_sync.h"

namespace kestiva::server::hubcalendar {

namespace ca = calendarapi;
using namespace std::chrono_literals;

namespace {
long long ll(int64_t v) { return static_cast<long long>(v); }

// Stands in for the account's token source while asking whether its
// credential has a calendar client at all, so that asking builds nothing.
class noTokens : public ca::TokenSource {
 public:
  Result<std::string> AccessToken(const Context&) override { return Fail(Error::New("calendar: no token source")); }
};
}  // namespace

std::shared_ptr<ca::Provider> DefaultCalendarProvider(std::shared_ptr<ca::TokenSource> tokens,
                                                      const CalendarCredential& cred) {
  // A null token source yields no client even for an OAuth account, so a caller that merely probes
  // must still pass an object.
  if (cred.authType != "oauth2" || !tokens) return nullptr;
  if (cred.provider == "gmail") {
    auto g = std::make_shared<ca::Google>();
    g->Tokens = std::move(tokens);
    g->AccountEmail = cred.address;
    return g;
  }
  // Any transport except "imap" gets the Graph client, an empty one included.
  if (cred.provider == "outlook" && cred.transport != "imap") {
    auto g = std::make_shared<ca::Graph>();
    g->Tokens = std::move(tokens);
    g->Mailbox = cred.address;
    return g;
  }
  return nullptr;
}

std::shared_ptr<CalendarLoop> CalendarLoop::Make(CalendarHost* host, CalendarTuning tuning) {
  return std::shared_ptr<CalendarLoop>(new CalendarLoop(host, tuning));
}

std::shared_ptr<CalendarLoop> CalendarLoop::Make(std::shared_ptr<CalendarHost> host, CalendarTuning tuning) {
  auto loop = Make(host.get(), tuning);
  // host_ is a raw pointer, so owned_ is what keeps a shared host alive as long as the loop.
  loop->owned_ = std::move(host);
  return loop;
}

CalendarLoop::CalendarLoop(CalendarHost* host, CalendarTuning tuning)
    : host_(host), tuning_(tuning), rng_(tuning.seed ? tuning.seed : std::random_device{}()) {}

// Uniform in [0, below). The early return matters because a zero bound would give the distribution
// an upper limit of -1. Takes mu_, which is not recursive, so it must not be called with mu_ held.
Duration CalendarLoop::jitter(Duration below) {
  if (below <= Duration::zero()) return Duration::zero();
  std::lock_guard lk(mu_);
  std::uniform_int_distribution<int64_t> d(0, below.count() - 1);
  return Duration(d(rng_));
}

// The client check here happens once, at the start; kick repeats it each round, so a credential
// that changes later is still noticed. Sleeping on the host's clock lets a fake clock drive the
// loop.
void CalendarLoop::runLoop(const Context& ctx, int64_t account_id) {
  if (!hasClient(account_id)) return;
  const Context c = WithClock(ctx, host_->clock());
  Duration wait = firstWait();
  while (SleepFor(c, wait)) {
    kick(account_id, false);
    wait = nextWait(account_id);
  }
}

bool CalendarLoop::hasClient(int64_t account_id) {
  auto cred = host_->credential(account_id);
  return cred && providerFactory && providerFactory(std::make_shared<noTokens>(), *cred);
}

Duration CalendarLoop::firstWait() { return tuning_.firstDelay + jitter(tuning_.firstJitter); }

Duration CalendarLoop::nextWait(int64_t account_id) {
  const Duration interval = intervalOf(account_id);
  const Duration fifth = interval / 5;
  // With a 5 minute interval a fifth is 1 minute, so the wait falls in [5, 6) minutes. An interval
  // too small to divide by five still gets up to 1 s of jitter.
  return interval + jitter(fifth > Duration::zero() ? fifth : Duration(1s));
}

Duration CalendarLoop::intervalOf(int64_t account_id) {
  auto cred = host_->credential(account_id);
  if (!cred) return tuning_.otherInterval;
  // Push health is looked up on each call, so Gmail moves between the short and the long interval
  // from one wait to the next.
  if (cred->provider == "gmail") return pushHealthy(account_id, host_->clock().Now()) ? tuning_.otherInterval : tuning_.gmailInterval;
  return tuning_.otherInterval;
}

// Needs mu_ held, since it reads and replaces fields of st. The token source is kept across passes
// until the secret differs; the client itself is built anew each time.
std::shared_ptr<ca::Provider> CalendarLoop::providerLocked(calAPIState& st, const CalendarCredential& cred,
                                                           std::shared_ptr<ca::TokenSource> fresh) {
  if (!st.tokens || st.secret != cred.secret) {
    st.secret = cred.secret;
    st.tokens = std::move(fresh);
  }
  return providerFactory ? providerFactory(st.tokens, cred) : nullptr;
}

void CalendarLoop::kick(int64_t account_id, bool force) {
  if (!host_->database()) return;
  auto cred = host_->credential(account_id);
  if (!cred || !hasClient(account_id)) return;
  // Asked before the lock, and only when the source is to be (re)built:
  // the host takes its own lock.
  bool rebuild;
  {
    std::lock_guard lk(mu_);
    auto& st = calAPI_[account_id];
    rebuild = !st.tokens || st.secret != cred->secret;
  }
  auto fresh = rebuild ? host_->tokens(account_id, *cred) : nullptr;
  std::unique_lock lk(mu_);
  auto& st = calAPI_[account_id];
  // Must be computed before providerLocked overwrites st.secret. An empty stored secret means no
  // source was built yet, which does not count as a change.
  const bool forced = force || (!st.secret.empty() && st.secret != cred->secret);
  // Unlike intervalOf, this ignores push health: an unforced Gmail kick needs a gap of 4 minutes
  // (5 less a fifth) even while push is healthy.
  const Duration base = cred->provider == "gmail" ? tuning_.gmailInterval : tuning_.otherInterval;
  const TimePoint now = host_->clock().Now();
  // An account that never ran gets the largest duration, which passes both time gates.
  const Duration since = st.lastRun ? now - *st.lastRun : Duration::max();
  if (st.running || since < tuning_.kickGate || (!forced && since < base - base / 5)) {
    if (!forced || st.retryArmed) return;
    st.retryArmed = true;
    // A forced kick 20 s after the last start waits 60 - 20 = 40 s, plus the second added below,
    // so 41 s. While a pass is running the wait is 61 s.
    Duration delay = st.running ? tuning_.kickGate : tuning_.kickGate - since;
    if (delay < 1s) delay = tuning_.kickGate;
    delay += 1s;
    // A weak pointer, so a pending timer does not keep the loop alive.
    std::weak_ptr<CalendarLoop> weak = weak_from_this();
    st.retry = host_->clock().AfterFunc(delay, [weak, account_id] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard relk(self->mu_);
        // Cleared before kicking again, so that kick can arm another retry if it is gated too.
        self->calAPI_[account_id].retryArmed = false;
      }
      self->kick(account_id, true);
    });
    return;
  }
  auto provider = providerLocked(st, *cred, std::move(fresh));
  // Leaves before running and lastRun are set, so an account without a client does not use up its
  // gate.
  if (!provider) return;
  st.running = true;
  st.lastRun = now;
  // spawn may run the task on this thread, and pass locks mu_ again in release; holding the lock
  // here would deadlock.
  lk.unlock();
  auto self = shared_from_this();
  host_->spawn([self, account_id, provider, forced, address = cred->address] {
    self->pass(account_id, provider, forced, address);
  });
}

void CalendarLoop::pass(int64_t account_id, std::shared_ptr<ca::Provider> provider, bool force,
                        const std::string& address) {
  auto [ctx, cancel] = WithTimeout(WithClock(Context::Background(), host_->clock()), tuning_.passLimit);
  services::hubcalendar::CalendarAPISyncer syncer;
  syncer.DB = host_->database();
  Clock* clock = &host_->clock();
  syncer.Now = [clock] { return clock->Now(); };
  services::hubcalendar::CalendarAPISyncReport report;
  Error err = syncer.DB ? syncer.SyncAccount(ctx, account_id, *provider, force, &report) : Error::New("no database");
  const std::string name = provider->Name();
  // Done whether or not the sync succeeded, as the grant comes from the token's scopes and not
  // from the pass.
  recordWriteGrant(account_id, name);
  // A missing scope or a disabled API is neither logged nor emitted. Timeouts and rate limits are
  // emitted as "info", other failures as "warn".
  if (err && !Is(err, ca::ErrScopeMissing) && !Is(err, ca::ErrAPIDisabled)) {
    Logf("cloudsync: calendar api account=%lld (%s): %s", ll(account_id), name.c_str(), err.Message().c_str());
    const bool mild = Is(err, kErrDeadlineExceeded) || Is(err, ca::ErrRateLimited) ||
                      err.Message().find("timeout") != std::string::npos;
    host_->emit("provider_error", mild ? "info" : "warn", address, "calendar api sync failed",
                {{"provider", name}, {"error", err.Message()}});
  }
  // Checked after an error as well, so rows written before a pass failed are still announced.
  if (report.Changed > 0) host_->rowsChanged();
  cancel();
  release(account_id);
  ensurePushAsync(account_id, "");
}

void CalendarLoop::recordWriteGrant(int64_t account_id, const std::string& provider) {
  const std::string scopes = host_->grantedScopes(account_id);
  db::Database* db = host_->database();
  // Empty scopes mean the grant is unknown, so the stored value stays as it is.
  if (scopes.empty() || !db) return;
  const bool granted = oauth::HasCalendarWriteScope(scopes);
  auto row = db::GetCalendarAPIAccount(*db, account_id);
  // Skips the write when nothing changed; a failed read or an absent row falls through to the
  // write.
  if (row && row->found && row->account.WriteGranted == granted) return;
  if (auto e = db::SetCalendarAPIWriteGranted(*db, account_id, provider, granted)) {
    Logf("cloudsync: calendar write grant account=%lld: %s", ll(account_id), e.Message().c_str());
  }
}

// Leaves lastRun alone, so work claimed this way blocks kicks while it runs but does not move
// their time gates.
bool CalendarLoop::claim(int64_t account_id) {
  std::lock_guard lk(mu_);
  auto& st = calAPI_[account_id];
  if (st.running) return false;
  st.running = true;
  return true;
}

void CalendarLoop::release(int64_t account_id) {
  std::lock_guard lk(mu_);
  calAPI_[account_id].running = false;
}

void CalendarLoop::noteRotation(int64_t account_id, const std::string& old_secret, const std::string& new_secret) {
  std::lock_guard lk(mu_);
  auto it = calAPI_.find(account_id);
  // Compared with the old secret first, so a late notice cannot overwrite a secret that has since
  // been replaced.
  if (it != calAPI_.end() && it->second.secret == old_secret) it->second.secret = new_secret;
}

void CalendarLoop::kickIngest(int64_t account_id) {
  if (!host_->hasIngest()) return;
  {
    std::lock_guard lk(mu_);
    auto& st = calIngest_[account_id];
    const TimePoint now = host_->clock().Now();
    if (st.running || (st.lastRun && now - *st.lastRun < tuning_.ingestEvery)) return;
    st.running = true;
    // Counted from the start and set before the outcome is known, so a failed ingest also waits
    // out ingestEvery. A kick that comes too early is dropped, with no retry.
    st.lastRun = now;
  }
  auto self = shared_from_this();
  host_->spawn([self, account_id] {
    auto [ctx, cancel] =
        WithTimeout(WithClock(Context::Background(), self->host_->clock()), self->tuning_.ingestLimit);
    if (Error err = self->host_->runIngestPass(ctx, account_id)) {
      Logf("cloudsync: calendar ingest account=%lld: %s", ll(account_id), err.Message().c_str());
    }
    cancel();
    std::lock_guard lk(self->mu_);
    self->calIngest_[account_id].running = false;
  });
}

Error CalendarLoop::runIngest(const Context& ctx, int64_t account_id) {
  return host_->hasIngest() ? host_->runIngestPass(ctx, account_id) : Error{};
}

Result<CalendarFeedPage> CalendarLoop::changes(const std::string& address, int64_t cursor, int limit) {
  db::Database* db = host_->database();
  if (!db) return Fail(Error::New("calendar feed: no database"));
  CalendarFeedPage page;
  auto acc = db::GetAccountByEmail(*db, address);
  // Reported as a page with found false, not as an error.
  if (!acc) return page;
  page.found = true;
  if (cursor > 0) {
    // A cursor from a database that was since replaced or restored reads
    // every row again.
    auto max = db::MaxAPICalendarRev(*db);
    if (!max) return Fail(max.error());
    // For example, cursor 5000 against a highest revision of 1000 restarts from 0.
    if (cursor > *max) cursor = 0;
  }
  if (limit < 1 || limit > 1000) limit = 500;
  auto rows = db::ListAPICalendarChanges(*db, acc->ID, cursor, limit);
  if (!rows) return Fail(rows.error());
  page.rows = std::move(*rows);
  page.next = cursor;
  // Starting from the cursor keeps next unchanged when no rows come back.
  for (const auto& r : page.rows) page.next = std::max(page.next, r.Rev);
  // The list can exceed the limit when rows share a revision, hence >=. A page that is exactly
  // full also says more, even if the following one turns out empty.
  page.more = static_cast<int>(page.rows.size()) >= limit;
  return page;
}

// Returns 0 alike for no database, an unknown account and a failed query, so callers cannot tell
// these apart.
int64_t CalendarLoop::head(const std::string& address) {
  db::Database* db = host_->database();
  if (!db) return 0;
  auto acc = db::GetAccountByEmail(*db, address);
  if (!acc) return 0;
  auto h = db::APICalendarHead(*db, acc->ID);
  return h ? *h : 0;
}

}  // namespace kestiva::server::hubcalendar
