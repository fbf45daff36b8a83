// Gmail push watches. Each Gmail account the hub syncs through the API
// holds a watch on its mailbox; the provider then publishes each change to
// the hub's topic, and the "/gmail/push" receiver hands the address here.
// The engine keeps an index from address to the live sessions of that
// mailbox (across users) and asks each to reconcile at once.
//
// A watch expires after a few days: it is registered at account start and
// renewed daily. Restarting an account never stops its watch (a restart's
// stop could land after the new registration and leave the mailbox
// without one); only removing the account does. Registration and stop of
// one address run one after the other, in the order they were asked for.
#include <future>
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/mailprovider/mailprovider.h"
#include "core/services/sync/history/history.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

std::string normalizeEmail(std::string_view address) { return ToLowerASCII(TrimSpace(address)); }

bool notSupported(const Error& err) { return Is(err, mailprovider::ErrNotSupported); }

}  // namespace

// ---- One task at a time per key.

void Engine::serially(const std::string& key, std::function<void()> fn) {
  {
    std::lock_guard lk(serialMu_);
    auto& s = serial_[key];
    s.q.push_back(std::move(fn));
    if (s.running) return;
    s.running = true;
  }
  bool shut = false;
  {
    std::lock_guard lk(tasksMu_);
    shut = shut_;
  }
  if (shut) {
    // Shutting down: what waited is dropped (a waiter sees a broken promise).
    std::lock_guard lk(serialMu_);
    serial_.erase(key);
    return;
  }
  spawn([this, key] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lk(serialMu_);
        auto& s = serial_[key];
        if (s.q.empty()) {
          serial_.erase(key);
          return;
        }
        next = std::move(s.q.front());
        s.q.pop_front();
      }
      next();
    }
  });
}

// ---- Switch and index.

void Engine::EnablePush(const std::string& topic) {
  {
    std::lock_guard lk(pushMu_);
    pushTopic_ = std::string(TrimSpace(topic));
  }
  if (!TrimSpace(topic).empty()) Logf("cloudsync: gmail push enabled (topic=%s)", std::string(TrimSpace(topic)).c_str());
}

bool Engine::pushEnabled() {
  std::lock_guard lk(pushMu_);
  return !pushTopic_.empty();
}

bool userSync::pushCapable(int64_t account_id) {
  std::lock_guard lk(mu);
  auto it = creds.find(account_id);
  return it != creds.end() && it->second.rec.Provider == "gmail" && it->second.rec.AuthType == "oauth2";
}

