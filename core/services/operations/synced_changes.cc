// Synced per-message changes. See synced_changes.h.
#include "core/services/operations/synced_changes.h"

#include "core/base/json.h"
#include "core/base/text.h"

namespace kestiva::services::operations {

std::string LogicalKey(std::string_view account_email, std::string_view message_id) {
  // Only the address is case-folded. Message-IDs that differ in case alone give different keys.
  return ToLowerASCII(TrimSpace(account_email)) + "|" + std::string(TrimSpace(message_id));
}

std::string SyncedChanges::enqueueSyncedChange(const std::string& email_id, const std::string& kind,
                                               const std::string& payload, bool deleted, const std::string& at) {
  if (!sink_ || !reader_) return "";
  auto enabled = reader_->GetUserSetting("global", "crossdevice_sync.enabled");
  // Only the exact value "1" turns recording on; an unset setting or "true" counts as off.
  if (!enabled || *enabled != "1") return "";
  auto key = reader_->EmailSyncKey(email_id);
  // The test of the result itself has to come first, because the tests after it dereference it.
  if (!key || !key->Found || key->MessageID.empty() || !key->AccountSyncs) return "";
  auto clock = sink_->EnqueueChange(kind, LogicalKey(key->AccountEmail, key->MessageID), payload, deleted, at);
  return clock ? *clock : "";
}

// Each kind is read and enqueued before the next is read, so if the notes read fails, the
// set-aside marks have already been handed over. The enqueue results are dropped: a row that
// cannot be recorded neither stops the run nor shows in the returned Error. No row passes `at`, so
// each goes out as a change of its own.
Error SyncedChanges::backfillSync() {
  if (!sink_ || !reader_) return {};
  auto set_aside = reader_->AllSetAsideRows();
  if (!set_aside) return set_aside.error();
  for (const auto& r : *set_aside) {
    enqueueSyncedChange(r.EmailID, kChangeEmailSetAside, setAsideChangePayload(r.SetAsideAt), false);
  }
  auto notes = reader_->AllEmailNotes();
  if (!notes) return notes.error();
  for (const auto& r : *notes) {
    auto [payload, deleted] = noteChangePayload(r.Note);
    enqueueSyncedChange(r.EmailID, kChangeEmailNotes, payload, deleted);
  }
  auto snoozes = reader_->AllUnfiredSnoozes();
  if (!snoozes) return snoozes.error();
  for (const auto& r : *snoozes) {
    // The row's CreatedAt becomes SnoozedAt, and FiredAt stays empty, so the payload has no
    // "fired_at".
    SnoozeRecord rec{r.SnoozeUntil, r.Condition.empty() ? "always" : r.Condition, r.Kind.empty() ? "snooze" : r.Kind,
                     r.CreatedAt, ""};
    enqueueSyncedChange(r.EmailID, kChangeEmailSnooze, SnoozeRecordPayload(rec), false);
  }
  auto overrides = reader_->AllManualSplitOverrides();
  if (!overrides) return overrides.error();
  for (const auto& r : *overrides) {
    auto [payload, deleted] = splitOverrideChangePayload(r.TabID);
    enqueueSyncedChange(r.EmailID, kChangeEmailSplitOverride, payload, deleted);
  }
  return {};
}

std::string boolValuePayload(bool value) {
  OrderedJson j;
  j["value"] = value;
  return DumpJSON(j);
}

std::string folderChangePayload(const std::string& folder_type, bool mark_done) {
  OrderedJson j;
  j["folder_type"] = folder_type;
  j["mark_done"] = mark_done;
  return DumpJSON(j);
}

// An empty "folder_type" with "mark_done" true goes with the extra "folder" field; "Receipts"
// gives "", true and "Receipts" in that order of assignment.
std::string namedFolderChangePayload(const std::string& folder) {
  OrderedJson j;
  j["folder_type"] = "";
  j["mark_done"] = true;
  j["folder"] = folder;
  return DumpJSON(j);
}

std::string setAsideChangePayload(const std::string& set_aside_at) {
  OrderedJson j;
  j["set_aside_at"] = set_aside_at;
  return DumpJSON(j);
}

std::string setAsideAtFromPayload(std::string_view payload) {
  auto j = ParseJSON(payload);
  if (!j || !j->is_object()) return "";
  auto it = j->find("set_aside_at");
  if (it == j->end() || !it->is_string()) return "";
  // The copy is made while the temporary string from get() is still alive.
  return std::string(TrimSpace(it->get<std::string>()));
}

std::pair<std::string, bool> noteChangePayload(const std::string& note) {
  // Trimming only decides whether the note is blank: "  " becomes a deletion, while " hi " is
  // stored with its spaces.
  if (TrimSpace(note).empty()) return {"", true};
  OrderedJson j;
  j["note"] = note;
  return {DumpJSON(j), false};
}

std::pair<std::string, bool> splitOverrideChangePayload(const std::string& tab_id) {
  if (TrimSpace(tab_id).empty()) return {"", true};
  OrderedJson j;
  j["split_inbox_id"] = tab_id;
  return {DumpJSON(j), false};
}

std::string snoozeChangePayload(const std::string& until, const std::string& condition,
                                const std::string& now_rfc3339) {
  // The condition may be passed unchecked, since SnoozeRecordPayload turns anything but
  // "if_no_reply" into "always".
  SnoozeRecord rec{until, condition, "snooze", now_rfc3339, ""};
  return SnoozeRecordPayload(rec);
}

// The caller's record is changed too, so after the call it matches what was written: a Kind of
// "Reminder" comes back as "snooze".
std::string SnoozeRecordPayload(SnoozeRecord& record) {
  if (record.Condition != "if_no_reply") record.Condition = "always";
  if (record.Kind != "reminder") record.Kind = "snooze";
  OrderedJson j;
  j["snooze_until"] = record.SnoozeUntil;
  j["condition"] = record.Condition;
  j["kind"] = record.Kind;
  if (!record.SnoozedAt.empty()) j["snoozed_at"] = record.SnoozedAt;
  if (!record.FiredAt.empty()) j["fired_at"] = record.FiredAt;
  return DumpJSON(j);
}

SnoozeRecord ParseSnoozeRecord(std::string_view payload) {
  SnoozeRecord rec;
  auto j = ParseJSON(payload);
  if (j && j->is_object()) {
    auto text = [&](const char* key, std::string& out) {
      auto it = j->find(key);
      // A missing or non-string field leaves the member empty.
      if (it != j->end() && it->is_string()) out = it->get<std::string>();
    };
    text("snooze_until", rec.SnoozeUntil);
    text("condition", rec.Condition);
    text("kind", rec.Kind);
    text("snoozed_at", rec.SnoozedAt);
    text("fired_at", rec.FiredAt);
  }
  // Unknown non-empty values pass through here, so a Kind of "x" stays "x" until
  // SnoozeRecordPayload rewrites it. SnoozeUntil gets no default and can be empty.
  if (rec.Kind.empty()) rec.Kind = "snooze";
  if (rec.Condition.empty()) rec.Condition = "always";
  return rec;
}

}  // namespace kestiva::services::operations
