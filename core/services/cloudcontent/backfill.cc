// The background warm-up of cloud-mode bodies and the yield to the user's
// opens; see cloudcontent.h.
#include <algorithm>

#include "core/base/log.h"
#include "core/db/accounts/accounts.h"
#include "core/db/crossdevice/groups.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/feed.h"
#include "core/services/cloudcontent/cloudcontent.h"
#include "core/services/cloudpull/puller.h"

namespace kestiva::services::cloudcontent {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration kLoopCadence = std::chrono::minutes(2);
constexpr Duration kSweepSpacing = seconds(2);
constexpr int kWindowDays = 45;
constexpr int kBaseList = 300;
constexpr size_t kGoneExtraMax = 5000;
constexpr size_t kQueueLength = 300;
constexpr int kWorkers = 3;
constexpr Duration kPaceQuiet = milliseconds(50);
constexpr Duration kForegroundRecent = seconds(2);
constexpr int kFailuresStop = 3;
constexpr int kBusyStop = 4;
constexpr Duration kUserOpenQuiet = milliseconds(1500);
constexpr Duration kIdlePoll = milliseconds(200);
constexpr Duration kUserOpenPoll = milliseconds(20);

// What left the store while a body was on its way, which leaves the body
// nothing to belong to: the message (the pull took it), its whole account
// (removed here, or no longer synced through the hub), or nothing.
enum class Went { kNothing, kMessage, kAccount };
Went whatWent(db::Database& d, const std::string& email_id, int64_t account_id) {
  auto a = db::GetAccount(d, account_id);
  if (!a) return Is(a.error(), db::kErrNoRows) ? Went::kAccount : Went::kNothing;
  if (!a->CloudMode) return Went::kAccount;
  auto e = db::GetEmail(d, email_id);
  return !e && Is(e.error(), db::kErrNoRows) ? Went::kMessage : Went::kNothing;
}

// The hub's answer about this message: an error for it, or a body with no
// text. The hub out of reach, a sign-in it needs and an unknown account
// (its JSON 404) fail every message alike and say nothing of this one; a
// plain 404 went to the gone set already.
bool failedForItsOwnReason(const std::string& outcome) {
  return outcome == "empty" || (outcome.starts_with("http-") && outcome != "http-404");
}

}  // namespace

void cloudBodyFailures::failed(std::string_view address, const std::string& message_id) {
  const std::string key = goneAccountKey(address);
  if (key.empty() || message_id.empty()) return;
  const TimePoint at = now();
  std::lock_guard lk(mu_);
  auto& table = failed_[key];
  if (table.size() >= kMaxPerAccount && !table.count(message_id)) {
    // Full: those whose hold has ended go first, and a table still full is
    // started over rather than scanned at every failure.
    std::erase_if(table, [&](const auto& e) { return e.second.until <= at; });
    if (table.size() >= kMaxPerAccount) table.clear();
  }
  entry& e = table[message_id];
  Duration hold = kFirstHold;
  for (int i = 0; i < e.failures && hold < kLongestHold; ++i) hold *= 2;
  e.failures = std::min(e.failures + 1, 64);
  e.until = at + std::min(hold, kLongestHold);
}

void cloudBodyFailures::forget(std::string_view address, const std::string& message_id) {
  std::lock_guard lk(mu_);
  auto it = failed_.find(goneAccountKey(address));
  if (it != failed_.end()) it->second.erase(message_id);
}

bool cloudBodyFailures::held(std::string_view address, const std::string& message_id) {
  const TimePoint at = now();
  std::lock_guard lk(mu_);
  auto it = failed_.find(goneAccountKey(address));
  if (it == failed_.end()) return false;
  auto e = it->second.find(message_id);
  return e != it->second.end() && e->second.until > at;
}

size_t cloudBodyFailures::count(std::string_view address) {
  std::lock_guard lk(mu_);
  auto it = failed_.find(goneAccountKey(address));
  return it == failed_.end() ? 0 : it->second.size();
}

std::optional<db::CloudBodyBackfillRef> cloudBodyWarmQueue::take(bool allow_older) {
  std::lock_guard lk(mu_);
  if (next_ >= refs_.size() || (next_ >= recent_ && !allow_older)) return std::nullopt;
  return refs_[next_++];
}

