// Sync-health incidents: one "degraded" event and one user alert when an
// account's failure streak turns into an incident, one "recovered" event
// when it closes, however often the session reports in between.
#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

std::string providerLabel(const std::string& provider) {
  const std::string p = ToLowerASCII(provider);
  if (p == "gmail" || p == "google") return "Gmail";
  if (p == "yahoo") return "Yahoo Mail";
  if (p == "icloud") return "iCloud Mail";
  if (p == "hotmail" || p == "outlook" || p == "microsoft" || p == "office365") return "Outlook";
  if (p == "fastmail") return "Fastmail";
  return "Your mail provider";
}

std::string syncHealthMessage(const std::string& provider, const std::string& state) {
  const std::string l = providerLabel(provider);
  if (state == "rate_limited") return l + " is limiting requests. New mail may be late. Kestiva slows down and retries.";
  if (state == "provider_outage") {
    return l + " is having problems on the provider's side. New mail may be late. Kestiva keeps retrying.";
  }
  if (state == "network") return "The sync server cannot reach " + l + ". New mail may be late. Kestiva keeps retrying.";
  return l + " sync has errors. New mail may be late. Kestiva keeps retrying.";
}

void Engine::onSyncHealthChange(const std::shared_ptr<userSync>& us, int64_t account_id,
                                const services::sync::SyncHealth& h) {
  std::string address, provider;
  if (auto row = db::GetAccount(*us->db, account_id); row && !row->Email.empty()) {
    address = row->Email;
    provider = row->Provider;
  } else {
    address = "account " + std::to_string(account_id);
  }
  const std::string key = us->userID + "|" + ToLowerASCII(address);
  const bool auth = h.State == "auth_error";
  const bool ok = h.State.empty() || h.State == services::sync::kHealthOK;
  bool opened = false, closed = false, auth_changed = false;
  services::sync::SyncHealth prev;
  {
    std::lock_guard lk(healthMu_);
    if (auth) {
      auth_changed = healthAuth_.insert(key).second;
    } else {
      auth_changed = healthAuth_.erase(key) > 0;
    }
    if (!auth) {
      auto it = healthOpen_.find(key);
      if (ok) {
        if (it != healthOpen_.end()) {
          prev = it->second;
          healthOpen_.erase(it);
          closed = true;
        }
      } else if (it != healthOpen_.end()) {
        it->second = h;
      } else {
        healthOpen_[key] = h;
        opened = true;
      }
    }
  }
  const TimePoint now = clock_->Now();
  if (closed) {
    nlohmann::json d = {{"provider", provider}, {"was", prev.State}};
    if (prev.Since) {
      d["since"] = FormatRFC3339(*prev.Since);
      d["durationSeconds"] = std::chrono::duration_cast<std::chrono::seconds>(now - *prev.Since).count();
    }
    emit("sync_health_recovered", "info", us->userID, address, providerLabel(provider) + " sync is working again.",
         &d);
  }
  if (opened) {
    const std::string msg = syncHealthMessage(provider, h.State);
    nlohmann::json d = {{"state", h.State}, {"provider", provider}};
    if (h.Since) d["since"] = FormatRFC3339(*h.Since);
    if (!h.LastError.empty()) d["lastError"] = h.LastError;
    if (h.RetryAfterSeconds > 0) d["retryAfterSeconds"] = h.RetryAfterSeconds;
    emit("sync_health_degraded", "warn", us->userID, address, msg, &d);
    if (OnUserAlert) OnUserAlert(us->userID, "warn", "sync_health_degraded", msg, address + " · " + h.LastError);
  }
  // The devices show the account's health as the feed tells it, and the
  // phone as its snapshot does: the live signal has the desktops read the
  // feed now rather than at their next turn, and the snapshot is built
  // again (an idle mailbox gives it no other reason to be).
  if (opened || closed || auth_changed) {
    if (OnActivity) OnActivity(us->userID);
    kickLumbetSnapshot(us->userID);
  }
}

std::optional<services::sync::SyncHealth> Engine::AccountSyncHealth(const std::string& user_id,
                                                                    const std::string& account) {
  if (user_id.empty() || account.empty()) return std::nullopt;
  auto us = loadedUser(user_id);
  if (!us) return std::nullopt;
  std::shared_ptr<services::sync::PersistentSession> s;
  int64_t id = 0;
  {
    std::lock_guard lk(us->mu);
    for (const auto& [aid, sess] : us->sessions) {
      if (EqualFoldASCII(sess.email, account)) {
        s = sess.session;
        id = aid;
      }
    }
  }
  if (!s) return std::nullopt;
  auto h = s->syncHealth();
  if (auto row = db::GetAccount(*us->db, id)) h.Provider = row->Provider;
  return h;
}

std::optional<std::string> Engine::AccountHealth(const std::string& user_id, const std::string& account) {
  auto h = AccountSyncHealth(user_id, account);
  if (!h) return std::nullopt;
  return h->State.empty() ? std::string(services::sync::kHealthOK) : h->State;
}

}  // namespace kestiva::server::cloudsync
