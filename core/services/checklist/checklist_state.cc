// The shared to-do state change; see checklist_state.h.
#include "core/services/checklist/checklist_state.h"

#include "core/db/checklist/checklist.h"
#include "core/services/checklist/checklist_sync.h"

namespace kestiva::services::checklist {

Error setChecklistStateAndPublish(db::Database& db, outbox::RecordOutbox* metasync, int64_t group_id, int64_t id,
                                  const std::string& state, const std::function<void(int64_t)>& changed) {
  // "scheduled" is not taken here either: it returns without an error and without calling
  // `changed`.
  if (state != db::kChecklistOpen && state != db::kChecklistDone && state != db::kChecklistDismissed) return {};
  auto item = db::GetChecklistItem(db, group_id, id);
  if (!item) return item.error();
  if (!*item) return {};
  // Only a scheduled to-do that is reopened takes this path, and SetChecklistItemState is then not
  // called; other changes go through it.
  if (state == db::kChecklistOpen && (**item).State == db::kChecklistScheduled) {
    auto cleared = db::ClearChecklistSchedule(db, group_id, id);
    if (!cleared) return cleared.error();
  } else if (Error e = db::SetChecklistItemState(db, group_id, id, state)) {
    return e;
  }
  // Read again because `item` still holds the values from before the change, and the record must
  // carry the new ones.
  auto now = db::GetChecklistItem(db, group_id, id);
  if (now && *now) RecordChecklistTask(metasync, group_id, **now, false);
  if (changed) changed(group_id);
  return {};
}

}  // namespace kestiva::services::checklist