void cloudBodyWarmQueue::requeue(const std::string& id, const std::string& message_id, bool recent) {
  std::lock_guard lk(mu_);
  refs_.push_back(db::CloudBodyBackfillRef{id, message_id, recent});
}

void CloudContent::BeginUserCloudBodyOpen() { userBodyOpenActive.fetch_add(1); }

void CloudContent::EndUserCloudBodyOpen() {
  userBodyOpenActive.fetch_sub(1);
  userBodyOpenLastNano.store(nowNanos());
}

bool CloudContent::userCloudBodyOpenBusy() {
  if (userBodyOpenActive.load() > 0 || priorityWarmActive.load() > 0) return true;
  const int64_t last = userBodyOpenLastNano.load();
  return last != 0 && nowNanos() - last < std::chrono::duration_cast<std::chrono::nanoseconds>(kUserOpenQuiet).count();
}

bool CloudContent::waitForCloudBodyIdle(const Context& ctx) {
  Context c = clocked(ctx);
  while (userCloudBodyOpenBusy()) {
    if (!SleepFor(c, kIdlePoll)) return false;
  }
  return !c.Done();
}

void CloudContent::WaitForUserCloudOpen(Duration limit) {
  Context c = clocked(Context::Background());
  const TimePoint deadline = clock_->Now() + limit;
  while (userBodyOpenActive.load() > 0 && clock_->Now() < deadline) SleepFor(c, kUserOpenPoll);
}

void CloudContent::runCloudBodyBackfillLoop(const Context& parent) {
  Context ctx = clocked(parent);
  TimePoint next_tick = clock_->Now() + kLoopCadence;
  while (!ctx.Done()) {
    const TimePoint started = clock_->Now();
    bool more = false;
    try {
      more = cloudBodyBackfillOnce(ctx);
    } catch (const std::exception& e) {
      Logf("cloud body backfill: sweep failed: %s", e.what());
    }
    if (ctx.Done()) return;
    auto spaced = [&]() {
      const Duration left = started + kSweepSpacing - clock_->Now();
      return left <= Duration::zero() || SleepFor(ctx, left);
    };
    if (more) {
      if (!spaced()) return;
      continue;
    }
    // The ticker keeps its own beat: a tick that fell due during the sweep
    // runs the next sweep at once.
    while (next_tick <= clock_->Now()) next_tick += kLoopCadence;
    auto [wait, cancel] = WithDeadline(ctx, next_tick);
    const bool kicked = kick_.Wait(wait);
    cancel();
    if (ctx.Done()) return;
    if (kicked) {
      if (!spaced()) return;
    } else {
      next_tick += kLoopCadence;
    }
  }
}

bool CloudContent::cloudBodyBackfillOnce(const Context& ctx) {
  if (!DB || !usable()) return false;
  auto accounts = db::CloudModeAccounts(*DB);
  if (!accounts || accounts->empty()) return false;
  bool more = false;
  for (const db::Account& a : *accounts) {
    if (ctx.Done()) return false;
    const bool narrow = Puller && (Puller->cloudBackfilling.load() || Puller->cloudHistoryDraining(a.ID));
    auto fetch = [this](const Context& c, const std::string& account, const std::string& mid) {
      return fetchCloudBodyPrefetch(c, account, mid);
    };
    PassResult r = cloudBodyBackfillPass(ctx, fetch, milliseconds(300), kWorkers, narrow ? 1 : kWorkers, a);
    more = more || r.more;
  }
  return more;
}

