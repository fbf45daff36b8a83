// Storing extracted tasks; see place.h.
#include "core/services/triage/place.h"

#include "core/services/calendar/email_tasks.h"

namespace kestiva::services::triage {

Error storeExtractedTasks(db::Database& db, int64_t group_id, std::vector<db::ChecklistItem> items) {
  if (items.empty()) return Error();
  // Placement comes before the upsert so that the chosen days are stored. The items are this
  // function's own copy, so the caller's list stays unchanged.
  calendar::placeExtractedTasks(&db, items, calendar::TaskNow(&db, "", db.clock().Now()));
  auto added = db::UpsertChecklistItems(db, group_id, items);
  return added ? Error() : added.error();
}

}  // namespace kestiva::services::triage
