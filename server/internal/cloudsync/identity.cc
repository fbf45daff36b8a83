// The account's own addresses: the provider's send-as and alias list
// shortly after the account starts and then about once a day, and the
// addresses the user sends from, so mail from an alias counts as the
// user's own.
#include <random>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/self_identity.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

Duration jitter(Duration max) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> d(0, max.count() - 1);
  return Duration(d(rng));
}

}  // namespace

void RefreshSelfIdentity(userSync& us, int64_t account_id) {
  auto acc = db::GetAccount(*us.db, account_id);
  if (!acc) return;
  const bool oauth = EqualFoldASCII(acc->AuthMethod.value_or(""), "oauth2");
  if (oauth && (acc->Provider == "gmail" || acc->Provider == "outlook")) {
    auto [ctx, cancel] = WithTimeout(us.life, 30s);
    auto lease = us.svc->acquireProviderBackground(ctx, account_id);
    if (lease) {
      bool keep = true;
      if (auto* lister = dynamic_cast<mailprovider::selfAddressLister*>(lease->provider.get())) {
        const std::string source = lister->SelfAddressSource();
        auto list = lister->SelfAddresses(ctx);
        if (list) {
          if (auto stored = db::SetDetectedAliases(*us.db, account_id, source, *list); !stored) {
            Logf("self-identity[%lld]: store %s: %s", ll(account_id), source.c_str(),
                 stored.error().Message().c_str());
          } else {
            std::lock_guard lk(us.mu);
            us.selfAliases[account_id] = *stored;
          }
        } else if (!Is(list.error(), mailprovider::ErrNotSupported)) {
          Logf("self-identity[%lld]: %s lookup skipped: %s", ll(account_id), source.c_str(),
               list.error().Message().c_str());
          keep = !services::sync::isConnClosedErr(list.error());
        }
      }
      lease->Done(keep);
    }
    cancel();
  }
  if (auto learned = db::LearnSentFromAliases(*us.db, account_id); !learned) {
    Logf("self-identity[%lld]: learn from Sent: %s", ll(account_id), learned.error().Message().c_str());
  }
}

void userSync::runSelfIdentityLoop(const Context& ctx, int64_t account_id) {
  if (!svc) return;
  Duration wait = 90s + jitter(60s);
  while (SleepFor(ctx, wait)) {
    RefreshSelfIdentity(*this, account_id);
    wait = 24h + jitter(1h);
  }
}

}  // namespace kestiva::server::cloudsync
