/*
 * Keeps the stored list of an account's own addresses current from three inputs: the mail
 * provider's alias listing, the account's Sent mail and the hub's report. Detected addresses are
 * written one source at a time through SetDetectedAliases, so a new list for one source leaves the
 * other sources as they were. The functions report no outcome to their caller: a failure ends in a
 * log line or a quiet return, and a failed provider lookup does not stop the Sent step after it.
 */
#include "core/services/sync/self_identity.h"

#include <map>
#include <mutex>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/services/sync/sync_service.h"

namespace kestiva::services::sync {

namespace {

void learnFromSent(db::Database& db, int64_t account_id) {
  if (auto learned = db::LearnSentFromAliases(db, account_id); !learned) {
    Logf("self-identity[%lld]: learn from Sent: %s", static_cast<long long>(account_id), learned.error().Message().c_str());
  }
}

}  // namespace

void RefreshSelfIdentity(SyncService& svc, int64_t account_id) {
  if (!svc.DB) return;
  db::Database& db = *svc.DB;
  auto acc = db::GetAccount(db, account_id);
  if (!acc) return;
  const bool oauth = EqualFoldASCII(acc->AuthMethod.value_or(""), "oauth2");
  // A missing AuthMethod reads as empty, so such an account goes straight to the Sent step.
  if (oauth && (acc->Provider == "gmail" || acc->Provider == "outlook")) {
    auto [ctx, cancel] = WithTimeout(svc.baseContext(), std::chrono::seconds(30));
    auto lease = svc.acquireProviderBackground(ctx, account_id);
    if (lease) {
      bool keep = true;
      // The cast finds out whether this provider can list addresses at all; if not, keep stays
      // true and nothing is asked.
      if (auto* lister = dynamic_cast<mailprovider::selfAddressLister*>(lease->provider.get())) {
        const std::string source = lister->SelfAddressSource();
        auto list = lister->SelfAddresses(ctx);
        if (list) {
          if (auto stored = db::SetDetectedAliases(db, account_id, source, *list); !stored) {
            Logf("self-identity[%lld]: store %s: %s", static_cast<long long>(account_id), source.c_str(),
                 stored.error().Message().c_str());
          }
        } else if (!Is(list.error(), mailprovider::ErrNotSupported)) {
          Logf("self-identity[%lld]: %s lookup skipped: %s", static_cast<long long>(account_id), source.c_str(),
               list.error().Message().c_str());
          // A refused or failed lookup leaves the connection usable; only a closed one is given
          // up.
          keep = !isConnClosedErr(list.error());
        }
      }
      lease->Done(keep);
    }
    cancel();
  }
  learnFromSent(db, account_id);
}

void LearnSentAliasesAll(db::Database& db) {
  static std::mutex mu;  // guards last
  // Held by pointer and never freed, so no destructor runs at exit while another thread may still
  // read it.
  static auto* last = new std::map<const db::Database*, TimePoint>();
  const TimePoint now = RealClock().Now();
  {
    std::lock_guard lk(mu);
    auto it = last->find(&db);
    // After a run at 10:00, calls before 16:00 return here.
    if (it != last->end() && now - it->second < std::chrono::hours(6)) return;
    (*last)[&db] = now;
  }
  auto accounts = db::ListAccounts(db);
  if (!accounts) return;
  for (const auto& a : *accounts) learnFromSent(db, a.ID);
}

void ApplyHubSelfAliases(db::Database& db, const std::string& address, const std::vector<db::SelfAddress>& list) {
  auto id = db::AccountIDByEmail(db, address);
  if (!id || !*id) return;
  // Both keys exist before the report is read, so a source it leaves out is still written below,
  // with an empty list.
  std::map<std::string, std::vector<std::string>> bySource{{"gmail", {}}, {"graph", {}}};
  for (const auto& a : list) {
    auto it = bySource.find(a.Source);
    if (it != bySource.end()) it->second.push_back(a.Address);
  }
  for (const auto& [source, addrs] : bySource) {
    if (auto stored = db::SetDetectedAliases(db, **id, source, addrs); !stored) {
      Logf("self-identity[%lld]: apply hub %s: %s", static_cast<long long>(**id), source.c_str(), stored.error().Message().c_str());
    }
  }
}

}  // namespace kestiva::services::sync
