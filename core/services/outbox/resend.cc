/*
 * Runs a republish callback and then sets a marker that blocks later runs.
 */
#include "core/services/outbox/resend.h"

#include <chrono>

#include "core/base/clock.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"

namespace kestiva::services::outbox {

Result<bool> ResendOnce(db::Database* db, bool sync_on, const char* marker, const std::function<Error()>& republish) {
  if (!db || !sync_on) return false;
  auto latch = db::GetAppSetting(*db, marker);
  if (!latch) return Fail(latch.error());
  if (!TrimSpace(latch->value).empty()) return false;
  if (Error err = republish()) return Fail(err);
  const TimePoint now = std::chrono::floor<std::chrono::seconds>(RealClock().Now());
  // When this write fails the republish has already happened and a later call may run it again, so
  // the callback has to bear repeating.
  if (Error err = db::SetAppSetting(*db, marker, FormatRFC3339(now), false)) return Fail(err);
  return true;
}

}  // namespace kestiva::services::outbox
