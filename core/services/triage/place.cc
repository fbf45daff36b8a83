// Placing extracted tasks; see place.h.
#include "core/services/triage/place.h"

#include "core/base/text.h"
#include "core/db/messages/emails.h"
#include "core/services/calendar/working_hours.h"

namespace kestiva::services::triage {

namespace {

constexpr auto kHorizon = std::chrono::hours(24 * 183);

std::string DayIn(TimePoint t, const tz::Zone& z) { return FormatRFC3339(t + z.OffsetAt(t)).substr(0, 10); }

}  // namespace

dates::ZonedTime TaskNow(db::Database* db, TimePoint now) {
  auto [hours, zone] = calendar::LoadWorkingHours(db, "", now);
  if (!hours.Saved) return {now, tz::Local()};
  return {now, zone};
}

void placeExtractedTasks(db::Database& db, std::vector<db::ChecklistItem>& items, const dates::ZonedTime& now) {
  const std::string today = DayIn(now.At, now.Zone);
  for (db::ChecklistItem& it : items) {
    std::string due(TrimSpace(it.Due));
    if (due.empty()) continue;
    dates::ZonedTime ref = now;
    if (!TrimSpace(it.SourceEmailID).empty()) {
      if (auto e = db::GetEmail(db, it.SourceEmailID); e) {
        if (auto sent = ParseRFC3339(e->Timestamp); sent) ref.At = *sent;
      }
    }
    dates::DateFindOptions o;
    o.Now = ref;
    o.SkipMasking = true;
    for (const dates::DateHit& h : dates::FindDates(due, o)) {
      if (h.When.IsZero()) continue;
      if (h.When.At > now.At + kHorizon) break;
      it.DueAt = DayIn(h.When.At, now.Zone);
      it.WeekOf = it.DueAt > today ? it.DueAt : today;
      break;
    }
  }
}

Error storeExtractedTasks(db::Database& db, int64_t group_id, std::vector<db::ChecklistItem> items) {
  if (items.empty()) return Error();
  placeExtractedTasks(db, items, TaskNow(&db, db.clock().Now()));
  auto added = db::UpsertChecklistItems(db, group_id, items);
  return added ? Error() : added.error();
}

}  // namespace kestiva::services::triage
