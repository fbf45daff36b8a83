/*
 * Runs one user's two paced background loops, each a cycle of waiting for a turn, checking whether
 * the user is busy, running a pass and choosing the next wait from its report. Kick records the
 * arrival time and posts to both loops' slots, while a rule change wakes only the tag loop. Both
 * loops take their turns through awaitTurn, which turns kicks, timers and cancellation into one
 * yes or no. The enrichment loop publishes profiles after its pass; the tag loop goes on to ask
 * tags and receipts unless the tag pass yielded. Start works once, and Stop cancels the shared
 * context without waiting for the loops.
 */
#include "server/internal/hubpasses/loops.h"

#include <exception>

#include "core/base/log.h"
#include "core/db/accounts/accounts.h"
#include "core/services/actionbox/service.h"
#include "core/services/enrichment/enrichment.h"
#include "core/services/tagpass/tagpass.h"

namespace kestiva::server::hubpasses {

namespace {

// Shorter than the default debounces of 25 s and 90 s, so after a single kick the user is no
// longer busy from it when the debounce ends.
constexpr Duration kArrivalBusy = 20s;
constexpr int kPublishLimit = 200;

int64_t unixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

long long ms(Duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Defaults replace the pacing only as a whole. Setting one field keeps the others at zero, and a
// zero wait means no pause, so a custom pacing should fill in every field.
bool allZero(const EnrichPacing& p) {
  return p.start == Duration{0} && p.debounce == Duration{0} && p.idle == Duration{0} && p.more == Duration{0} &&
         p.busy == Duration{0};
}
bool allZero(const TagPacing& p) {
  return p.start == Duration{0} && p.debounce == Duration{0} && p.idle == Duration{0} && p.more == Duration{0} &&
         p.busy == Duration{0} && p.askGap == Duration{0};
}

}  // namespace

// ---- KickSlot.

void KickSlot::post() {
  {
    std::lock_guard lk(s_->mu);
    // A flag and not a count: any number of posts before the next take or wait make one wake-up.
    s_->pending = true;
  }
  s_->cv.notify_all();
}

bool KickSlot::take() {
  std::lock_guard lk(s_->mu);
  bool had = s_->pending;
  s_->pending = false;
  return had;
}

// Sets the timer and the cancel callback first, then sleeps until the shared state shows a reason
// to wake. One waiter at a time is assumed, since a kick is consumed by whoever sees it first.
KickSlot::Woke KickSlot::wait(const Context& ctx, Duration d, const std::function<void()>& armed) {
  // The callbacks below hold their own reference to the state, so one that runs late does not
  // touch a destroyed KickSlot.
  auto s = s_;
  uint64_t me;
  {
    std::lock_guard lk(s->mu);
    // Numbers this wait so that its timer can be told from older ones: if wait 1 ended by a kick
    // and its timer still fires during wait 2, it stores 1 and wait 2 sleeps on.
    me = ++s->waiter;
  }
  auto timer = ctx.clock().AfterFunc(d, [s, me] {
    {
      std::lock_guard lk(s->mu);
      s->fired = me;
    }
    s->cv.notify_all();
  });
  auto reg = ctx.OnCancel([s] {
    { std::lock_guard lk(s->mu); }
    // The empty lock above closes a gap: without it, cancellation could fall between the waiter's
    // test of ctx.Done() and its sleep, and this notification would be lost.
    s->cv.notify_all();
  });
  // Called without the mutex and after the timer is set, so a test may advance a fake clock or
  // post a kick as soon as it is told.
  if (armed) armed();
  std::unique_lock lk(s->mu);
  s->cv.wait(lk, [&] { return s->pending || s->fired == me || ctx.Done(); });
  Woke woke = Woke::kTimer;
  // Cancellation beats a kick and a kick beats the timer. A kick that arrives with cancellation
  // stays pending.
  if (ctx.Done()) {
    woke = Woke::kStopped;
  } else if (s->pending) {
    s->pending = false;
    woke = Woke::kKick;
  }
  lk.unlock();
  // The timer callback locks the same mutex, so the lock is released before the timer is stopped.
  timer->Stop();
  return woke;
}

// ---- UserPasses.

TimePoint UserPasses::now() { return clock ? clock->Now() : RealClock().Now(); }

// Waits for a kick, the wait or the end; after a kick, the debounce when
// it is shorter than the whole wait. False when ctx ended.
bool UserPasses::awaitTurn(const Context& ctx, KickSlot& kick, KickSlot& quiet, Duration wait, Duration debounce) {
  auto told = [this](const char* what, Duration d) -> std::function<void()> {
    if (!onWait) return nullptr;
    return [this, what, d] { onWait(what, d); };
  };
  switch (kick.wait(ctx, wait, told("wait", wait))) {
    case KickSlot::Woke::kStopped:
      return false;
    case KickSlot::Woke::kKick:
      // A wait no longer than the debounce is not debounced. In the tag loop's default 15 s wait a
      // kick goes straight on, finds the user busy and turns into the 90 s busy wait; in the 45 s
      // start wait it is followed by the 25 s debounce.
      if (debounce < wait && quiet.wait(ctx, debounce, told("debounce", debounce)) == KickSlot::Woke::kStopped) {
        return false;
      }
      break;
    case KickSlot::Woke::kTimer:
      break;
  }
  // A kick that came meanwhile is covered by the pass about to run.
  kick.take();
  return !ctx.Done();
}

UserPasses::UserPasses(std::shared_ptr<UserPassHost> host) : host_(std::move(host)) {}

// Only cancels. The spawned tasks use this object, so its owner must keep it alive until they have
// ended.
UserPasses::~UserPasses() { Stop(); }

void UserPasses::Start(const Context& ctx, const std::function<void(std::function<void()>)>& spawn) {
  Context loop;
  {
    std::lock_guard lk(mu_);
    // Checking stopped_ as well means a Stop that came before Start wins, and no loop is spawned.
    if (started_ || stopped_) return;
    started_ = true;
    auto [c, cancel] = WithCancel(ctx);
    loop = c;
    cancel_ = cancel;
    // Set before the tasks are spawned, so both loops and now() read the same clock; one chosen by
    // the caller is kept.
    if (!clock) clock = &ctx.clock();
  }
  spawn([this, loop] { runSenderEnricher(loop); });
  spawn([this, loop] { runTagger(loop); });
}

void UserPasses::Stop() {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cancel = cancel_;
  }
  // Called on a copy outside mu_, so cancel callbacks do not run under the lock. It is empty when
  // Start never ran.
  if (cancel) cancel();
}

void UserPasses::Kick() {
  // Stored before the posts, so a loop woken by this kick already sees the user as busy.
  last_arrival_.store(unixNanos(now()));
  enrich_kick_.post();
  tag_kick_.post();
}

bool UserPasses::Busy() {
  if (busyHook) return busyHook();
  const int64_t last = last_arrival_.load();
  // The bound is exclusive: after an arrival at 30 s the user is busy at 49 s and free at 50 s,
  // unless an account is seeding. Zero means no kick yet.
  if (last != 0 && unixNanos(now()) - last < std::chrono::duration_cast<std::chrono::nanoseconds>(kArrivalBusy).count()) {
    return true;
  }
  return host_->seeding();
}

void UserPasses::RequestRetag(int64_t group_id) {
  auto db = host_->database();
  if (!db || group_id <= 0) return;
  auto n = retag ? retag(*db, group_id) : services::tagpass::RequestRetag(db.get(), group_id);
  if (!n) {
    Logf("cloudsync: user=%s re-tag group %lld: %s", host_->userID().c_str(), static_cast<long long>(group_id),
         n.error().Message().c_str());
    return;
  }
  if (*n > 0) {
    Logf("cloudsync: user=%s rule change: re-tagging %lld message(s) in group %lld", host_->userID().c_str(),
         static_cast<long long>(*n), static_cast<long long>(group_id));
  }
  receipts.MarkDirty();
  // Unlike Kick this records no arrival, so a rule change does not make the user busy and the pass
  // can run right after the debounce. It is posted even when no message was marked.
  tag_kick_.post();
}

// ---- The enrichment loop.

void UserPasses::runSenderEnricher(const Context& ctx) {
  EnrichPacing p = allZero(enrichPacing) ? EnrichPacing::Defaults() : enrichPacing;
  Duration wait = p.start;
  const std::string user = host_->userID();
  while (awaitTurn(ctx, enrich_kick_, debounce_enrich_, wait, p.debounce)) {
    // A busy user costs only another wait: no pass is run or counted. The same test is handed to
    // the pass so it can stop midway.
    if (Busy()) {
      wait = p.busy;
      continue;
    }
    auto db = host_->database();
    if (!db) return;
    auto busy = [this] { return Busy(); };
    Result<EnrichReport> got = enrichPass ? enrichPass(ctx, *db, busy) : [&]() -> Result<EnrichReport> {
      services::enrichment::SenderEnricher e;
      e.DB = db;
      e.Busy = busy;
      e.clock = clock;
      auto [st, err] = e.RunPass(ctx);
      if (err) return Fail(err);
      return EnrichReport{st.Enriched, st.Skipped, st.Batches, st.Interrupted, st.More, st.Elapsed};
    }();
    // Stays all zero when the pass fails, so a failure leads to the idle wait and not to a quick
    // retry.
    EnrichReport rep;
    if (!got) {
      if (!ctx.Done()) {
        Logf("cloudsync: user=%s sender enrichment pass: %s", user.c_str(), got.error().Message().c_str());
      }
    } else {
      rep = *got;
    }
    enrich_passes_.fetch_add(1);
    if (rep.enriched + rep.skipped > 0) {
      Logf("cloudsync: user=%s sender enrichment: %lld enriched, %lld skipped, %lld batch(es) in %lldms (more=%s)",
           user.c_str(), static_cast<long long>(rep.enriched), static_cast<long long>(rep.skipped),
           static_cast<long long>(rep.batches), ms(rep.elapsed), rep.interrupted || rep.more ? "true" : "false");
    }
    // Runs even when the pass enriched nothing or failed, since profiles from earlier passes may
    // still be waiting for the key or a group id.
    if (PublishSenderEnrichments() > 0) host_->activity();
    // An interruption outranks remaining work: with both set, the defaults give 120 s and not 20
    // s.
    wait = rep.interrupted ? p.busy : rep.more ? p.more : p.idle;
  }
}

int UserPasses::PublishSenderEnrichments() {
  auto db = host_->database();
  if (!db) return 0;
  auto groups = db::ListAccountGroups(*db);
  if (!groups) return 0;
  std::vector<uint8_t> dek = host_->dataKey();
  // Checked before any group is read for publishing, so without a usable key the pending profiles
  // stay pending for a later turn.
  if (dek.size() != 32) {
    std::fill(dek.begin(), dek.end(), 0);
    return 0;
  }
  const std::string user = host_->userID();
  int total = 0;
  for (const auto& g : *groups) {
    const std::string uuid = host_->deviceGroupUUID(dek, g.ID);
    // A group the devices have not named has no key to publish under; its profiles are left alone
    // and the next group is tried.
    if (uuid.empty()) continue;
    const TimePoint at = now();
    // Captures the key, group id and time by reference, so it is valid only during the publishing
    // call below.
    PublishFunc put = [&](const std::string& address, const std::string& payload, bool deleted) {
      return host_->putHubRecord(dek, "sender_enrichment",
                                 services::enrichment::SenderEnrichmentLogicalKey(uuid, address), deleted, payload, at);
    };
    auto [n, err] = publishGroup ? publishGroup(*db, g.ID, kPublishLimit, put)
                                 : services::enrichment::PublishSenderEnrichments(db.get(), g.ID, kPublishLimit, put);
    // What went out before a failure still counts.
    total += n;
    // A failure ends this group's publishing only; the loop goes on to the next group.
    if (err) {
      Logf("cloudsync: user=%s publish sender enrichment group=%lld: %s", user.c_str(), static_cast<long long>(g.ID),
           err.Message().c_str());
    }
  }
  std::fill(dek.begin(), dek.end(), 0);
  return total;
}

// ---- The tag and receipt loop.

int64_t UserPasses::RefreshAskTags(Duration gap) {
  const int64_t at = unixNanos(now());
  const int64_t last = last_ask_.load();
  if (last != 0 && at - last < std::chrono::duration_cast<std::chrono::nanoseconds>(gap).count()) return 0;
  // Marked before the work, so a failed or empty attempt also uses up the gap. With 120 s, a
  // refresh at 1845 s makes calls at 1860 s to 1950 s return 0 until the one at 1965 s.
  last_ask_.store(at);
  auto db = host_->database();
  if (!db) return 0;
  if (askTags) return askTags(*db);
  auto groups = db::ListAccountGroups(*db);
  if (!groups) return 0;
  services::actionbox::ActionBoxService box;
  box.DB = db;
  box.clock = clock;
  int64_t changed = 0;
  for (const auto& g : *groups) {
    auto asks = box.ListActionBox(g.ID, 0, {});
    if (!asks) continue;
    auto n = box.StoreAskClassifications(g.ID, *asks);
    if (!n) {
      Logf("cloudsync: ask tags group %lld: %s", static_cast<long long>(g.ID), n.error().Message().c_str());
      continue;
    }
    changed += *n;
  }
  return changed;
}

// Turns anything the receipt pass throws into an ordinary failed result, so the tag loop logs it
// and carries on to its next wait.
Result<TagPassReport> UserPasses::runReceiptPassSafely(const Context& ctx) {
  try {
    return receipts.RunPass(ctx);
  } catch (const std::exception& e) {
    Logf("cloudsync: receipt pass panic (recovered): %s", e.what());
    return Fail(Errorf("receipt pass panic: %s", e.what()));
  } catch (...) {
    Logf("cloudsync: receipt pass panic (recovered): unknown exception");
    return Fail(Error::New("receipt pass panic: unknown exception"));
  }
}

void UserPasses::runTagger(const Context& ctx) {
  TagPacing p = allZero(tagPacing) ? TagPacing::Defaults() : tagPacing;
  const std::string user = host_->userID();
  auto busy = [this] { return Busy(); };
  {
    // The receipts job is set up once, outside the loop, because it keeps its progress between
    // passes; a TagJob is built anew for each one.
    auto db = host_->database();
    if (!db) return;
    receipts.DB = db;
    receipts.Busy = busy;
    if (!receipts.clock) receipts.clock = clock ? clock : &ctx.clock();
  }
  Duration wait = p.start;
  while (awaitTurn(ctx, tag_kick_, debounce_tag_, wait, p.debounce)) {
    if (Busy()) {
      wait = p.busy;
      continue;
    }
    auto db = host_->database();
    // Leaves by break and not return, so the receipts job is still detached after the loop.
    if (!db) break;
    Result<TagPassReport> got = tagPass ? tagPass(ctx, *db, busy) : [&] {
      services::tagpass::TagJob job;
      job.DB = db;
      job.Busy = busy;
      job.clock = clock;
      return job.RunPass(ctx);
    }();
    TagPassReport tags;
    if (!got) {
      if (!ctx.Done()) Logf("cloudsync: user=%s tag pass: %s", user.c_str(), got.error().Message().c_str());
    } else {
      tags = *got;
    }
    if (tags.Scanned > 0) {
      Logf("cloudsync: user=%s tags: read %lld message(s), %lld set(s) changed, %lld batch(es) in %lldms (more=%s)",
           user.c_str(), static_cast<long long>(tags.Scanned), static_cast<long long>(tags.Changed),
           static_cast<long long>(tags.Batches), ms(tags.Elapsed), tags.Yielded || tags.Capped ? "true" : "false");
    }
    int64_t changed = tags.Changed;
    // A yielded tag pass means the user became busy, so ask tags and receipts are put off too. A
    // failed pass leaves Yielded false, and both still run.
    if (!tags.Yielded) changed += RefreshAskTags(p.askGap);
    tag_passes_.fetch_add(1);

    TagPassReport rec;
    if (!tags.Yielded && !ctx.Done()) {
      auto r = runReceiptPassSafely(ctx);
      if (!r) {
        if (!ctx.Done()) Logf("cloudsync: user=%s receipt pass: %s", user.c_str(), r.error().Message().c_str());
      } else {
        rec = *r;
      }
      if (rec.Scanned > 0 || rec.Changed > 0) {
        Logf("cloudsync: user=%s receipts: read %lld message(s), %lld row(s) changed, %lld batch(es) in %lldms "
             "(more=%s)",
             user.c_str(), static_cast<long long>(rec.Scanned), static_cast<long long>(rec.Changed),
             static_cast<long long>(rec.Batches), ms(rec.Elapsed), rec.Yielded || rec.Capped ? "true" : "false");
      }
      receipt_passes_.fetch_add(1);
      // Receipt changes alone notify the devices but rebuild no snapshot. When tags changed too,
      // the block below sends the one notice for both.
      if (rec.Changed > 0 && changed == 0) host_->activity();
    }
    if (changed > 0) {
      host_->activity();
      host_->kickLumbetSnapshot();
    }
    // Yielding in either pass beats a cap in either: a capped tag pass followed by a yielded
    // receipt pass waits 90 s by default, not 15 s.
    wait = (tags.Yielded || rec.Yielded) ? p.busy : (tags.Capped || rec.Capped) ? p.more : p.idle;
  }
  // The stopped user's database is not held on to.
  receipts.DB.reset();
  // The callback captures this object, so it is cleared along with the database once the loop is
  // over.
  receipts.Busy = nullptr;
}

}  // namespace kestiva::server::hubpasses