CloudContent::PassResult CloudContent::cloudBodyBackfillPass(const Context& parent, const BodyFetch& fetch,
                                                             Duration pace, int workers, int older_workers,
                                                             const db::Account& account) {
  Context ctx = clocked(parent);
  PassResult out;
  if (Puller) {
    if (auto h = Puller->CloudAccountHealth(account.Email); h && (h->State == "auth_error" || h->State == "error")) {
      return out;
    }
  }
  // The list reaches past what the gone set and the held failures leave
  // out, so that they never fill it.
  const size_t gone = bodyGone.count(account.Email);
  const size_t failing = bodyFailing.count(account.Email);
  const int limit = kBaseList + static_cast<int>(std::min(gone, kGoneExtraMax)) +
                    static_cast<int>(std::min(failing, cloudBodyFailures::kMaxPerAccount));
  auto listed = db::ListCloudEmailsNeedingBodyBackfill(*DB, account.ID, kWindowDays, limit);
  if (!listed || listed->empty()) return out;
  const bool full_list = static_cast<int>(listed->size()) >= limit;
  std::vector<db::CloudBodyBackfillRef> left =
      bodyFailing.dropHeld(account.Email, bodyGone.dropRecentlyGone(account.Email, std::move(*listed)));
  if (left.empty()) return out;
  const bool beyond = left.size() > kQueueLength;

  std::vector<db::CloudBodyBackfillRef> ordered;
  ordered.reserve(std::min(left.size(), kQueueLength));
  size_t recent = 0;
  for (size_t i = 0; i < left.size() && ordered.size() < kQueueLength; ++i) {
    if (left[i].Recent) ordered.push_back(left[i]), ++recent;
  }
  for (size_t i = 0; i < left.size() && ordered.size() < kQueueLength; ++i) {
    if (!left[i].Recent) ordered.push_back(left[i]);
  }
  cloudBodyWarmQueue queue(std::move(ordered), recent);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> stored{0};
  std::atomic<int> failures{0}, busy{0};
  auto worker = [&](int index) {
    const bool allow_older = index < older_workers;
    while (!ctx.Done() && !stop.load()) {
      auto ref = queue.take(allow_older);
      if (!ref) return;
      if (Duration wait = cloudPrefetchBackoffRemaining(account.Email); wait > Duration::zero()) {
        if (!SleepFor(ctx, wait)) return;
      }
      // The first worker keeps one request in flight while the user opens
      // mail; the others leave the hub and the database to the user.
      if (index != 0 && !waitForCloudBodyIdle(ctx)) return;
      if (db::HasEmailBody(*DB, ref->ID)) continue;
      CloudBody got = fetch(ctx, account.Email, ref->MessageID);
      if (got.Outcome.empty() && (!got.Plain.empty() || !got.HTML.empty())) {
        failures.store(0);
        busy.store(0);
        bodyFailing.forget(account.Email, ref->MessageID);
        DB->YieldToForegroundWrites();
        if (Error e = db::UpdateEmailBody(*DB, ref->ID, got.Plain, got.HTML)) {
          switch (whatWent(*DB, ref->ID, account.ID)) {
            case Went::kNothing:
              Logf("cloud body backfill: persist %s: %s", ref->ID.c_str(), e.Message().c_str());
              continue;
            case Went::kMessage: continue;
            case Went::kAccount:
              stop.store(true);
              return;
          }
        }
        stored.fetch_add(1);
        const Duration pause = DB->ForegroundWriteIdle() < kForegroundRecent ? pace : kPaceQuiet;
        if (!SleepFor(ctx, pause)) return;
        continue;
      }
      if (bodyGone.recent(account.Email, ref->MessageID)) continue;
      if (cloudPrefetchBackedOffFor(account.Email)) {
        if (busy.fetch_add(1) + 1 >= kBusyStop) {
          stop.store(true);
          return;
        }
        queue.requeue(ref->ID, ref->MessageID, ref->Recent);
        continue;
      }
      // The next sweeps pass over it for a while, and reach the others.
      if (failedForItsOwnReason(got.Outcome)) bodyFailing.failed(account.Email, ref->MessageID);
      if (failures.fetch_add(1) + 1 >= kFailuresStop) {
        stop.store(true);
        return;
      }
    }
  };
  cloudpull::runBounded(workers, kWorkers, [&](int i) {
    try {
      worker(i);
    } catch (const std::exception& e) {
      Logf("cloud body backfill: worker %d: %s", i, e.what());
    }
  });
  out.stored = stored.load();
  out.more = (beyond || full_list) && !stop.load() && !ctx.Done() && out.stored > 0;
  return out;
}

}  // namespace kestiva::services::cloudcontent