void Engine::indexAddSession(const std::string& address, const std::shared_ptr<services::sync::PersistentSession>& s) {
  std::lock_guard lk(pushMu_);
  if (pushTopic_.empty() || !s) return;
  auto& list = byEmail_[normalizeEmail(address)];
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

void Engine::indexRemoveSession(const std::string& address,
                                const std::shared_ptr<services::sync::PersistentSession>& s) {
  std::lock_guard lk(pushMu_);
  auto it = byEmail_.find(normalizeEmail(address));
  if (it == byEmail_.end()) return;
  std::erase(it->second, s);
  if (it->second.empty()) byEmail_.erase(it);
}

int Engine::OnGmailPush(const std::string& address, uint64_t history_id) {
  std::vector<std::shared_ptr<services::sync::PersistentSession>> sessions;
  {
    std::lock_guard lk(pushMu_);
    auto it = byEmail_.find(normalizeEmail(address));
    if (it != byEmail_.end()) sessions = it->second;
  }
  for (const auto& s : sessions) s->TriggerReconcile();
  if (!sessions.empty()) {
    Debugf("cloudsync: gmail push %s (history=%llu) → %d session(s)", address.c_str(),
           static_cast<unsigned long long>(history_id), static_cast<int>(sessions.size()));
  }
  return static_cast<int>(sessions.size());
}

bool Engine::knownPushID(const std::string& id) {
  {
    std::lock_guard lk(graphMu_);
    if (graphSubs_.count(id)) return true;
  }
  std::lock_guard lk(pushMu_);
  return byEmail_.count(normalizeEmail(id)) > 0;
}

// ---- Registration, stop, records.

void Engine::noteWatchOK(const std::string& address, TimePoint expiration) {
  std::lock_guard lk(pushMu_);
  watches_[normalizeEmail(address)] = watchRecord{clock_->Now(), expiration};
}

bool Engine::watchLapsed(const std::string& address, TimePoint now) {
  std::lock_guard lk(pushMu_);
  auto it = watches_.find(normalizeEmail(address));
  return it != watches_.end() && now - it->second.okAt > kWatchLapse;
}

void Engine::registerWatchAsync(const std::shared_ptr<userSync>& us, int64_t account_id, const std::string& address) {
  std::string topic;
  {
    std::lock_guard lk(pushMu_);
    topic = pushTopic_;
  }
  if (topic.empty() || !us || !us->pushCapable(account_id)) return;
  serially("gmail|" + normalizeEmail(address), [this, us, account_id, address, topic] {
    // Removed while it waited its turn: nothing to register.
    if (!us->pushCapable(account_id)) return;
    auto exp = us->hist->StartGmailWatch(account_id, topic);
    if (!exp) {
      if (notSupported(exp.error())) return;
      Logf("cloudsync: gmail watch register %s: %s", address.c_str(), exp.error().Message().c_str());
      nlohmann::json d = {{"error", exp.error().Message()}};
      emit("watch_register_failed", "warn", us->userID, address, "gmail push watch registration failed", &d);
      return;
    }
    noteWatchOK(address, *exp);
    Debugf("cloudsync: gmail watch registered %s (expires %s)", address.c_str(), FormatRFC3339(*exp).c_str());
  });
}

void Engine::stopWatchAsync(const std::string& address, std::shared_ptr<mailprovider::MailProvider> provider) {
  if (!pushEnabled() || !provider) return;
  serially("gmail|" + normalizeEmail(address), [this, address, provider] {
    auto* watcher = dynamic_cast<mailprovider::watchCapable*>(provider.get());
    if (!watcher) return;
    auto [ctx, cancel] = WithTimeout(root_, std::chrono::seconds(30));
    Error err = watcher->StopWatch(ctx);
    cancel();
    if (err && !notSupported(err)) Logf("cloudsync: gmail watch stop (%s): %s", address.c_str(), err.Message().c_str());
  });
}

std::optional<PushStatus> Engine::pushStatus(userSync* us, int64_t account_id, const std::string& address,
                                             TimePoint now) {
  if (!pushEnabled() || !us || !us->pushCapable(account_id)) return std::nullopt;
  PushStatus st{"gmail_push", "pending", std::nullopt, std::nullopt};
  std::lock_guard lk(pushMu_);
  auto it = watches_.find(normalizeEmail(address));
  if (it == watches_.end()) return st;
  st.ConfirmedAt = it->second.okAt;
  if (it->second.expiresAt != TimePoint{}) st.ExpiresAt = it->second.expiresAt;
  const bool fresh = now - it->second.okAt <= kWatchLapse;
  const bool unexpired = it->second.expiresAt == TimePoint{} || now <= it->second.expiresAt;
  st.State = fresh && unexpired ? "live" : "lapsed";
  return st;
}

// ---- Renewal.

std::vector<Engine::runningAccount> Engine::runningAccounts() {
  std::vector<runningAccount> out;
  for (const auto& id : loadedUserIDs()) {
    auto us = loadedUser(id);
    if (!us) continue;
    std::lock_guard lk(us->mu);
    for (const auto& [account, s] : us->sessions) out.push_back({us->userID, us, account, s.email});
  }
  return out;
}

void Engine::renewAllWatches(const Context& ctx) {
  std::string topic;
  {
    std::lock_guard lk(pushMu_);
    topic = pushTopic_;
  }
  if (topic.empty()) return;
  const TimePoint now = clock_->Now();
  int renewed = 0, failed = 0, lapsed = 0;
  for (const auto& a : runningAccounts()) {
    if (ctx.Done()) return;
    if (!a.us->pushCapable(a.accountID)) continue;
    // Through the address's queue, so a removal's stop is never overtaken.
    auto attempt = [&]() -> Result<TimePoint> {
      auto done = std::make_shared<std::promise<Result<TimePoint>>>();
      auto fut = done->get_future();
      serially("gmail|" + normalizeEmail(a.email), [us = a.us, id = a.accountID, topic, done] {
        if (!us->pushCapable(id)) return done->set_value(Fail(mailprovider::ErrNotSupported));
        done->set_value(us->hist->StartGmailWatch(id, topic));
      });
      try {
        return fut.get();
      } catch (const std::future_error&) {
        return Fail(Error::New("cloudsync: shutting down"));
      }
    };
    auto exp = attempt();
    if (!exp && !notSupported(exp.error())) {
      if (!SleepFor(ctx, std::chrono::seconds(3))) return;
      exp = attempt();
    }
    if (!exp && notSupported(exp.error())) continue;
    if (exp) {
      noteWatchOK(a.email, *exp);
      ++renewed;
      continue;
    }
    Logf("cloudsync: gmail watch renew %s: %s", a.email.c_str(), exp.error().Message().c_str());
    ++failed;
    if (watchLapsed(a.email, now)) {
      nlohmann::json d = {{"error", exp.error().Message()}, {"thresholdHours", 72}};
      emit("watch_lapsed", "warn", a.userID, a.email, "gmail push watch has not renewed — real-time degraded to polling",
           &d);
      ++lapsed;
    }
  }
  if (lapsed > 0) {
    nlohmann::json d = {{"failed", failed}, {"renewed", renewed}, {"lapsed", lapsed}};
    emit("watch_renew_failed", "warn", "", "",
         "gmail watch renewal: " + std::to_string(failed) + " failed, " + std::to_string(renewed) + " renewed, " +
             std::to_string(lapsed) + " LAPSED",
         &d);
  }
  if (renewed + failed > 0) {
    Logf("cloudsync: gmail watch renewal pass — %d renewed, %d failed (%d lapsed)", renewed, failed, lapsed);
  }
}

void Engine::RunWatchRenewal(const Context& ctx) {
  if (!pushEnabled()) return;
  Logf("cloudsync: gmail watch renewal on (every %s)", FormatDuration(kWatchRenewEvery).c_str());
  if (!SleepFor(ctx, std::chrono::minutes(2))) return;
  do {
    renewAllWatches(ctx);
  } while (SleepFor(ctx, kWatchRenewEvery));
}

}  // namespace kestiva::server::cloudsync
