// The account's own addresses, refreshed shortly after the account starts
// and then about once a day, so mail sent from an alias is recognised as
// the user's own.
#include <random>

#include "core/services/sync/self_identity.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

Duration jitter(Duration max) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> d(0, max.count() - 1);
  return Duration(d(rng));
}

}  // namespace

void userSync::runSelfIdentityLoop(const Context& ctx, int64_t account_id) {
  if (!svc) return;
  Duration wait = 90s + jitter(60s);
  while (SleepFor(ctx, wait)) {
    services::sync::RefreshSelfIdentity(*svc, account_id);
    wait = 24h + jitter(1h);
  }
}

}  // namespace kestiva::server::cloudsync
