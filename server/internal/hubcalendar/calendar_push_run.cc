// The push channels' lifecycle in the user's calendar loop: ensure runs
// that open, renew, replace and stop an account's channels, the passes that
// notifications queue, health and status, and the stop of an account.
// Provider calls are made with no lock held.
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/services/hubcalendar/calendar_api_sync.h"
#include "server/internal/hubcalendar/calendar_loop.h"
#include "server/internal/hubcalendar/calendar_push.h"

namespace kestiva::server::hubcalendar {

namespace ca = calendarapi;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {
long long accountNum(int64_t v) { return static_cast<long long>(v); }

constexpr size_t kLastErrorBytes = 500;
// A channel this close to its end is opened again rather than renewed.
constexpr Duration kAliveMargin = 60s;
// pushHealthy trusts the last ensure run for this long, so runs further apart than this make push
// count as unhealthy in between.
constexpr Duration kHealthyFor = 2h;

ca::PushChannel channelOf(const CalPushRec& r) { return {r.ID, r.ResourceID, r.ExpiresAt}; }
}  // namespace

// Reuses the account's token source while the secret is unchanged, else asks the host for one. The
// result is null without a source or a factory. It takes mu_ itself, so callers must not hold it,
// and the host is called after the lock is released.
std::shared_ptr<ca::Provider> CalendarLoop::providerFor(int64_t account_id, const CalendarCredential& cred) {
  std::shared_ptr<ca::TokenSource> kept;
  {
    std::lock_guard lk(mu_);
    auto& st = calAPI_[account_id];
    if (st.tokens && st.secret == cred.secret) kept = st.tokens;
  }
  // A changed secret is left for the next kick to notice (it forces a
  // pass); the account's source is the same one either way.
  if (!kept) kept = host_->tokens(account_id, cred);
  return kept && providerFactory ? providerFactory(kept, cred) : nullptr;
}

void CalendarLoop::ensurePushAsync(int64_t account_id, const std::string& forced) {
  auto router = host_->pushRouter();
  if (!router || router->base().empty()) return;
  auto self = shared_from_this();
  // The task holds self, so the loop outlives the run; the context ends the run's provider calls
  // after pushEnsureLimit.
  host_->spawn([self, account_id, forced] {
    auto [ctx, cancel] =
        WithTimeout(WithClock(Context::Background(), self->host_->clock()), self->tuning_.pushEnsureLimit);
    Ignore(self->ensurePush(ctx, account_id, forced));
    cancel();
  });
}

// Compares the stored channels with the wanted calendars, brings the provider in line and saves
// the outcome as a new document. `forced` names a channel to renew although it is not due; empty
// forces none. With push off, or without a database, credential or push-capable provider, it does
// nothing and reports no error.
Error CalendarLoop::ensurePush(const Context& ctx, int64_t account_id, const std::string& forced) {
  auto router = host_->pushRouter();
  if (!router || router->base().empty()) return {};
  db::Database* db = host_->database();
  if (!db) return {};
  auto cred = host_->credential(account_id);
  if (!cred) return {};
  auto api = providerFor(account_id, *cred);
  // The cast of a null pointer is null, so a missing provider and one without push support both
  // end at the next check.
  auto* watcher = dynamic_cast<ca::PushWatcher*>(api.get());
  if (!watcher) return {};
  {
    std::lock_guard lk(mu_);
    auto& st = calAPI_[account_id];
    // One run per account at a time: two together could each open a channel for the same calendar
    // and overwrite each other's document.
    if (st.pushEnsuring) return {};
    st.pushEnsuring = true;
  }
  // Clears the flag on every return below. The destructor locks mu_, so no return may happen while
  // this function holds it.
  struct clearOnExit {
    CalendarLoop* loop;
    int64_t id;
    ~clearOnExit() {
      std::lock_guard lk(loop->mu_);
      loop->calAPI_[id].pushEnsuring = false;
    }
  } clear{this, account_id};

  const std::string name = api->Name();
  const std::string url = router->notifyURL(name);
  const std::string user = host_->userID();
  const std::string& address = cred->address;
  if (url.empty()) return {};
  auto wanted = calendarPushWanted(*db, account_id);
  if (!wanted) return wanted.error();
  const TimePoint now = host_->clock().Now();
  const CalPushDoc stored = loadCalPush(*db, account_id);

  if (!wanted->ok) {
    // The account's sync is not healthy: its channels stay as they are,
    // but a restarted hub routes their notices again.
    for (const auto& c : stored.Channels) {
      if (c.ExpiresAt > now) router->index(user, account_id, c);
    }
    return {};
  }

  // Stored channels by calendar id. The loop below takes out each calendar it handles, so what
  // remains at the end is what has to be stopped.
  std::map<std::string, CalPushRec> table;
  for (const auto& c : stored.Channels) {
    // A record of another provider cannot be stopped through this watcher; it loses its route and
    // is left out of the new document.
    if (c.Provider != name) {
      router->unindex(c.Provider, c.ID);
      continue;
    }
    table[c.CalendarID] = c;
  }

  auto stop = [&](const CalPushRec& c) {
    // The route goes first, so notices are refused even if the provider call fails. A failure is
    // only logged, and the channel then ends at its expiry.
    router->unindex(c.Provider, c.ID);
    if (Error e = watcher->StopCalendarWatch(ctx, channelOf(c))) {
      Logf("cloudsync: calendar push stop %s calendar=%s: %s", address.c_str(), Quote(c.CalendarID).c_str(),
           e.Message().c_str());
    }
  };
  const Duration life = calPushLifetime(name);
  std::vector<CalPushRec> kept;
  std::vector<std::string> errs;
  int opened = 0, renewed = 0;
  auto record = [&](const ca::Calendar& cal, const Error& e) {
    errs.push_back((cal.Name.empty() ? cal.ID : cal.Name) + ": " + e.Message());
  };
  // The plain secret lives only in this call: the provider gets it, the record gets its hash. Id
  // and expiry come from the provider's answer, which may differ from what was asked. On failure
  // the error is recorded and nothing is indexed.
  auto open = [&](const ca::Calendar& cal) -> std::optional<CalPushRec> {
    const std::string secret = newClientState();
    auto ch = watcher->WatchCalendar(ctx, cal.ID, newChannelID(), url, secret, now + life);
    if (!ch) {
      record(cal, ch.error());
      return std::nullopt;
    }
    CalPushRec r{name, cal.ID, ch->ID, ch->ResourceID, hashSecret(secret), ch->ExpiresAt, now, url};
    router->index(user, account_id, r);
    ++opened;
    return r;
  };

  for (const auto& cal : wanted->calendars) {
    if (ctx.Done()) break;
    std::optional<CalPushRec> old;
    if (auto it = table.find(cal.ID); it != table.end()) {
      old = it->second;
      table.erase(it);
    }
    // The old channel still reports to the former address, so it is stopped and the calendar is
    // treated as having none.
    if (old && old->NotifyURL != url) {
      stop(*old);
      old.reset();
    }
    // With 61s left the channel is still renewed; with exactly 60s it is opened again.
    if (old && old->ExpiresAt - now > kAliveMargin) {
      // Done even when nothing is due, since this is how the routes come back after a restart.
      router->index(user, account_id, *old);
      if (!calPushDue(now, *old) && old->ID != forced) {
        kept.push_back(*old);
        continue;
      }
      auto rr = watcher->RenewCalendarWatch(ctx, channelOf(*old), now + life);
      // Three outcomes follow: renewed, failed, or answered by a provider that does not renew.
      // Only a renewal keeps the channel's id and secret hash.
      if (rr && rr->Renews) {
        CalPushRec r = *old;
        r.ExpiresAt = rr->Channel.ExpiresAt;
        // calPushDue measures the lifetime from here. If a 168h channel were renewed at 140h with
        // the old time kept, its lifetime would read 308h and it would be due 61.6h before its end
        // instead of 33.6h.
        r.CreatedAt = now;
        router->index(user, account_id, r);
        kept.push_back(r);
        ++renewed;
        continue;
      }
      if (!rr) {
        const ca::HTTPError* h = ca::FindHTTPError(rr.error());
        // On any other failure the old channel is still alive, so it is kept and a later run tries
        // again.
        if (!h || h->Status != 404) {
          record(cal, rr.error());
          kept.push_back(*old);
          continue;
        }
        // The provider forgot the channel: nothing to stop.
        router->unindex(old->Provider, old->ID);
        if (auto r = open(cal)) kept.push_back(*r);
        continue;
      }
      // The provider renews nothing: a new channel replaces the old one,
      // which keeps routing until the new one is recorded.
      if (auto r = open(cal)) {
        kept.push_back(*r);
        stop(*old);
      } else {
        kept.push_back(*old);
      }
      continue;
    }
    // The old channel has ended or does so within a minute, so it is dropped without a stop call.
    if (old) router->unindex(old->Provider, old->ID);
    if (auto r = open(cal)) kept.push_back(*r);
  }
  // Calendars that no longer want a channel, and those a run cut short did
  // not reach (the next run opens theirs again).
  for (const auto& [id, c] : table) stop(c);

  CalPushDoc doc;
  doc.Channels = kept;
  doc.CheckedAt = now;
  // With no calendar wanted the state stays empty. Otherwise "ok" needs a channel for each
  // calendar and no error: two kept of three is "partial", and so is a full set in which one
  // renewal failed. None kept is "failed".
  if (!wanted->calendars.empty()) {
    if (errs.empty() && kept.size() == wanted->calendars.size()) {
      doc.State = "ok";
    } else {
      doc.State = kept.empty() ? "failed" : "partial";
    }
  }
  std::string joined;
  for (const auto& e : errs) joined += (joined.empty() ? "" : "; ") + e;
  doc.LastError = std::string(CutUTF8(joined, kLastErrorBytes));
  saveCalPush(*db, account_id, &doc);

  if (opened + renewed > 0) {
    Logf("cloudsync: calendar push %s (%s): %d opened, %d renewed, %d live", address.c_str(), name.c_str(), opened,
         renewed, static_cast<int>(kept.size()));
  }
  // Events go out only when the state changes, so a failure that lasts over many runs is reported
  // once. A move from "partial" to "failed" is reported again.
  if (doc.State != stored.State) {
    if (doc.State == "ok") {
      host_->emit("calendar_push_ok", "info", address, "calendar push is live — calendar changes arrive in seconds",
                  {{"provider", name}, {"calendars", kept.size()}});
    } else if (doc.State == "failed" || doc.State == "partial") {
      Logf("cloudsync: calendar push %s (%s): %s: %s (polling continues)", address.c_str(), name.c_str(),
           doc.State.c_str(), doc.LastError.c_str());
      host_->emit("calendar_push_failed", "warn", address,
                  "calendar push could not subscribe — calendar changes still arrive by polling",
                  {{"provider", name}, {"state", doc.State}, {"error", doc.LastError}});
    }
  }
  // An error is returned only if no channel is left, and it carries just the last one; a partial
  // result shows in the document alone.
  if (!errs.empty() && kept.empty()) return Error::New("calendar push: " + errs.back());
  return {};
}

// Called with mu_ held, as it writes to st. The timer has only a weak pointer, so a waiting pass
// does not keep a discarded loop alive.
void CalendarLoop::armPushPass(calAPIState& st, int64_t account_id, Duration after) {
  std::weak_ptr<CalendarLoop> weak = weak_from_this();
  st.pushTimer = host_->clock().AfterFunc(after, [weak, account_id] {
    if (auto self = weak.lock()) self->runPushPasses(account_id);
  });
}

void CalendarLoop::queuePushPass(int64_t account_id, const std::string& calendar_id) {
  if (!host_->credential(account_id)) return;
  std::lock_guard lk(mu_);
  auto& st = calAPI_[account_id];
  // A set, so repeated notices for one calendar make one pass. The first notice starts the timer
  // and later ones do not extend it: five notices within pushDebounce give a single pass at its
  // end.
  st.pushPending.insert(calendar_id);
  if (st.pushArmed) return;
  st.pushArmed = true;
  armPushPass(st, account_id, tuning_.pushDebounce);
}

void CalendarLoop::runPushPasses(int64_t account_id) {
  auto cred = host_->credential(account_id);
  // Fetched before the lock, since providerFor takes mu_ itself.
  auto api = cred ? providerFor(account_id, *cred) : nullptr;
  std::set<std::string> pending;
  {
    std::lock_guard lk(mu_);
    auto it = calAPI_.find(account_id);
    if (it == calAPI_.end()) return;
    auto& st = it->second;
    // The credential is gone, so the queue is emptied and disarmed; a later notice can arm it
    // anew.
    if (!cred) {
      st.pushArmed = false;
      st.pushPending.clear();
      return;
    }
    if (st.running) {
      // The account's sync runs: this pass waits for it, still armed.
      armPushPass(st, account_id, tuning_.pushRetry);
      return;
    }
    // Emptied and disarmed under one lock, so a notice that arrives during the pass arms a timer
    // of its own instead of being lost.
    pending.swap(st.pushPending);
    st.pushArmed = false;
    if (!api || pending.empty()) return;
    // Set under the same lock as the check above, so no second pass can slip in between and sync
    // the account at the same time.
    st.running = true;
  }
  auto self = shared_from_this();
  host_->spawn([self, account_id, api, pending = std::move(pending)] {
    auto [ctx, cancel] =
        WithTimeout(WithClock(Context::Background(), self->host_->clock()), self->tuning_.pushPassLimit);
    services::hubcalendar::CalendarAPISyncer syncer;
    syncer.DB = self->host_->database();
    Clock* clock = &self->host_->clock();
    syncer.Now = [clock] { return clock->Now(); };
    int64_t changed = 0;
    for (const auto& cal : pending) {
      if (!syncer.DB) break;
      services::hubcalendar::CalendarAPISyncReport report;
      // A calendar that fails does not hold up the others, and rows it changed before failing
      // still count below.
      if (Error e = syncer.SyncOneCalendar(ctx, account_id, *api, cal, &report)) {
        Logf("cloudsync: calendar push pass account=%lld (%s): %s (the poll retries)", accountNum(account_id),
             api->Name().c_str(), e.Message().c_str());
      }
      changed += report.Changed;
    }
    cancel();
    // The loop above leaves by break, not return, so this is reached without a database too. If
    // running stayed set, later passes would only rearm their timer.
    self->release(account_id);
    if (changed > 0) self->host_->rowsChanged();
  });
}

// Strict on purpose: "partial", a check older than kHealthyFor or a single expired channel makes
// it false, since some calendar may then get no notices.
bool CalendarLoop::pushHealthy(int64_t account_id, TimePoint now) {
  auto router = host_->pushRouter();
  db::Database* db = host_->database();
  if (!router || router->base().empty() || !db) return false;
  const CalPushDoc doc = loadCalPush(*db, account_id);
  if (doc.State != "ok" || now - doc.CheckedAt > kHealthyFor || doc.Channels.empty()) return false;
  for (const auto& c : doc.Channels) {
    if (c.ExpiresAt <= now) return false;
  }
  return true;
}

std::optional<CalendarPushStatus> CalendarLoop::pushStatus(int64_t account_id, TimePoint now) {
  auto router = host_->pushRouter();
  db::Database* db = host_->database();
  if (!router || router->base().empty() || !db) return std::nullopt;
  auto cred = host_->credential(account_id);
  // The mechanism is read from the credential alone, so no provider is built and no call is made.
  // No value means the account has no push to show.
  if (!cred || cred->authType != "oauth2") return std::nullopt;
  CalendarPushStatus s;
  if (cred->provider == "gmail") {
    s.mechanism = "google_channels";
  } else if (cred->provider == "outlook" && cred->transport != "imap") {
    s.mechanism = "graph_subscriptions";
  } else {
    return std::nullopt;
  }
  const CalPushDoc doc = loadCalPush(*db, account_id);
  // An empty state means no run has been recorded or no calendar wanted a channel; both show as
  // "pending".
  s.state = doc.State.empty() ? "pending" : doc.State;
  s.lastError = doc.LastError;
  for (const auto& c : doc.Channels) {
    if (c.ExpiresAt <= now) continue;
    ++s.calendars;
    // The earliest end among the live channels: with 10h and 60h left, the one in 10h is shown.
    if (!s.expiresAt || c.ExpiresAt < *s.expiresAt) s.expiresAt = c.ExpiresAt;
  }
  // Replaces even a stored "ok", which only describes the last run.
  if (!doc.Channels.empty() && s.calendars == 0) s.state = "expired";
  return s;
}

// Call this while the account still has its credential and hand the result to stopPushAsync;
// without a credential it gives null.
std::shared_ptr<ca::Provider> CalendarLoop::pushStopper(int64_t account_id) {
  auto router = host_->pushRouter();
  if (!router || router->base().empty()) return nullptr;
  auto cred = host_->credential(account_id);
  return cred ? providerFor(account_id, *cred) : nullptr;
}

// Forgets the channels locally first, then stops them at the provider in the background. From the
// first step on notices are no longer routed, whatever the provider answers. With a null `api`
// only the local part happens.
void CalendarLoop::stopPushAsync(int64_t account_id, std::shared_ptr<ca::Provider> api) {
  db::Database* db = host_->database();
  if (!db) return;
  const CalPushDoc doc = loadCalPush(*db, account_id);
  if (doc.Channels.empty()) return;
  if (auto router = host_->pushRouter()) {
    for (const auto& c : doc.Channels) router->unindex(c.Provider, c.ID);
  }
  saveCalPush(*db, account_id, nullptr);
  if (!dynamic_cast<ca::PushWatcher*>(api.get())) return;
  auto self = shared_from_this();
  // The channels are copied into the task because the stored document is already cleared.
  host_->spawn([self, account_id, api, channels = doc.Channels] {
    auto* watcher = dynamic_cast<ca::PushWatcher*>(api.get());
    auto [ctx, cancel] =
        WithTimeout(WithClock(Context::Background(), self->host_->clock()), self->tuning_.pushStopLimit);
    for (const auto& c : channels) {
      // This provider can stop only its own channels; records of another one are passed over.
      if (c.Provider != api->Name()) continue;
      if (Error e = watcher->StopCalendarWatch(ctx, channelOf(c))) {
        Logf("cloudsync: calendar push stop (account %lld): %s", accountNum(account_id), e.Message().c_str());
      }
    }
    cancel();
  });
}

// Changes the stored document only; the caller removes the route. State and check time stay as the
// last run left them, and an id not found changes nothing.
void CalendarLoop::forgetPushChannel(int64_t account_id, const std::string& provider, const std::string& channel_id) {
  db::Database* db = host_->database();
  if (!db) return;
  CalPushDoc doc = loadCalPush(*db, account_id);
  std::erase_if(doc.Channels, [&](const CalPushRec& c) { return c.Provider == provider && c.ID == channel_id; });
  saveCalPush(*db, account_id, &doc);
}

}  // namespace kestiva::server::hubcalendar
